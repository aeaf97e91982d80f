@ Multiplies: MUL and MLA (the low 32 bits, signs alike), UMULL, UMLAL, SMULL and SMLAL
@ (64-bit products and accumulations with carries between the halves and signs), and the S
@ forms: N from bit 31 (bit 63 for the long forms), Z from the whole result, V kept. C after a
@ multiply is not defined on ARMv4, so the flag results leave it out (CPSR AND NOT C).
@ Then THUMB MUL.
    .syntax unified
    .include "results.inc"

    .equ    FC, 0x20000000
    .equ    FV, 0x10000000

@ With the flags preset to \pre, runs \insn and stores the CPSR without C (r1 lost).
.macro flags pre, insn:vararg
    msr     cpsr_f, #\pre
    \insn
    mrs     r1, cpsr
    bic     r1, r1, #FC
    result  r1
.endm

@ Stores the two words of a long result: low, then high.
.macro result64 lo, hi
    result  \lo
    result  \hi
.endm

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r6, =0x12345678
    ldr     r7, =0x9ABCDEF0
    mvn     r8, #0                  @ r8 = -1
    mov     r9, #0x80000000
    mov     r2, #7
    mov     r3, #6

@ ---- MUL and MLA
    mul     r1, r2, r3
    result  r1                      @ expect 0x0000002A  mul 7 * 6
    mul     r1, r6, r7
    result  r1                      @ expect 0x242D2080  mul 12345678 * 9ABCDEF0: low word
    mul     r1, r8, r8
    result  r1                      @ expect 0x00000001  mul -1 * -1
    mvn     r4, #2                  @ -3
    mov     r5, #5
    mul     r1, r4, r5
    result  r1                      @ expect 0xFFFFFFF1  mul -3 * 5
    mov     r4, #100
    mla     r1, r2, r3, r4
    result  r1                      @ expect 0x0000008E  mla 7 * 6 + 100
    mov     r4, #0x10000
    mov     r5, #5
    mla     r1, r4, r4, r5
    result  r1                      @ expect 0x00000005  mla 10000 * 10000 + 5: the product wraps
    ldr     r5, =0x11111111
    mla     r1, r6, r7, r5
    result  r1                      @ expect 0x353E3191  mla 12345678 * 9ABCDEF0 + 11111111

    mov     r0, #0
    flags   FV, muls r1, r0, r3     @ expect 0x5000001F  muls 0 * 6: Z, V kept
    mvn     r4, #2
    mov     r5, #5
    flags   0, muls r1, r4, r5      @ expect 0x8000001F  muls -3 * 5: N
    flags   FV, mlas r1, r2, r3, r8 @ expect 0x1000001F  mlas 7 * 6 - 1 = 41: V kept
    mvn     r4, #41                 @ -42
    flags   0, mlas r1, r2, r3, r4  @ expect 0x4000001F  mlas 7 * 6 - 42 = 0: Z

@ ---- long multiplies
    umull   r0, r1, r8, r8
    result64 r0, r1                 @ expect 0x00000001  umull FFFFFFFF * FFFFFFFF: low
                                    @ expect 0xFFFFFFFE  umull FFFFFFFF * FFFFFFFF: high
    mov     r2, #2
    umull   r0, r1, r9, r2
    result64 r0, r1                 @ expect 0x00000000  umull 80000000 * 2: low
                                    @ expect 0x00000001  umull 80000000 * 2: high
    umull   r0, r1, r6, r7
    result64 r0, r1                 @ expect 0x242D2080  umull 12345678 * 9ABCDEF0: low
                                    @ expect 0x0B00EA4E  umull 12345678 * 9ABCDEF0: high
    smull   r0, r1, r8, r8
    result64 r0, r1                 @ expect 0x00000001  smull -1 * -1: low
                                    @ expect 0x00000000  smull -1 * -1: high
    smull   r0, r1, r9, r9
    result64 r0, r1                 @ expect 0x00000000  smull -2^31 * -2^31 = 2^62: low
                                    @ expect 0x40000000  smull -2^31 * -2^31 = 2^62: high
    mvn     r4, #1                  @ -2
    mov     r5, #3
    smull   r0, r1, r4, r5
    result64 r0, r1                 @ expect 0xFFFFFFFA  smull -2 * 3: low
                                    @ expect 0xFFFFFFFF  smull -2 * 3: high
    mvn     r4, #0x80000000         @ 7FFFFFFF
    smull   r0, r1, r4, r4
    result64 r0, r1                 @ expect 0x00000001  smull 7FFFFFFF * 7FFFFFFF: low
                                    @ expect 0x3FFFFFFF  smull 7FFFFFFF * 7FFFFFFF: high
    smull   r0, r1, r6, r7
    result64 r0, r1                 @ expect 0x242D2080  smull 12345678 * 9ABCDEF0 (negative): low
                                    @ expect 0xF8CC93D6  smull 12345678 * 9ABCDEF0 (negative): high

    mvn     r0, #0                  @ accumulate onto 00000001:FFFFFFFF
    mov     r1, #1
    mov     r4, #2
    mov     r5, #3
    umlal   r0, r1, r4, r5
    result64 r0, r1                 @ expect 0x00000005  umlal 1:FFFFFFFF + 6: low
                                    @ expect 0x00000002  umlal 1:FFFFFFFF + 6: high, carried
    mvn     r0, #0                  @ FFFFFFFF:FFFFFFFF + 1 wraps to 0
    mvn     r1, #0
    mov     r4, #1
    umlal   r0, r1, r4, r4
    result64 r0, r1                 @ expect 0x00000000  umlal FFFFFFFF:FFFFFFFF + 1: low
                                    @ expect 0x00000000  umlal FFFFFFFF:FFFFFFFF + 1: high
    mov     r0, #5
    mov     r1, #0
    mvn     r4, #1                  @ -2
    smlal   r0, r1, r4, r5
    result64 r0, r1                 @ expect 0xFFFFFFFF  smlal 5 + -2 * 3: low
                                    @ expect 0xFFFFFFFF  smlal 5 + -2 * 3: high
    mvn     r0, #0
    mvn     r1, #0
    smlal   r0, r1, r8, r8
    result64 r0, r1                 @ expect 0x00000000  smlal -1 + -1 * -1: low
                                    @ expect 0x00000000  smlal -1 + -1 * -1: high
    mov     r0, #0x80000000
    mov     r1, #0
    mov     r4, #0x40000000
    mov     r5, #4
    smlal   r0, r1, r4, r5
    result64 r0, r1                 @ expect 0x80000000  smlal 80000000 + 2^32: low
                                    @ expect 0x00000001  smlal 80000000 + 2^32: high

    mov     r4, #0                  @ the S forms: Z and N from all 64 bits
    flags   FV, umulls r0, r1, r4, r8 @ expect 0x5000001F  umulls 0 * FFFFFFFF: Z, V kept
    mov     r4, #0x10000
    flags   0, umulls r0, r1, r4, r4  @ expect 0x0000001F  umulls 10000 * 10000 = 2^32: low word 0, not Z
    mov     r4, #1
    flags   0, umulls r0, r1, r9, r4  @ expect 0x0000001F  umulls 80000000 * 1: bit 31 set, not N
    flags   0, smulls r0, r1, r8, r4  @ expect 0x8000001F  smulls -1 * 1: N from bit 63
    mvn     r0, #0
    mvn     r1, #0
    flags   0, umlals r0, r1, r4, r4  @ expect 0x4000001F  umlals FFFFFFFF:FFFFFFFF + 1: Z
    mov     r0, #0
    mov     r1, #0
    flags   FV, smlals r0, r1, r8, r4 @ expect 0x9000001F  smlals 0 + -1 * 1: N, V kept

@ ---- THUMB
    mov     r7, r11
    ldr     r0, =thumb_multiply
    mov     lr, pc
    bx      r0
    mov     r11, r7
    results_done
    .pool

    .thumb
    .thumb_func
thumb_multiply:
    movs    r1, #7
    movs    r2, #6
    muls    r1, r2
    tresult r1                      @ expect 0x0000002A  muls 7 * 6
    movs    r1, #0
    subs    r1, #3                  @ -3
    movs    r2, #5
    muls    r1, r2
    tresult r1                      @ expect 0xFFFFFFF1  muls -3 * 5
    bmi     1f                      @ N from the product
    movs    r1, #0
1:  tresult r1                      @ expect 0xFFFFFFF1  muls -3 * 5 sets N
    movs    r1, #0
    muls    r1, r2
    beq     2f                      @ Z from the product
    movs    r1, #0xBA
2:  tresult r1                      @ expect 0x00000000  muls 0 * 5 sets Z
    ldr     r1, =0x12345678
    ldr     r2, =0x9ABCDEF0
    muls    r1, r2
    tresult r1                      @ expect 0x242D2080  muls 12345678 * 9ABCDEF0: low word
    bx      lr
    .pool
