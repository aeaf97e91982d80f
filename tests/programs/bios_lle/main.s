@ Through the BIOS: software interrupt 6 (Div) from ARM and THUMB code in system mode and from
@ user mode, a timer interrupt served by a handler in IWRAM, and the cycles of one Div called
@ from IWRAM under three WAITCNT settings (BIOS code has no wait states, so they agree). Run
@ with a BIOS image. Result words:
@   +4  1000 / 7 from ARM: quotient                 (expect 142)
@   +8  remainder                                   (expect 6)
@   +12 absolute quotient                           (expect 142)
@   +16 the instruction after the SWI ran           (expect 1)
@   +20 CPSR mode and T after the SWI               (expect 0x1F)
@   +24 LR kept across the SWI                      (expect 0x12345678)
@   +28 -1000 / 7 from THUMB: quotient              (expect 0xFFFFFF72, -142)
@   +32 remainder, taken by THUMB code after the SWI (expect 0xFFFFFFFA, -6)
@   +36 timer interrupts served                     (expect 1)
@   +40 the interrupted instruction lies in the loop (expect 1)
@   +44 CPSR mode and T after the interrupt         (expect 0x1F)
@   +48 r8 kept across the interrupt                (expect 0xCAFEF00D)
@   +52 the interrupted instruction's address       (the interpreter's)
@   +56 the loop's iterations                       (the interpreter's)
@   +60 Div's cycles from IWRAM, WAITCNT 0          (the interpreter's)
@   +64 the same count under WAITCNT 0x4317 and 0x0014 (expect 1)
@   +68 SWI 6 from user mode: quotient              (expect 142)
@   +72 CPSR mode after it                          (expect 0x10)
    .syntax unified
    .include "results.inc"

    .equ    IO_BASE, 0x04000000
    .equ    TM0CNT, 0x100
    .equ    IE, 0x200
    .equ    IF, 0x202
    .equ    WAITCNT, 0x204
    .equ    IME, 0x208
    .equ    HANDLER_SLOT, 0x03007FFC
    .equ    IRQ_COUNT, 0x03007000
    .equ    IRQ_RETURN, 0x03007004

    .text
    .arm
    .global main
    .type   main, %function
main:
    results_begin
    ldr     r0, =1000
    mov     r1, #7
    mov     r5, #0
    ldr     lr, =0x12345678
    swi     0x060000                @ Div
    mov     r5, #1
    result  r0
    result  r1
    result  r3
    result  r5
    mrs     r2, cpsr
    and     r2, r2, #0x3F
    result  r2
    result  lr

    mov     r7, r11
    ldr     r4, =thumb_div
    bl      call_r4
    mov     r11, r7

    @ One timer interrupt: timer 0 overflows after 0x200 cycles while the loop counts.
    ldr     r0, =HANDLER_SLOT
    ldr     r1, =irq_handler
    str     r1, [r0]
    ldr     r0, =IRQ_COUNT
    mov     r1, #0
    str     r1, [r0]
    mov     r4, #IO_BASE
    add     r5, r4, #0x200
    ldr     r1, =0xFFFF
    strh    r1, [r5, #IF - 0x200]
    mov     r1, #0x08                   @ timer 0
    strh    r1, [r5, #IE - 0x200]
    mov     r1, #1
    strh    r1, [r5, #IME - 0x200]
    ldr     r8, =0xCAFEF00D
    ldr     r1, =0x00C0FE00             @ reload 0xFE00, enabled with interrupt
    mov     r6, #0
    ldr     r2, =IRQ_COUNT
    str     r1, [r4, #TM0CNT]
wait_loop:
    add     r6, r6, #1
    ldr     r0, [r2]
    cmp     r0, #0
    beq     wait_loop
wait_loop_end:
    mov     r1, #0
    str     r1, [r4, #TM0CNT]
    strh    r1, [r5, #IME - 0x200]
    result  r0
    ldr     r0, =IRQ_RETURN
    ldr     r0, [r0]
    ldr     r1, =wait_loop
    ldr     r2, =wait_loop_end
    mov     r3, #0
    cmp     r0, r1
    blo     1f
    cmp     r0, r2
    movlo   r3, #1
1:  result  r3
    mrs     r2, cpsr
    and     r2, r2, #0x3F
    result  r2
    result  r8
    result  r0
    result  r6

    @ Div's cycles under three WAITCNT settings, measured from IWRAM.
    ldr     r4, =timed_div
    mov     r0, #0
    bl      call_r4
    mov     r9, r0
    result  r0
    ldr     r0, =0x4317
    bl      call_r4
    mov     r10, r0
    ldr     r0, =0x0014
    bl      call_r4
    mov     r3, #0
    cmp     r0, r9
    cmpeq   r10, r9
    moveq   r3, #1
    result  r3

    @ From user mode, which has no way back: last.
    mov     r0, #0x10
    msr     cpsr_c, r0
    ldr     r0, =1000
    mov     r1, #7
    swi     0x060000
    result  r0
    mrs     r2, cpsr
    and     r2, r2, #0x1F
    result  r2
    results_done

call_r4:
    bx      r4
    .pool
    .size   main, . - main

    .thumb
    .type   thumb_div, %function
    .thumb_func
thumb_div:
    ldr     r0, =-1000
    movs    r1, #7
    swi     6
    tresult r0
    tresult r1
    bx      lr
    .pool
    .size   thumb_div, . - thumb_div

    .section .iwram, "ax"
    .arm
    .align  2
@ Called by the BIOS in IRQ mode with the BIOS's registers on the IRQ stack: its saved LR,
@ the interrupted instruction + 4, is the sixth word.
    .type   irq_handler, %function
irq_handler:
    mov     r0, #IO_BASE
    add     r0, r0, #0x200
    mov     r1, #0x08
    strh    r1, [r0, #IF - 0x200]
    ldr     r1, [sp, #20]
    sub     r1, r1, #4
    ldr     r0, =IRQ_RETURN
    str     r1, [r0]
    ldr     r0, =IRQ_COUNT
    ldr     r1, [r0]
    add     r1, r1, #1
    str     r1, [r0]
    bx      lr
    .pool
    .size   irq_handler, . - irq_handler

@ r0 = WAITCNT; returns the timer 0 count across one Div, with WAITCNT 0 again.
    .type   timed_div, %function
timed_div:
    push    {r4, lr}
    mov     r4, #IO_BASE
    add     r3, r4, #0x200
    strh    r0, [r3, #WAITCNT - 0x200]
    mov     r0, #0
    str     r0, [r4, #TM0CNT]
    ldr     r2, =0x00800000             @ reload 0, enabled, one count a cycle
    str     r2, [r4, #TM0CNT]
    ldr     r0, =1000
    mov     r1, #7
    swi     0x060000
    add     r2, r4, #TM0CNT
    ldrh    r0, [r2]
    mov     r1, #0
    str     r1, [r4, #TM0CNT]
    add     r3, r4, #0x200
    strh    r1, [r3, #WAITCNT - 0x200]  @ back to 0 here: cartridge code never runs under the others
    pop     {r4, lr}
    bx      lr
    .pool
    .size   timed_div, . - timed_div
