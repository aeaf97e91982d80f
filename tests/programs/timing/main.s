@ Cycle counts of fixed instruction sequences, measured with timer 0 at prescaler 1 (one
@ count per cycle). Each sequence starts with a timer read A and ends with a timer read B,
@ both "ldrh r?, [r0]" in IWRAM; a read sees the clock at the start of its instruction, so
@ B - A is the cost of read A plus every instruction after it up to B. The stored result is
@ (B - A) mod 2^16, and the "@ +N" lines before each "@ expect" add up to it.
@
@ How a line's count is made, following the ARM7TDMI's S, N and I cycles on this console:
@   base: 1 for data processing, stores, STM, multiplies, MRS and MSR; 2 for loads, LDM and
@     SWP; 3 for branches (these include the first cycle of the instruction's own fetch);
@   + the fetch wait at the instruction's own address: sequential (S), or non-sequential (N)
@     after a load, store, LDM, STM, SWP or multiply, which end the fetch sequence;
@   + each data access: 1 + its wait (the first N, the rest of an LDM/STM S);
@   + multiplier cycles m (1-4 significant bytes of the multiplier operand, +1 for MLA and
@     the long forms, +2 for the long accumulates); + 1 for a shift by a register;
@   + when R15 is written: 2 for a non-branch, and the refill, N + S fetch waits at the target.
@ Waits at power-on (WAITCNT 0): IWRAM and I/O 0; EWRAM 2 (16-bit), 5 (32-bit, N and S);
@ cartridge wait state 0: 16-bit N 4, S 2; 32-bit (two halfwords) N 4 + 2 + 1 = 7, S 2 + 2 + 1 = 5.
@ The cartridge prefetch buffer stays off (WAITCNT bit 14 clear) throughout.
    .syntax unified
    .include "results.inc"

    .equ    TM0CNT, 0x04000100
    .equ    WAITCNT, 0x04000204

    .data
    .align  2
iwram_data:
    .word   0, 0
    .word   seg1_end                @ at offset 8: the target of "ldr pc, [r9, #8]"

    .section .ewram, "aw", %nobits
    .align  2
ewram_data:
    .space  8

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r0, =TM0CNT
    ldr     r1, =0x00800000         @ reload 0; enabled, prescaler 1, no interrupt
    str     r1, [r0]
    ldr     r4, =timed_iwram
    mov     lr, pc
    bx      r4
    results_done
    .pool

@ ---- the cartridge parts, reached from IWRAM with "mov lr, pc; bx r4". Their counts are in
@ brackets (WAITCNT 0, then WAITCNT 0x0014 for the ARM part) and are listed again, line by line,
@ in the segments that run them.
rom_arm:
    mov     r5, #1                  @ [6]  1 + S 5                       [4]  1 + S 3
    add     r5, r5, r5, lsl r5      @ [7]  1 + 1 (shift by r5) + S 5     [5]  1 + 1 + S 3
    ldr     r7, [r9]                @ [10] 2 + IWRAM 1 + N 7             [8]  2 + 1 + N 5
    str     r7, [r9]                @ [9]  1 + IWRAM 1 + N 7             [7]  1 + 1 + N 5
    mul     r7, r5, r6              @ [11] 1 + m 3 (r6 = 12345) + N 7    [9]  1 + 3 + N 5
    ldr     r7, [r10]               @ [15] 2 + EWRAM 6 + N 7             [13] 2 + 6 + N 5
    movs    r7, #0                  @ [6]  1 + S 5                       [4]  1 + S 3
    addne   r7, r7, #1              @ [6]  condition fails: 1 + S 5      [4]  1 + S 3
    b       1f                      @ [20] 3 + S 5 + refill N 7 + S 5    [14] 3 + 3 + 5 + 3
1:  bx      lr                      @ [8]  3 + S 5 + refill IWRAM 0      [6]  3 + S 3 + 0

    .thumb
    .thumb_func
rom_thumb:
    mov     r12, lr                 @ [3]  1 + S 2 (16-bit fetches)
    movs    r5, #1                  @ [3]  1 + S 2
    lsls    r5, r5, #2              @ [3]  1 + S 2
    lsls    r5, r5                  @ [4]  1 + 1 (shift by a register) + S 2; r5 = 0x40
    ldr     r7, [r3]                @ [7]  2 + IWRAM 1 + N 4
    str     r7, [r3]                @ [6]  1 + IWRAM 1 + N 4
    movs    r5, #3                  @ [3]  1 + S 2
    muls    r5, r6, r5              @ [6]  1 + m 1 (the multiplier is the destination, 3, not
                                    @      r6 = 12345) + N 4
    b       2f                      @ [11] 3 + S 2 + refill N 4 + S 2
2:  bl      3f                      @ [14] first half 1 + S 2; second 3 + S 2 + refill N 4 + S 2
3:  bx      r12                     @ [5]  3 + S 2 + refill IWRAM 0
    .arm

    .section .iwram, "ax"
    .align  2
timed_iwram:
    push    {lr}
    ldr     r9, =iwram_data
    ldr     r10, =ewram_data
    mov     r5, #1
    ldr     r6, =0x00012345
    mvn     r8, #0
    ldr     r12, =seg1_jump

@ ---- segment 1: IWRAM code, IWRAM and EWRAM data
    ldrh    r1, [r0]                @ +3   read A: 2 + I/O 1 + N 0
    mov     r2, #1                  @ +1
    add     r3, r2, r2, lsl r2      @ +2   1 + 1 (shift by r2)
    movs    r4, #0                  @ +1
    addne   r4, r4, #1              @ +1   condition fails
    mul     r4, r5, r2              @ +2   1 + m 1 (multiplier r2 = 1)
    mul     r4, r5, r6              @ +4   1 + m 3 (12345: three bytes)
    mul     r4, r5, r8              @ +2   1 + m 1 (-1: one signed byte)
    mla     r4, r5, r6, r2          @ +5   1 + m 3 + 1
    umull   r4, r7, r5, r8          @ +6   1 + m 4 (FFFFFFFF unsigned: four bytes) + 1
    smull   r4, r7, r5, r8          @ +3   1 + m 1 (-1 signed) + 1
    umlal   r4, r7, r5, r6          @ +6   1 + m 3 + 2
    smlal   r4, r7, r5, r2          @ +4   1 + m 1 + 2
    ldr     r4, [r9]                @ +3   2 + IWRAM 1
    str     r4, [r9]                @ +2   1 + IWRAM 1
    ldr     r4, [r10]               @ +8   2 + EWRAM word 6
    str     r4, [r10]               @ +7   1 + EWRAM word 6
    ldrh    r4, [r10]               @ +5   2 + EWRAM halfword 3
    strb    r4, [r10]               @ +4   1 + EWRAM byte 3
    ldmia   r9, {r4, r7}            @ +4   2 + IWRAM 1 + 1
    stmia   r9, {r4, r7}            @ +3   1 + IWRAM 1 + 1
    ldmia   r10, {r4, r7}           @ +14  2 + EWRAM N 6 + S 6
    stmia   r10, {r4, r7}           @ +13  1 + EWRAM N 6 + S 6
    swp     r4, r4, [r9]            @ +4   2 + IWRAM read 1 + write 1
    swpb    r4, r4, [r10]           @ +8   2 + EWRAM read 3 + write 3
    mrs     r4, cpsr                @ +1
    msr     cpsr_f, r4              @ +1
    b       1f                      @ +3   3 + refill 0
1:  bl      iwram_return            @ +3   3 + refill 0
    @ +3   iwram_return: bx lr, 3 + refill 0
    mov     pc, r12                 @ +3   1 + 2 (R15 written) + refill 0
seg1_jump:
    ldr     pc, [r9, #8]            @ +5   2 + IWRAM 1 + 2 (R15 written) + refill 0
seg1_end:
    ldrh    r2, [r0]                @ read B
    sub     r1, r2, r1
    mov     r1, r1, lsl #16
    mov     r1, r1, lsr #16
    result  r1                      @ expect 134  segment 1: IWRAM

@ ---- segment 2: ARM code in the cartridge (wait state 0 at its power-on 4/2)
    ldr     r4, =rom_arm
    ldrh    r1, [r0]                @ +3   read A
    mov     lr, pc                  @ +1
    bx      r4                      @ +15  3 + refill N 7 + S 5 in the cartridge
    @ +6   rom_arm: mov r5, #1
    @ +7   add r5, r5, r5, lsl r5
    @ +10  ldr r7, [r9]
    @ +9   str r7, [r9]
    @ +11  mul r7, r5, r6
    @ +15  ldr r7, [r10]
    @ +6   movs r7, #0
    @ +6   addne r7, r7, #1
    @ +20  b 1f
    @ +8   bx lr
    ldrh    r2, [r0]                @ read B
    sub     r1, r2, r1
    mov     r1, r1, lsl #16
    mov     r1, r1, lsr #16
    result  r1                      @ expect 117  segment 2: ARM in the cartridge

@ ---- segment 3: THUMB code in the cartridge
    ldr     r4, =rom_thumb
    mov     r3, r9
    ldrh    r1, [r0]                @ +3   read A
    mov     lr, pc                  @ +1
    bx      r4                      @ +9   3 + refill N 4 + S 2 (THUMB fetches)
    @ +3   rom_thumb: mov r12, lr
    @ +3   movs r5, #1
    @ +3   lsls r5, r5, #2
    @ +4   lsls r5, r5
    @ +7   ldr r7, [r3]
    @ +6   str r7, [r3]
    @ +3   movs r5, #3
    @ +6   muls r5, r6, r5
    @ +11  b 2f
    @ +14  bl 3f
    @ +5   bx r12
    ldrh    r2, [r0]                @ read B
    sub     r1, r2, r1
    mov     r1, r1, lsl #16
    mov     r1, r1, lsr #16
    result  r1                      @ expect 78  segment 3: THUMB in the cartridge

@ ---- segment 4: the ARM cartridge code again with WAITCNT 0x0014: wait state 0 at N 3, S 1,
@ so 32-bit fetches cost N 3 + 1 + 1 = 5 and S 1 + 1 + 1 = 3
    ldr     r3, =WAITCNT
    mov     r2, #0x14
    strh    r2, [r3]
    ldr     r4, =rom_arm
    ldrh    r1, [r0]                @ +3   read A
    mov     lr, pc                  @ +1
    bx      r4                      @ +11  3 + refill N 5 + S 3
    @ +4   rom_arm: mov r5, #1
    @ +5   add r5, r5, r5, lsl r5
    @ +8   ldr r7, [r9]
    @ +7   str r7, [r9]
    @ +9   mul r7, r5, r6
    @ +13  ldr r7, [r10]
    @ +4   movs r7, #0
    @ +4   addne r7, r7, #1
    @ +14  b 1f
    @ +6   bx lr
    ldrh    r2, [r0]                @ read B
    sub     r1, r2, r1
    mov     r1, r1, lsl #16
    mov     r1, r1, lsr #16
    result  r1                      @ expect 89  segment 4: ARM in the cartridge, WAITCNT 0x0014
    mov     r2, #0
    strh    r2, [r3]

    pop     {lr}
    bx      lr

iwram_return:
    bx      lr
    .pool
