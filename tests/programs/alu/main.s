@ Data processing: all sixteen ARM opcodes, immediate, register and register-shifted
@ operands, the shift edge cases (LSR/ASR #32, RRX, shifts by 0, 32 and more, only the low
@ byte of the amount register), R15 as an operand; then the THUMB ALU forms. Each result
@ word's expected value follows the store as "@ expect", in the order the stores run.
    .syntax unified
    .include "results.inc"

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r0, =0xF0F0F0F0
    ldr     r2, =0x0FF00FF0
    mov     r3, #100
    mov     r4, #58
    ldr     r6, =0x80000001
    ldr     r7, =0x12345678

@ ---- the sixteen opcodes
    and     r1, r0, #0xFF
    result  r1                      @ expect 0x000000F0  and: F0F0F0F0 & FF
    eor     r1, r0, r2
    result  r1                      @ expect 0xFF00FF00  eor: F0F0F0F0 ^ 0FF00FF0
    sub     r1, r3, r4
    result  r1                      @ expect 0x0000002A  sub: 100 - 58
    rsb     r1, r3, #0
    result  r1                      @ expect 0xFFFFFF9C  rsb: 0 - 100
    add     r1, r3, r4, lsl #4
    result  r1                      @ expect 0x00000404  add: 100 + 58 * 16
    cmp     r3, r3                  @ C = 1 (no borrow)
    adc     r1, r3, r4
    result  r1                      @ expect 0x0000009F  adc: 100 + 58 + 1
    cmp     r4, r3                  @ C = 0 (borrow)
    sbc     r1, r3, r4
    result  r1                      @ expect 0x00000029  sbc: 100 - 58 - 1
    cmp     r3, r3                  @ C = 1
    rsc     r1, r4, #200
    result  r1                      @ expect 0x0000008E  rsc: 200 - 58 - 0
    cmp     r4, r3                  @ C = 0
    rsc     r1, r4, #200
    result  r1                      @ expect 0x0000008D  rsc: 200 - 58 - 1
    mov     r1, #0                  @ the compares, seen through conditional ORRs
    tst     r0, #0x0F               @ F0F0F0F0 & 0F = 0: Z
    orreq   r1, r1, #1
    teq     r0, r2                  @ F0F0F0F0 ^ 0FF00FF0 != 0: not Z
    orrne   r1, r1, #2
    cmp     r3, #100                @ 100 - 100 = 0: Z
    orreq   r1, r1, #4
    mvn     r5, #99                 @ r5 = -100
    cmn     r3, r5                  @ 100 + -100 = 0: Z
    orreq   r1, r1, #8
    cmp     r4, r3                  @ 58 - 100 < 0: N
    orrmi   r1, r1, #16
    result  r1                      @ expect 0x0000001F  tst, teq, cmp, cmn
    orr     r1, r0, #0x0F
    result  r1                      @ expect 0xF0F0F0FF  orr
    mov     r1, #0xFF000000
    result  r1                      @ expect 0xFF000000  mov: FF ror 8
    mov     r1, #0xF000000F
    result  r1                      @ expect 0xF000000F  mov: FF ror 4
    bic     r1, r0, #0xF0
    result  r1                      @ expect 0xF0F0F000  bic
    mvn     r1, r0
    result  r1                      @ expect 0x0F0F0F0F  mvn register
    mvn     r1, #0
    result  r1                      @ expect 0xFFFFFFFF  mvn immediate

@ ---- shifts by an immediate amount
    mov     r1, r6, lsl #1
    result  r1                      @ expect 0x00000002  80000001 lsl 1
    mov     r1, r6, lsl #31
    result  r1                      @ expect 0x80000000  80000001 lsl 31
    mov     r1, r6, lsr #1
    result  r1                      @ expect 0x40000000  80000001 lsr 1
    mov     r1, r6, lsr #32
    result  r1                      @ expect 0x00000000  lsr #32 (encoded as lsr #0)
    mov     r1, r6, asr #1
    result  r1                      @ expect 0xC0000000  80000001 asr 1
    mov     r1, r6, asr #32
    result  r1                      @ expect 0xFFFFFFFF  asr #32 of a negative value
    mov     r1, r7, asr #32
    result  r1                      @ expect 0x00000000  asr #32 of a positive value
    mov     r1, r7, ror #4
    result  r1                      @ expect 0x81234567  12345678 ror 4
    mov     r1, r7, ror #31
    result  r1                      @ expect 0x2468ACF0  ror 31 = rotate left by 1
    msr     cpsr_f, #0x20000000     @ C = 1
    mov     r1, r7, rrx
    result  r1                      @ expect 0x891A2B3C  rrx with C set
    msr     cpsr_f, #0              @ C = 0
    mov     r1, r7, rrx
    result  r1                      @ expect 0x091A2B3C  rrx with C clear
    add     r1, r3, r4, asr #1
    result  r1                      @ expect 0x00000081  100 + 29
    sub     r1, r3, r4, lsr #2
    result  r1                      @ expect 0x00000056  100 - 14
    rsb     r1, r3, r4, ror #1
    result  r1                      @ expect 0xFFFFFFB9  29 - 100

@ ---- shifts by a register: amounts 0, 32, above 32, and only the low byte counts
    mov     r8, #0
    mov     r1, r7, lsl r8
    result  r1                      @ expect 0x12345678  lsl by 0: unchanged
    mov     r1, r6, lsr r8
    result  r1                      @ expect 0x80000001  lsr by 0: unchanged (not 32)
    mov     r1, r6, asr r8
    result  r1                      @ expect 0x80000001  asr by 0: unchanged (not 32)
    mov     r1, r7, ror r8
    result  r1                      @ expect 0x12345678  ror by 0: unchanged (not rrx)
    mov     r8, #32
    mov     r1, r7, lsl r8
    result  r1                      @ expect 0x00000000  lsl by 32
    mov     r1, r6, lsr r8
    result  r1                      @ expect 0x00000000  lsr by 32
    mov     r1, r6, asr r8
    result  r1                      @ expect 0xFFFFFFFF  asr by 32
    mov     r1, r7, ror r8
    result  r1                      @ expect 0x12345678  ror by 32: unchanged
    mov     r8, #40
    mov     r1, r6, lsl r8
    result  r1                      @ expect 0x00000000  lsl by 40
    mov     r1, r6, lsr r8
    result  r1                      @ expect 0x00000000  lsr by 40
    mov     r1, r6, asr r8
    result  r1                      @ expect 0xFFFFFFFF  asr by 40
    mov     r8, #36
    mov     r1, r7, ror r8
    result  r1                      @ expect 0x81234567  ror by 36 = ror by 4
    mov     r8, #0x104
    mov     r1, r7, lsl r8
    result  r1                      @ expect 0x23456780  amount 0x104: low byte 4
    mov     r8, #3
    add     r1, r3, r4, lsl r8
    result  r1                      @ expect 0x00000234  100 + 58 * 8
    mov     r8, #16
    orr     r1, r7, r7, lsr r8
    result  r1                      @ expect 0x1234567C  12345678 | 00001234

@ ---- R15 as an operand: pc + 8, or pc + 12 with a register-specified shift
1:  mov     r1, pc
    ldr     r2, =1b
    sub     r1, r1, r2
    result  r1                      @ expect 0x00000008  mov r1, pc
    mov     r8, #0
    mov     r9, #0
2:  .word   0xE08F1819              @ add r1, pc, r9, lsl r8
    ldr     r2, =2b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  pc as rn, register shift
3:  .word   0xE1A0181F              @ mov r1, pc, lsl r8
    ldr     r2, =3b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  pc as rm, register shift

@ ---- THUMB
    mov     r7, r11
    ldr     r0, =thumb_alu
    mov     lr, pc
    bx      r0
    mov     r11, r7
    results_done
    .pool

    .thumb
    .thumb_func
thumb_alu:
    ldr     r0, =0xF0F0F0F0
    movs    r2, #100
    movs    r3, #58
    lsls    r1, r0, #4
    tresult r1                      @ expect 0x0F0F0F00  lsls #4
    lsrs    r1, r0, #32
    tresult r1                      @ expect 0x00000000  lsrs #32
    asrs    r1, r0, #32
    tresult r1                      @ expect 0xFFFFFFFF  asrs #32
    asrs    r1, r0, #4
    tresult r1                      @ expect 0xFF0F0F0F  asrs #4
    lsrs    r1, r0, #28
    tresult r1                      @ expect 0x0000000F  lsrs #28
    adds    r1, r2, r3
    tresult r1                      @ expect 0x0000009E  100 + 58
    adds    r1, r2, #7
    tresult r1                      @ expect 0x0000006B  100 + 7
    subs    r1, r2, r3
    tresult r1                      @ expect 0x0000002A  100 - 58
    subs    r1, r2, #7
    tresult r1                      @ expect 0x0000005D  100 - 7
    movs    r1, #200
    tresult r1                      @ expect 0x000000C8  movs #200
    adds    r1, #255
    tresult r1                      @ expect 0x000001C7  200 + 255
    subs    r1, #16
    tresult r1                      @ expect 0x000001B7  455 - 16
    movs    r1, #10
    cmp     r1, #10
    beq     1f
    movs    r1, #0
1:  tresult r1                      @ expect 0x0000000A  cmp #imm, beq taken

    ldr     r4, =0x0FF00FF0         @ the ALU operations
    movs    r1, r0
    ands    r1, r4
    tresult r1                      @ expect 0x00F000F0  ands
    movs    r1, r0
    eors    r1, r4
    tresult r1                      @ expect 0xFF00FF00  eors
    movs    r1, r0
    orrs    r1, r4
    tresult r1                      @ expect 0xFFF0FFF0  orrs
    movs    r1, r0
    bics    r1, r4
    tresult r1                      @ expect 0xF000F000  bics
    mvns    r1, r0
    tresult r1                      @ expect 0x0F0F0F0F  mvns
    negs    r1, r2
    tresult r1                      @ expect 0xFFFFFF9C  negs 100
    cmp     r2, r2                  @ C = 1
    movs    r1, #100
    adcs    r1, r3
    tresult r1                      @ expect 0x0000009F  100 + 58 + 1
    cmp     r3, r2                  @ C = 0
    movs    r1, #100
    sbcs    r1, r3
    tresult r1                      @ expect 0x00000029  100 - 58 - 1

    ldr     r5, =0x12345678         @ shifts by a register
    movs    r4, #4
    movs    r1, r0
    lsls    r1, r4
    tresult r1                      @ expect 0x0F0F0F00  lsls by 4
    movs    r1, r0
    lsrs    r1, r4
    tresult r1                      @ expect 0x0F0F0F0F  lsrs by 4
    movs    r1, r0
    asrs    r1, r4
    tresult r1                      @ expect 0xFF0F0F0F  asrs by 4
    movs    r1, r5
    rors    r1, r4
    tresult r1                      @ expect 0x81234567  rors by 4
    movs    r4, #32
    movs    r1, r0
    lsls    r1, r4
    tresult r1                      @ expect 0x00000000  lsls by 32
    movs    r1, r0
    lsrs    r1, r4
    tresult r1                      @ expect 0x00000000  lsrs by 32
    movs    r1, r0
    asrs    r1, r4
    tresult r1                      @ expect 0xFFFFFFFF  asrs by 32
    movs    r1, r5
    rors    r1, r4
    tresult r1                      @ expect 0x12345678  rors by 32: unchanged
    movs    r4, #0
    movs    r1, r5
    rors    r1, r4
    tresult r1                      @ expect 0x12345678  rors by 0: unchanged
    movs    r4, #33
    movs    r1, r0
    lsrs    r1, r4
    tresult r1                      @ expect 0x00000000  lsrs by 33
    movs    r4, #255
    movs    r1, r0
    asrs    r1, r4
    tresult r1                      @ expect 0xFFFFFFFF  asrs by 255
    ldr     r4, =0x104
    movs    r1, r5
    lsls    r1, r4
    tresult r1                      @ expect 0x23456780  amount 0x104: low byte 4

    mov     r8, r2                  @ high registers
    add     r8, r3
    mov     r1, r8
    tresult r1                      @ expect 0x0000009E  add r8, r3
    mov     r9, r8
    cmp     r9, r8
    beq     2f
    movs    r1, #0
2:  tresult r1                      @ expect 0x0000009E  cmp r9, r8, beq taken
    mov     r2, sp
    add     r1, sp, #8
    subs    r1, r1, r2
    tresult r1                      @ expect 0x00000008  add r1, sp, #8
    sub     sp, #16
    mov     r1, sp
    add     sp, #16
    subs    r1, r2, r1
    tresult r1                      @ expect 0x00000010  sub sp, #16

    .align  2                       @ PC reads: pc + 4; add rd, pc, #imm aligns it down
    mov     r2, pc                  @ at 4k:     r2 = 4k + 4
    add     r1, pc, #8              @ at 4k + 2: r1 = ((4k + 6) & ~3) + 8 = 4k + 12
    subs    r1, r1, r2
    tresult r1                      @ expect 0x00000008  add at 4k + 2
    nop                             @ at 4k + 8
    mov     r2, pc                  @ at 4k + 10: r2 = 4k + 14
    add     r1, pc, #8              @ at 4k + 12: r1 = 4k + 16 + 8
    subs    r1, r1, r2
    tresult r1                      @ expect 0x0000000A  add at 4k + 12
    bx      lr
    .pool
