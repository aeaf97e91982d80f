@ Condition flags: N, Z, C and V after additions and subtractions with carries, borrows and
@ signed overflow (adds, subs, adc, sbc, rsb, rsc, cmp, cmn), the shifter carry of the
@ logical operations (V unchanged), register shifts by 0, 32 and more, and MRS/MSR of the
@ flags and of a banked SPSR; then the THUMB forms. A result is the whole CPSR read by MRS
@ after the operation: flags in bits 28-31, System mode 0x1F (the THUMB part reads it in
@ ARM state too, through a helper, so T is clear there as well).
    .syntax unified
    .include "results.inc"

    .equ    FN, 0x80000000
    .equ    FZ, 0x40000000
    .equ    FC, 0x20000000
    .equ    FV, 0x10000000

@ Runs one instruction with the flags preset to \pre, then stores the CPSR.
.macro flags pre, insn:vararg
    msr     cpsr_f, #\pre
    \insn
    mrs     r1, cpsr
    result  r1
.endm

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r2, =0x7FFFFFFF
    ldr     r3, =0x80000000
    mvn     r4, #0                  @ r4 = 0xFFFFFFFF
    mov     r5, #1
    ldr     r6, =0x80000001
    ldr     r7, =0x12345678

@ ---- additions
    flags   0, adds r0, r2, r5          @ expect 0x9000001F  7FFFFFFF + 1: N V
    flags   0, adds r0, r4, r5          @ expect 0x6000001F  FFFFFFFF + 1: Z C
    flags   0, adds r0, r3, r3          @ expect 0x7000001F  80000000 + 80000000: Z C V
    flags   FN|FZ|FC|FV, adds r0, r5, r5 @ expect 0x0000001F  1 + 1: all clear
    flags   FC, adcs r0, r4, #0         @ expect 0x6000001F  FFFFFFFF + 0 + 1: Z C
    flags   FC, adcs r0, r2, #0         @ expect 0x9000001F  7FFFFFFF + 0 + 1: N V
    flags   0, adcs r0, r2, #0          @ expect 0x0000001F  7FFFFFFF + 0 + 0
    flags   FC, adcs r0, r4, r4         @ expect 0xA000001F  FFFFFFFF + FFFFFFFF + 1 = 1FFFFFFFF: N C
    flags   0, cmn r4, r5               @ expect 0x6000001F  cmn FFFFFFFF, 1: Z C
    flags   0, cmn r2, r5               @ expect 0x9000001F  cmn 7FFFFFFF, 1: N V

@ ---- subtractions: C set means no borrow
    flags   0, subs r0, r5, r5          @ expect 0x6000001F  1 - 1: Z C
    mov     r8, #0
    flags   0, subs r0, r8, r5          @ expect 0x8000001F  0 - 1: N, borrow
    flags   0, subs r0, r3, r5          @ expect 0x3000001F  80000000 - 1: C V
    flags   0, subs r0, r2, r4          @ expect 0x9000001F  7FFFFFFF - (-1): N V, borrow
    flags   0, cmp r5, #2               @ expect 0x8000001F  cmp 1, 2: N
    flags   0, cmp r4, r5               @ expect 0xA000001F  cmp FFFFFFFF, 1: N C
    flags   0, rsbs r0, r5, #0          @ expect 0x8000001F  0 - 1: N
    flags   0, rsbs r0, r5, #1          @ expect 0x6000001F  1 - 1: Z C
    flags   0, sbcs r0, r8, #0          @ expect 0x8000001F  0 - 0 - 1: N, borrow
    flags   FC, sbcs r0, r8, #0         @ expect 0x6000001F  0 - 0 - 0: Z C
    flags   0, sbcs r0, r3, #0          @ expect 0x3000001F  80000000 - 0 - 1: C V
    flags   FC, sbcs r0, r5, r5         @ expect 0x6000001F  1 - 1 - 0: Z C
    flags   0, rscs r0, r5, #2          @ expect 0x6000001F  2 - 1 - 1: Z C
    flags   FC, rscs r0, r5, #0         @ expect 0x8000001F  0 - 1 - 0: N
    flags   0, rscs r0, r8, #0          @ expect 0x8000001F  0 - 0 - 1: N
    flags   0, rscs r0, r5, r3          @ expect 0x3000001F  80000000 - 1 - 1: C V
    flags   FV, cmp r5, r5              @ expect 0x6000001F  cmp clears a preset V

@ ---- logical operations: C from the shifter, V kept
    flags   FV, movs r0, r6, lsl #1     @ expect 0x3000001F  lsl 1: C = bit 31, V kept
    flags   FC, movs r0, r7, lsl #1     @ expect 0x0000001F  lsl 1 of 12345678: C = 0
    flags   0, movs r0, r6, lsr #1      @ expect 0x2000001F  lsr 1: C = bit 0
    flags   0, movs r0, r6, lsr #32     @ expect 0x6000001F  lsr #32: 0, C = bit 31
    flags   0, movs r0, r6, asr #32     @ expect 0xA000001F  asr #32: -1, C = bit 31
    flags   FC, movs r0, r7, asr #32    @ expect 0x4000001F  asr #32 of a positive value: 0, C = 0
    flags   0, movs r0, r7, ror #4      @ expect 0xA000001F  ror 4: 81234567, C = bit 31
    flags   0, movs r0, r6, rrx         @ expect 0x2000001F  rrx, C clear: 40000000, C = bit 0
    flags   FC, movs r0, r7, rrx        @ expect 0x8000001F  rrx, C set: 891A2B3C, C = bit 0
    flags   FC, movs r0, r7             @ expect 0x2000001F  plain register: C kept
    flags   FC, movs r0, #0xFF          @ expect 0x2000001F  unrotated immediate: C kept
    flags   0, movs r0, #0x80000000     @ expect 0xA000001F  rotated immediate: C = bit 31
    flags   FC, movs r0, #0x40000000    @ expect 0x0000001F  rotated immediate, bit 31 clear: C = 0
    flags   FV, ands r0, r6, r7         @ expect 0x5000001F  80000001 & 12345678 = 0: Z, V kept
    flags   0, tst r6, #0x80000000      @ expect 0xA000001F  tst with a rotated immediate: N C
    flags   FC, teq r6, r6              @ expect 0x6000001F  teq equal: Z, C kept
    flags   0, eors r0, r6, r6, lsr #1  @ expect 0xA000001F  80000001 ^ 40000000: N, C = bit 0
    flags   FZ, orrs r0, r8, r8         @ expect 0x4000001F  0 | 0: Z
    flags   0, bics r0, r4, r7, lsl #4  @ expect 0xA000001F  FFFFFFFF & ~23456780: N, C = bit 28
    flags   FC, mvns r0, r4             @ expect 0x6000001F  mvn FFFFFFFF = 0: Z, C kept

@ ---- register shifts: C from bit 32 - n, or kept when the amount is 0
    mov     r9, #0
    flags   FC, movs r0, r6, lsl r9     @ expect 0xA000001F  lsl by 0: value and C kept
    flags   0, movs r0, r6, lsr r9      @ expect 0x8000001F  lsr by 0: value and C kept
    flags   FC, movs r0, r6, asr r9     @ expect 0xA000001F  asr by 0: value and C kept
    flags   0, movs r0, r6, ror r9      @ expect 0x8000001F  ror by 0: value and C kept
    mov     r9, #32
    flags   0, movs r0, r6, lsl r9      @ expect 0x6000001F  lsl by 32: 0, C = bit 0
    flags   0, movs r0, r6, lsr r9      @ expect 0x6000001F  lsr by 32: 0, C = bit 31
    flags   0, movs r0, r6, asr r9      @ expect 0xA000001F  asr by 32: -1, C = bit 31
    flags   0, movs r0, r6, ror r9      @ expect 0xA000001F  ror by 32: unchanged, C = bit 31
    mov     r9, #33
    flags   FC, movs r0, r6, lsl r9     @ expect 0x4000001F  lsl by 33: 0, C = 0
    flags   FC, movs r0, r6, lsr r9     @ expect 0x4000001F  lsr by 33: 0, C = 0
    flags   0, movs r0, r6, asr r9      @ expect 0xA000001F  asr by 33: -1, C = bit 31
    flags   FC, movs r0, r7, ror r9     @ expect 0x0000001F  ror by 33 = ror 1: 091A2B3C, C = 0
    mov     r9, #4
    flags   0, movs r0, r6, lsl r9      @ expect 0x0000001F  lsl by 4: 10, C = bit 28 = 0
    flags   0, movs r0, r6, lsr r9      @ expect 0x0000001F  lsr by 4: 08000000, C = bit 3 = 0
    flags   0, movs r0, r7, lsr r9      @ expect 0x2000001F  lsr 12345678 by 4: C = bit 3 = 1

@ ---- the fourteen conditions: bit i set when condition i (eq ne cs cc mi pl vs vc hi ls
@ ge lt gt le) passes with the flags preset to \pre
.macro conds pre
    msr     cpsr_f, #\pre
    mov     r1, #0
    orreq   r1, r1, #0x0001
    orrne   r1, r1, #0x0002
    orrcs   r1, r1, #0x0004
    orrcc   r1, r1, #0x0008
    orrmi   r1, r1, #0x0010
    orrpl   r1, r1, #0x0020
    orrvs   r1, r1, #0x0040
    orrvc   r1, r1, #0x0080
    orrhi   r1, r1, #0x0100
    orrls   r1, r1, #0x0200
    orrge   r1, r1, #0x0400
    orrlt   r1, r1, #0x0800
    orrgt   r1, r1, #0x1000
    orrle   r1, r1, #0x2000
    result  r1
.endm
    conds   0                       @ expect 0x000016AA  no flags: ne cc pl vc ls ge gt
    conds   FZ                      @ expect 0x000026A9  Z: eq cc pl vc ls ge le
    conds   FC                      @ expect 0x000015A6  C: ne cs pl vc hi ge gt
    conds   FZ|FC                   @ expect 0x000026A5  Z C: eq cs pl vc ls ge le
    conds   FN                      @ expect 0x00002A9A  N: ne cc mi vc ls lt le
    conds   FV                      @ expect 0x00002A6A  V: ne cc pl vs ls lt le
    conds   FN|FV                   @ expect 0x0000165A  N V: ne cc mi vs ls ge gt
    conds   FN|FZ|FC|FV             @ expect 0x00002655  all: eq cs mi vs ls ge le

@ ---- MSR and MRS
    msr     cpsr_f, #0xF0000000
    mrs     r1, cpsr
    result  r1                      @ expect 0xF000001F  msr cpsr_f, #imm
    mov     r0, #0x50000000
    msr     cpsr_f, r0
    mrs     r1, cpsr
    result  r1                      @ expect 0x5000001F  msr cpsr_f, register
    ldr     r0, =0xA00000D3
    msr     cpsr_f, r0              @ only the flag byte is written
    mrs     r1, cpsr
    result  r1                      @ expect 0xA000001F  msr cpsr_f leaves the control byte
    msr     cpsr_c, #0xD2           @ IRQ mode, I and F set; the flags stay
    mrs     r1, cpsr
    result  r1                      @ expect 0xA00000D2  msr cpsr_c: mode and masks
    ldr     r0, =0x6000001F
    msr     spsr_fsxc, r0
    mrs     r1, spsr
    result  r1                      @ expect 0x6000001F  the IRQ bank's SPSR
    msr     cpsr_c, #0x1F           @ back to System mode
    mrs     r1, cpsr
    result  r1                      @ expect 0xA000001F  back in System mode

@ ---- data processing into R15 with S in a privileged mode: the CPSR comes from the SPSR
    msr     cpsr_c, #0xD2           @ IRQ mode
    ldr     r0, =0x8000001F         @ to return to: System mode, N set
    msr     spsr_fsxc, r0
    msr     cpsr_f, #0x70000000
    ldr     lr, =1f + 4
    subs    pc, lr, #4
1:  mrs     r1, cpsr
    result  r1                      @ expect 0x8000001F  subs pc, lr, #4 from IRQ mode: SPSR restored

@ ---- THUMB
    mov     r7, r11
    ldr     r0, =thumb_flags
    mov     lr, pc
    bx      r0
    mov     r11, r7
    results_done
    .pool

@ THUMB: presets the flags to \pre through ARM code, runs \insn, stores the CPSR (r0, r1 and
@ lr are lost).
.macro tflags pre, insn:vararg
    movs    r0, #((\pre) >> 24)
    lsls    r0, r0, #24
    bl      set_flags_r0
    \insn
    bl      cpsr_to_r1
    tresult r1
.endm

    .thumb
    .thumb_func
thumb_flags:
    push    {lr}
    ldr     r2, =0x7FFFFFFF
    movs    r3, #1
    ldr     r4, =0x80000001
    movs    r5, #0
    tflags  0, adds r6, r2, r3          @ expect 0x9000001F  adds 7FFFFFFF + 1: N V
    tflags  0, adds r6, r4, r4          @ expect 0x3000001F  80000001 + 80000001 = 1 00000002: C V
    tflags  0, subs r6, r5, r3          @ expect 0x8000001F  subs 0 - 1: N
    tflags  0, subs r6, r3, #1          @ expect 0x6000001F  subs 1 - 1: Z C
    tflags  0, cmp r3, #2               @ expect 0x8000001F  cmp 1, 2: N
    tflags  0, cmn r2, r3               @ expect 0x9000001F  cmn 7FFFFFFF, 1: N V
    tflags  0, negs r6, r5              @ expect 0x6000001F  negs 0: Z C
    tflags  0, negs r6, r3              @ expect 0x8000001F  negs 1: N
    mvns    r6, r5
    tflags  FC, adcs r6, r5             @ expect 0x6000001F  adcs FFFFFFFF + 0 + 1: Z C
    tflags  0, lsls r6, r4, #1          @ expect 0x2000001F  lsls 80000001 #1: C = bit 31
    tflags  0, lsrs r6, r4, #32         @ expect 0x6000001F  lsrs #32: 0, C = bit 31
    tflags  FC, asrs r6, r2, #32        @ expect 0x4000001F  asrs #32 of 7FFFFFFF: 0, C = 0
    movs    r6, #33                 @ register shifts: r1 is free until the CPSR read
    movs    r1, r4
    tflags  FC, lsls r1, r6             @ expect 0x4000001F  lsls by 33: 0, C = 0
    movs    r6, #32
    movs    r1, r4
    tflags  0, rors r1, r6              @ expect 0xA000001F  rors by 32: C = bit 31
    movs    r6, #0
    movs    r1, r4
    tflags  FC, lsrs r1, r6             @ expect 0xA000001F  lsrs by 0: value and C kept
    tflags  FV, tst r4, r4              @ expect 0x9000001F  tst: N, V kept
    tflags  FC|FV, movs r6, #0          @ expect 0x7000001F  movs #0: Z, C and V kept
    pop     {r0}
    bx      r0

@ THUMB helpers: the flags go through ARM code, which has MRS and MSR.
    .align  2
    .thumb_func
set_flags_r0:
    bx      pc
    nop
    .arm
    msr     cpsr_f, r0
    bx      lr

    .thumb
    .align  2
    .thumb_func
cpsr_to_r1:
    bx      pc
    nop
    .arm
    mrs     r1, cpsr
    bx      lr
    .pool
