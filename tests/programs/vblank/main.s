@ Counts VBlank interrupts. An IWRAM handler, installed at 0x03007FFC, adds one to the word
@ at 0x02000004 for each VBlank; the main loop halts (HALTCNT) between interrupts. Word 0
@ gets the done magic as soon as the interrupt is about to be enabled, so a host can tell
@ from it in which frame the counting started.
@
@ Run it with a BIOS image (the open BIOS): the console enters an interrupt at the BIOS
@ vector 0x18, and only a BIOS has code there, which saves r0-r3, r12 and lr on the IRQ stack,
@ calls the address stored at 0x03007FFC with lr set to its own return sequence, restores the
@ registers and returns with "subs pc, lr, #4". A direct cartridge start has no BIOS image:
@ the vector then reads as open bus and nothing would call the handler. The BIOS start-up
@ runs its own frames first; the count covers the frames after this program enabled the
@ interrupt.
    .syntax unified
    .include "results.inc"

    .equ    IO_BASE, 0x04000000
    .equ    DISPSTAT, 0x004
    .equ    IRQ_REGS, 0x04000200    @ IE at +0, IF at +2, IME at +8
    .equ    IE, 0
    .equ    IF, 2
    .equ    IME, 8
    .equ    HALTCNT, 0x301
    .equ    HANDLER_SLOT, 0x03007FFC

    .text
    .arm
    .global main
main:
    ldr     r0, =HANDLER_SLOT
    ldr     r1, =vblank_handler
    str     r1, [r0]
    ldr     r2, =RESULT_BASE
    mov     r1, #0
    str     r1, [r2, #4]            @ the count
    mov     r4, #IO_BASE
    add     r5, r4, #0x200          @ IRQ_REGS
    strh    r1, [r5, #IME]          @ interrupts off while setting up
    ldr     r1, =0xFFFF
    strh    r1, [r5, #IF]           @ drop any flag raised before
    mov     r1, #0x0008
    strh    r1, [r4, #DISPSTAT]     @ VBlank interrupt request on
    mov     r1, #0x0001
    strh    r1, [r5, #IE]           @ VBlank enabled
    ldr     r1, =RESULT_DONE_MAGIC
    str     r1, [r2]                @ started
    mov     r1, #1
    strh    r1, [r5, #IME]
1:  strb    r1, [r5, #HALTCNT - 0x200] @ halt until the next interrupt
    b       1b
    .pool

@ Called by the BIOS in IRQ mode, ARM state; r0-r3 are free. Cycles as listed above:
    .section .iwram, "ax"
    .align  2
vblank_handler:
    mov     r0, #IO_BASE            @ 1
    add     r0, r0, #0x200          @ 1   IRQ_REGS
    ldrh    r1, [r0, #IF]           @ 3   2 + I/O 1
    strh    r1, [r0, #IF]           @ 2   1 + I/O 1: acknowledge what was flagged
    ldr     r2, =RESULT_BASE + 4    @ 3   2 + IWRAM 1
    ldr     r3, [r2]                @ 8   2 + EWRAM 6
    add     r3, r3, #1              @ 1
    str     r3, [r2]                @ 7   1 + EWRAM 6
    bx      lr                      @ 3   3 + refill in the BIOS 0
    .pool
