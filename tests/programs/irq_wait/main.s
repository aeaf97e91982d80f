@ Interrupts and the BIOS waits as a program sees them, the same from a direct start and
@ through a BIOS. The handler, installed at 0x03007FFC and called by the BIOS in IRQ mode,
@ keeps the R0 it was called with, acknowledges what IE and IF flag, ORs it into the BIOS
@ interrupt flags at 0x03007FF8 (as IntrWait needs) and counts its calls. Timer 2 counts
@ every cycle, so the main code times what it waits for. Result words:
@   +4  handler calls                 (expect 5)
@   +8  R0 the handler was called with (expect 0x04000000)
@   +12 VBlankIntrWait calls returned  (expect 3)
@   +16 IntrWait(0, timer 0) with the flag already set: handler calls during it (expect 0)
@   +20 BIOS interrupt flags at the end (expect 8: each wait cleared what it waited for; the
@       timer 0 interrupt taken outside a wait stays)
@   +24 cycles of one interrupt taken at an MSR that unmasks it, to the next instruction
@   +28 cycles of IntrWait(1, timer 1) with timer 1 due 2,000 cycles after the start
@   +32 handler calls during that IntrWait: the timer interrupt it waited for (expect 1)
@ The cycle words differ between a direct start and a BIOS image by the BIOS's own code.
    .syntax unified
    .include "results.inc"

    .equ    IO_BASE, 0x04000000
    .equ    DISPSTAT, 0x004
    .equ    TM0, 0x100
    .equ    TM1, 0x104
    .equ    TM2, 0x108
    .equ    IE, 0x200
    .equ    IF, 0x202
    .equ    IME, 0x208
    .equ    IRQ_VBLANK, 0x01
    .equ    IRQ_TIMER0, 0x08
    .equ    IRQ_TIMER1, 0x10
    .equ    HANDLER_SLOT, 0x03007FFC
    .equ    BIOS_FLAGS, 0x03007FF8
    .equ    CALLS, 0x03006000           @ handler calls (IWRAM, above the code: a fixed cost)
    .equ    SEEN_R0, 0x03006004

    .text
    .arm
    .global main
main:
    results_begin
    mov     r4, #IO_BASE
    add     r5, r4, #0x200
    mov     r1, #0
    strh    r1, [r5, #IME - 0x200]      @ interrupts off while setting up
    ldr     r0, =HANDLER_SLOT
    ldr     r1, =irq_handler
    str     r1, [r0]
    mov     r1, #0
    ldr     r0, =CALLS
    str     r1, [r0]
    str     r1, [r0, #4]
    ldr     r0, =BIOS_FLAGS
    strh    r1, [r0]
    ldr     r1, =0xFFFF
    strh    r1, [r5, #IF - 0x200]       @ drop any flag raised before
    ldr     r1, =0x00800000             @ timer 2: every cycle
    str     r1, [r4, #TM2]
    mov     r1, #0x0008
    strh    r1, [r4, #DISPSTAT]         @ VBlank interrupt request on
    mov     r1, #IRQ_VBLANK
    strh    r1, [r5, #IE - 0x200]

    @ Three VBlank waits; each halts until the handler flags a VBlank.
    mov     r6, #0
1:  swi     0x050000
    add     r6, r6, #1
    cmp     r6, #3
    bne     1b

    @ A timer 0 interrupt is flagged while IME is off, then IntrWait(0, timer 0) finds the BIOS
    @ flag already set: it returns at once and clears the flag. IF stays flagged for later.
    mov     r1, #0
    strh    r1, [r5, #IME - 0x200]
    ldr     r1, =0x00C0FFFF             @ reload 0xFFFF, interrupt: overflows at once
    str     r1, [r4, #TM0]
2:  ldrh    r1, [r5, #IF - 0x200]
    tst     r1, #IRQ_TIMER0
    beq     2b
    mov     r1, #0
    str     r1, [r4, #TM0]
    ldr     r0, =BIOS_FLAGS
    mov     r1, #IRQ_TIMER0
    strh    r1, [r0]
    ldr     r0, =CALLS
    ldr     r8, [r0]
    mov     r0, #0
    mov     r1, #IRQ_TIMER0
    swi     0x040000                    @ IntrWait with IME off: it turns IME on
    ldr     r0, =CALLS
    ldr     r9, [r0]
    sub     r9, r9, r8

    @ One interrupt at an unmasking MSR: timer 0 is still flagged in IF; IE takes it with I
    @ set, then clearing I lets it in at once.
    mrs     r10, cpsr
    orr     r1, r10, #0x80
    msr     cpsr_c, r1
    mov     r1, #(IRQ_VBLANK | IRQ_TIMER0)
    strh    r1, [r5, #IE - 0x200]
    ldrh    r2, [r5, #TM2 - 0x200]
    msr     cpsr_c, r10                 @ the interrupt enters after this instruction
    ldrh    r3, [r5, #TM2 - 0x200]
    sub     r3, r3, r2
    ldr     r1, =0xFFFF
    and     r12, r3, r1                 @ the cost, timer 2 wrapped

    @ IntrWait(1, timer 1): timer 1 overflows 2,000 cycles after it starts, long before the
    @ next VBlank.
    mov     r1, #(IRQ_VBLANK | IRQ_TIMER1)
    strh    r1, [r5, #IE - 0x200]
    ldr     r0, =CALLS
    ldr     r8, [r0]
    ldr     r1, =(0x00C00000 | (0x10000 - 2000))
    ldrh    r2, [r5, #TM2 - 0x200]
    str     r1, [r4, #TM1]
    mov     r0, #1
    mov     r1, #IRQ_TIMER1
    swi     0x040000
    ldrh    r3, [r5, #TM2 - 0x200]
    sub     r3, r3, r2
    ldr     r1, =0xFFFF
    and     r7, r3, r1                  @ the wait's cycles, timer 2 wrapped
    mov     r1, #0
    str     r1, [r4, #TM1]
    ldr     r0, =CALLS
    ldr     r1, [r0]
    sub     r8, r1, r8

    ldr     r0, =CALLS
    ldr     r1, [r0]
    result  r1                          @ expect 5
    ldr     r1, [r0, #4]
    result  r1                          @ expect 0x04000000
    result  r6                          @ expect 3
    result  r9                          @ expect 0
    ldr     r0, =BIOS_FLAGS
    ldrh    r1, [r0]
    result  r1                          @ expect 8
    result  r12
    result  r7
    result  r8                          @ expect 1
    results_done
    .pool

@ Called by the BIOS in IRQ mode, ARM state, with R0 = 0x04000000; r0-r3 are free.
    .section .iwram, "ax"
    .align  2
irq_handler:
    ldr     r2, =SEEN_R0
    str     r0, [r2]
    add     r0, r0, #0x200
    ldrh    r1, [r0, #IF - 0x200]
    ldrh    r2, [r0, #IE - 0x200]
    and     r1, r1, r2
    strh    r1, [r0, #IF - 0x200]       @ acknowledged
    ldr     r2, =BIOS_FLAGS
    ldrh    r3, [r2]
    orr     r3, r3, r1
    strh    r3, [r2]                    @ and told to the BIOS waits
    ldr     r2, =CALLS
    ldr     r3, [r2]
    add     r3, r3, #1
    str     r3, [r2]
    bx      lr
    .pool
