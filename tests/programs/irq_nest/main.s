@ Nested interrupts. Timers 0, 1 and 2 are made to flag their interrupts while IME is off and
@ are stopped again, so three sources wait when IME comes on. The handler, installed at
@ 0x03007FFC and called by the BIOS in IRQ mode, acknowledges the lowest flagged source,
@ counts, then clears CPSR I: the next flagged source nests at once. Result words:
@   +4  handler entries          (expect 3)
@   +8  deepest nesting seen     (expect 3)
@   +12 nesting when done        (expect 0)
@ Built with RUNAWAY defined the handler acknowledges nothing, so every level re-enters at
@ once and the nesting never ends.
@
@ Run it with a BIOS image (the open BIOS): only a BIOS has code at the interrupt vector.
@ The handler keeps SPSR_irq and LR_irq on the IRQ stack before it lets another interrupt in,
@ because the nested entry overwrites both; the BIOS saves r0-r3, r12 and its own lr.
    .syntax unified
    .include "results.inc"

    .equ    IO_BASE, 0x04000000
    .equ    TM0, 0x100
    .equ    TM1, 0x104
    .equ    TM2, 0x108
    .equ    IE, 0x200
    .equ    IF, 0x202
    .equ    IME, 0x208
    .equ    TIMER_IRQS, 0x38            @ timers 0-2
    .equ    HANDLER_SLOT, 0x03007FFC

    .text
    .arm
    .global main
main:
    ldr     r0, =HANDLER_SLOT
    ldr     r1, =irq_handler
    str     r1, [r0]
    ldr     r2, =RESULT_BASE
    mov     r1, #0
    str     r1, [r2, #4]
    str     r1, [r2, #8]
    str     r1, [r2, #12]
    mov     r4, #IO_BASE
    add     r5, r4, #0x200
    strh    r1, [r5, #IME - 0x200]      @ interrupts off while setting up
    ldr     r1, =0xFFFF
    strh    r1, [r5, #IF - 0x200]       @ drop any flag raised before
    ldr     r3, =0x00C0FFFF             @ reload 0xFFFF, enabled with interrupt: overflows at once
    str     r3, [r4, #TM0]
    str     r3, [r4, #TM1]
    str     r3, [r4, #TM2]
1:  ldrh    r1, [r5, #IF - 0x200]
    and     r1, r1, #TIMER_IRQS
    cmp     r1, #TIMER_IRQS
    bne     1b
    mov     r1, #0
    str     r1, [r4, #TM0]              @ stopped: each flag stays raised once
    str     r1, [r4, #TM1]
    str     r1, [r4, #TM2]
    mov     r1, #TIMER_IRQS
    strh    r1, [r5, #IE - 0x200]
    mov     r1, #1
    strh    r1, [r5, #IME - 0x200]      @ the first interrupt enters here
    nop
    nop
    results_done
    .pool

    .section .iwram, "ax"
    .align  2
irq_handler:
    mrs     r3, spsr
    stmfd   sp!, {r3, lr}
    mov     r0, #IO_BASE
    add     r0, r0, #0x200
    ldrh    r1, [r0, #IF - 0x200]
    ldrh    r2, [r0, #IE - 0x200]
    and     r1, r1, r2
.ifndef RUNAWAY
    rsb     r2, r1, #0
    and     r1, r1, r2                  @ the lowest flagged source
    strh    r1, [r0, #IF - 0x200]       @ acknowledged alone
.endif
    ldr     r2, =RESULT_BASE
    ldr     r1, [r2, #4]
    add     r1, r1, #1
    str     r1, [r2, #4]                @ entries
    ldr     r1, [r2, #12]
    add     r1, r1, #1
    str     r1, [r2, #12]               @ nesting now
    ldr     r3, [r2, #8]
    cmp     r1, r3
    strhi   r1, [r2, #8]                @ deepest
    mrs     r3, cpsr
    bic     r3, r3, #0x80
    msr     cpsr_c, r3                  @ a source still flagged nests here
    nop
    mrs     r3, cpsr
    orr     r3, r3, #0x80
    msr     cpsr_c, r3
    ldr     r2, =RESULT_BASE
    ldr     r1, [r2, #12]
    sub     r1, r1, #1
    str     r1, [r2, #12]
    ldmfd   sp!, {r3, lr}
    msr     spsr_cxsf, r3
    bx      lr
    .pool
