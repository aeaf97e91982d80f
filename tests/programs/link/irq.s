@ The link program's interrupt handler, called by the BIOS in IRQ mode (ARM state, r0-r3
@ free): acknowledges what IE and IF flag, hands it to the BIOS's wait flags at 0x03007FF8
@ and counts serial interrupts.
    .syntax unified
    .text
    .arm
    .align  2
    .global irq_handler
irq_handler:
    mov     r0, #0x04000000
    add     r0, r0, #0x200
    ldr     r1, [r0]                @ IE, IF << 16
    and     r1, r1, r1, lsr #16
    strh    r1, [r0, #2]
    ldr     r2, =0x03007FF8
    ldrh    r3, [r2]
    orr     r3, r3, r1
    strh    r3, [r2]
    tst     r1, #0x80
    ldrne   r2, =serial_irqs
    ldrne   r3, [r2]
    addne   r3, r3, #1
    strne   r3, [r2]
    bx      lr
    .pool
