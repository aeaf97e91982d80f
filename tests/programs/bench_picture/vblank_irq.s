@ The VBlank interrupt handler of bench_picture: acknowledges what was flagged and returns to
@ the BIOS, which resumes the halted main loop. ARM state, called with the BIOS's registers
@ saved; r0-r1 are free.
    .syntax unified
    .section .iwram, "ax"
    .arm
    .align  2
    .global vblank_irq
vblank_irq:
    mov     r0, #0x04000000
    add     r0, r0, #0x200          @ IE at +0, IF at +2
    ldrh    r1, [r0, #2]
    strh    r1, [r0, #2]
    bx      lr
