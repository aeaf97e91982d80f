@ Arms an HBlank DMA that repeats and moves more units than a line lasts, so every transfer is
@ retriggered before it ends and the CPU never runs again: the host only lets time pass. Word 0
@ gets the done magic just before the DMA is armed.
    .syntax unified
    .include "results.inc"

    .equ    IO_BASE, 0x04000000
    .equ    DMA0SAD, 0xB0
    .equ    DMA0DAD, 0xB4
    .equ    DMA0CNT, 0xB8
    @ 0x400 halfwords (about five lines long), both addresses fixed, repeat, HBlank start, enabled.
    .equ    DMA0_HBLANK_REPEAT, 0xA3400400

    .text
    .arm
    .global main
main:
    mov     r4, #IO_BASE
    ldr     r1, =0x02001000
    str     r1, [r4, #DMA0SAD]
    str     r1, [r4, #DMA0DAD]
    ldr     r2, =RESULT_BASE
    ldr     r3, =RESULT_DONE_MAGIC
    str     r3, [r2]
    ldr     r3, =DMA0_HBLANK_REPEAT
    str     r3, [r4, #DMA0CNT]
1:  b       1b
    .pool
