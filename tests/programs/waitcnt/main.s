@ WAITCNT written by code running from the cartridge, in every store form, from ARM and
@ THUMB code. Each write is followed by a few instructions and timed with timer 0 at
@ prescaler 1: the writing instruction is still charged under the old wait states and
@ prefetch setting, the instructions after it under the new ones. The stored results are
@ the timer differences; native and interpreted runs must agree on them and on the end time.
@ A result is the cost of the first timer read, the store and the two ALU instructions;
@ where the prefetch buffer is off before the store it is fixed here ("@ expect"):
@   timer read 2 + N32 + I/O 1, store 1 + N32 + 1 (swap 2 + S32 + 2), ALU 1 + S32 each,
@   with WAITCNT 0: N32 7, S32 5; 0x0014 and 0x4317: N32 5, S32 3.
    .syntax unified
    .include "results.inc"

    .equ    TM0CNT, 0x04000100
    .equ    IE, 0x04000200
    .equ    WAITCNT, 0x04000204

@ r4 = timer now; the store \insn; two ALU instructions; r6 = elapsed, stored as a result.
.macro timed_write insn:vararg
    ldrh    r4, [r0]
    \insn
    mov     r5, #1
    add     r5, r5, #2
    ldrh    r6, [r0]
    sub     r6, r6, r4
    result  r6
.endm

@ The same in THUMB code (results through r7).
.macro ttimed_write insn:vararg
    ldrh    r4, [r0]
    \insn
    movs    r5, #1
    adds    r5, #2
    ldrh    r6, [r0]
    subs    r6, r6, r4
    tresult r6
.endm

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r0, =TM0CNT
    ldr     r1, =0x00800000         @ reload 0; enabled, prescaler 1, no interrupt
    str     r1, [r0]
    ldr     r9, =WAITCNT

    ldr     r2, =0x4317             @ wait state 0 to 3,1, prefetch buffer on
    timed_write strh r2, [r9]       @ expect 0x1B: 10 + 9 + 4 + 4
    mov     r2, #0                  @ back to 4,2, prefetch off
    timed_write strh r2, [r9]
    ldr     r2, =0x0014             @ a word store covering WAITCNT: 3,1 without prefetch
    timed_write str r2, [r9]        @ expect 0x1B: 10 + 9 + 4 + 4
    mov     r2, #0x40               @ a byte store into the high half: prefetch on
    timed_write strb r2, [r9, #1]   @ expect 0x17: 8 + 7 + 4 + 4
    ldr     r8, =IE                 @ a block store whose last word is WAITCNT (IE and IF 0)
    mov     r2, #0
    mov     r3, #0
    timed_write stmia r8, {r2, r3}
    ldr     r2, =0x4317
    timed_write swp r3, r2, [r9]    @ a swap of WAITCNT; expect 0x1B: 10 + 9 + 4 + 4
    ldr     r2, =0x4000             @ a conditional store that passes (4,2, prefetch on)
    cmp     r2, #0
    timed_write strhne r2, [r9]
    mov     r2, #0                  @ and one that fails
    timed_write strheq r2, [r9]

    ldr     r4, =thumb_writes
    mov     lr, pc
    bx      r4

    mov     r2, #0
    strh    r2, [r9]
    results_done
    .pool

@ The same from THUMB code: strh, strb and a stmia ending at WAITCNT.
    .thumb
    .thumb_func
thumb_writes:
    mov     r7, r11
    ldr     r3, =WAITCNT
    ldr     r1, =0x4317
    ttimed_write strh r1, [r3]
    movs    r1, #0
    ttimed_write strb r1, [r3, #1]
    ldr     r2, =IE
    movs    r1, #0
    ldr     r5, =0x0014
    ttimed_write stmia r2!, {r1, r5}
    mov     r11, r7
    bx      lr
    .pool
