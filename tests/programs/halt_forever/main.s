@ Halts with every interrupt disabled, so nothing ever wakes the CPU: the host only lets time
@ pass. Word 0 gets the done magic just before the halt.
    .syntax unified
    .include "results.inc"

    .equ    IO_BASE, 0x04000000
    .equ    IE, 0x200
    .equ    IME, 0x208
    .equ    HALTCNT, 0x301

    .text
    .arm
    .global main
main:
    mov     r4, #IO_BASE
    mov     r1, #0
    add     r5, r4, #0x200
    strh    r1, [r5, #IME - 0x200]  @ no interrupt can be taken
    strh    r1, [r5, #IE - 0x200]
    ldr     r2, =RESULT_BASE
    ldr     r1, =RESULT_DONE_MAGIC
    str     r1, [r2]
    mov     r1, #0
1:  strb    r1, [r5, #HALTCNT - 0x200]
    b       1b
    .pool
