@ Single loads and stores: words, bytes, halfwords, signed bytes and halfwords; misaligned
@ word loads (rotated), halfword loads from odd addresses (rotated; the signed form loads
@ the byte); stores that drop the low address bits; pre- and post-indexing, write-back,
@ negative offsets, register offsets with every shift (LSR/ASR #32, RRX); a load into the
@ base; R15 stored and loaded; IWRAM, EWRAM and cartridge data; then the THUMB forms. The
@ forms with the base also the destination or source are written as words because the
@ assembler warns about them.
    .syntax unified
    .include "results.inc"

@ The test table, in IWRAM (copied there at start) and a copy in the cartridge. Bytes in
@ address order: 44 33 22 11  88 77 66 55  BB AA 99 88  FF EE DD CC.
    .data
    .align  2
    .word   0x01020304              @ the word before the table (byte at table - 1: 01)
table:
    .word   0x11223344
    .word   0x55667788
    .word   0x8899AABB
    .word   0xCCDDEEFF

    .bss
    .align  2
scratch:
    .space  16

    .section .ewram, "aw", %nobits
    .align  2
ewram_scratch:
    .space  16

    .section .rodata
    .align  2
rom_table:
    .word   0xDEADBEEF

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r10, =table
    ldr     r9, =scratch
    ldr     r8, =ewram_scratch
    ldr     r12, =rom_table
    ldr     r7, =0x12345678
    ldr     r6, =0xCAFEF00D
    mov     r0, #0

@ ---- loads of every width
    ldr     r1, [r10]
    result  r1                      @ expect 0x11223344  ldr aligned
    ldr     r1, [r10, #1]
    result  r1                      @ expect 0x44112233  ldr at +1: rotated right by 8
    ldr     r1, [r10, #2]
    result  r1                      @ expect 0x33441122  ldr at +2: rotated right by 16
    ldr     r1, [r10, #3]
    result  r1                      @ expect 0x22334411  ldr at +3: rotated right by 24
    ldrb    r1, [r10, #1]
    result  r1                      @ expect 0x00000033  ldrb +1
    ldrb    r1, [r10, #7]
    result  r1                      @ expect 0x00000055  ldrb +7
    ldrsb   r1, [r10, #8]
    result  r1                      @ expect 0xFFFFFFBB  ldrsb of BB
    ldrsb   r1, [r10, #5]
    result  r1                      @ expect 0x00000077  ldrsb of 77
    ldrh    r1, [r10, #8]
    result  r1                      @ expect 0x0000AABB  ldrh +8
    ldrh    r1, [r10, #10]
    result  r1                      @ expect 0x00008899  ldrh +10
    ldrsh   r1, [r10, #10]
    result  r1                      @ expect 0xFFFF8899  ldrsh of 8899
    ldrsh   r1, [r10, #2]
    result  r1                      @ expect 0x00001122  ldrsh of 1122
    ldrh    r1, [r10, #9]
    result  r1                      @ expect 0xBB0000AA  ldrh at odd +9: AABB rotated right by 8
    ldrsh   r1, [r10, #9]
    result  r1                      @ expect 0xFFFFFFAA  ldrsh at odd +9: the byte AA, signed
    ldrsh   r1, [r10, #5]
    result  r1                      @ expect 0x00000077  ldrsh at odd +5: the byte 77, signed
    ldr     r1, [r12, #2]
    result  r1                      @ expect 0xBEEFDEAD  ldr from the cartridge at +2
    ldrh    r1, [r12, #1]
    result  r1                      @ expect 0xEF0000BE  ldrh from the cartridge at +1
    ldrsb   r1, [r12, #3]
    result  r1                      @ expect 0xFFFFFFDE  ldrsb from the cartridge

@ ---- stores: the low address bits are dropped for words and halfwords
    str     r0, [r9]
    str     r0, [r9, #4]
    str     r0, [r9, #8]
    str     r0, [r9, #12]
    str     r7, [r9]
    str     r6, [r9, #2]            @ to the word at +0, not rotated
    ldr     r1, [r9]
    result  r1                      @ expect 0xCAFEF00D  str at +2 writes the word at +0
    ldr     r1, [r9, #4]
    result  r1                      @ expect 0x00000000  the next word is untouched
    strb    r7, [r9, #5]
    ldr     r1, [r9, #4]
    result  r1                      @ expect 0x00007800  strb 78 at +5
    strh    r7, [r9, #9]
    ldr     r1, [r9, #8]
    result  r1                      @ expect 0x00005678  strh at odd +9 writes +8
    strh    r7, [r9, #14]
    ldr     r1, [r9, #12]
    result  r1                      @ expect 0x56780000  strh at +14
    str     r7, [r8]                @ EWRAM
    strb    r6, [r8, #1]
    ldr     r1, [r8]
    result  r1                      @ expect 0x12340D78  EWRAM: str, then strb 0D at +1
    strh    r6, [r8, #2]
    ldr     r1, [r8]
    result  r1                      @ expect 0xF00D0D78  EWRAM: strh F00D at +2
    ldrsh   r1, [r8, #2]
    result  r1                      @ expect 0xFFFFF00D  EWRAM: ldrsh

@ ---- addressing modes
    mov     r2, r10
    ldr     r1, [r2, #4]!
    result  r1                      @ expect 0x55667788  pre-indexed with write-back: value
    sub     r1, r2, r10
    result  r1                      @ expect 0x00000004  pre-indexed with write-back: base + 4
    mov     r2, r10
    ldr     r1, [r2], #8
    result  r1                      @ expect 0x11223344  post-indexed: loads at the base
    sub     r1, r2, r10
    result  r1                      @ expect 0x00000008  post-indexed: base + 8
    add     r2, r10, #12
    ldr     r1, [r2, #-8]
    result  r1                      @ expect 0x55667788  negative offset
    ldr     r1, [r2, #-4]!
    result  r1                      @ expect 0x8899AABB  negative offset with write-back: value
    sub     r1, r2, r10
    result  r1                      @ expect 0x00000008  negative offset with write-back: base
    mov     r3, #2
    ldr     r1, [r10, r3, lsl #2]
    result  r1                      @ expect 0x8899AABB  register offset, lsl #2
    add     r2, r10, #12
    ldr     r1, [r2, -r3, lsl #2]
    result  r1                      @ expect 0x55667788  negative register offset, lsl #2
    ldr     r1, [r10, r3, lsr #32]
    result  r1                      @ expect 0x11223344  register offset, lsr #32 = 0
    mvn     r3, #0
    ldrb    r1, [r10, r3, asr #32]
    result  r1                      @ expect 0x00000001  register offset -1 by asr #32: byte at -1
    mov     r3, #0x10
    ldr     r1, [r10, r3, ror #2]
    result  r1                      @ expect 0x55667788  register offset 10 ror 2 = 4
    msr     cpsr_f, #0              @ C = 0
    mov     r3, #9
    ldr     r1, [r10, r3, rrx]
    result  r1                      @ expect 0x55667788  register offset 9 rrx (C clear) = 4
    mov     r3, #10
    ldrh    r1, [r10, r3]
    result  r1                      @ expect 0x00008899  ldrh, register offset
    add     r2, r10, #12
    mov     r3, #4
    ldrsh   r1, [r2, -r3]
    result  r1                      @ expect 0xFFFFAABB  ldrsh, negative register offset
    mov     r2, r10
    ldrh    r1, [r2], #2
    result  r1                      @ expect 0x00003344  ldrh post-indexed: value
    sub     r1, r2, r10
    result  r1                      @ expect 0x00000002  ldrh post-indexed: base + 2
    mov     r2, r10
    mov     r3, #8
    ldrsb   r1, [r2, r3]!
    result  r1                      @ expect 0xFFFFFFBB  ldrsb register offset, write-back: value
    sub     r1, r2, r10
    result  r1                      @ expect 0x00000008  ldrsb register offset, write-back: base
    mov     r2, r9
    strb    r7, [r2], #1
    sub     r1, r2, r9
    result  r1                      @ expect 0x00000001  strb post-indexed: base + 1
    ldrb    r1, [r9]
    result  r1                      @ expect 0x00000078  strb post-indexed: stored at the base

    mov     r2, r10
    ldrt    r1, [r2], #4
    result  r1                      @ expect 0x11223344  ldrt (as in user mode): value
    sub     r1, r2, r10
    result  r1                      @ expect 0x00000004  ldrt: post-indexed base + 4
    mov     r2, r9
    strbt   r6, [r2], #2
    ldrb    r1, [r9]
    result  r1                      @ expect 0x0000000D  strbt: the low byte of CAFEF00D
    sub     r1, r2, r9
    result  r1                      @ expect 0x00000002  strbt: post-indexed base + 2

@ ---- base and destination the same register
    mov     r2, r10
    .word   0xE5B22004              @ ldr r2, [r2, #4]!
    result  r2                      @ expect 0x55667788  ldr r2, [r2, #4]!: the loaded value wins
    mov     r2, r10
    .word   0xE4922004              @ ldr r2, [r2], #4
    result  r2                      @ expect 0x11223344  ldr r2, [r2], #4: the loaded value wins
    mov     r2, r9
    .word   0xE5A22004              @ str r2, [r2, #4]!: stores the base before the write-back
    ldr     r1, [r9, #4]
    sub     r1, r1, r9
    result  r1                      @ expect 0x00000000  str r2, [r2, #4]!: old base stored
    sub     r1, r2, r9
    result  r1                      @ expect 0x00000004  str r2, [r2, #4]!: base + 4

@ ---- R15
1:  str     pc, [r9]
    ldr     r1, [r9]
    ldr     r2, =1b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  str pc stores pc + 12
    ldr     r1, =2f + 1             @ bit 0 set: ARMv4 ignores it, no switch to THUMB
    str     r1, [r9]
    mov     r1, #0
    ldr     pc, [r9]
    mov     r1, #0xBA
2:  mrs     r2, cpsr
    and     r2, r2, #0x3F
    orr     r1, r1, r2
    result  r1                      @ expect 0x0000001F  ldr pc: lands at the label, still ARM

@ ---- THUMB
    mov     r7, r11
    ldr     r0, =thumb_loadstore
    mov     lr, pc
    bx      r0
    mov     r11, r7
    results_done
    .pool

    .thumb
    .thumb_func
thumb_loadstore:
    ldr     r2, =table
    ldr     r4, =scratch
    ldr     r5, =0x12345678
    movs    r0, #0
    ldr     r1, [r2, #4]
    tresult r1                      @ expect 0x55667788  ldr [r2, #4]
    ldrb    r1, [r2, #9]
    tresult r1                      @ expect 0x000000AA  ldrb [r2, #9]
    ldrh    r1, [r2, #10]
    tresult r1                      @ expect 0x00008899  ldrh [r2, #10]
    movs    r3, #1
    ldr     r1, [r2, r3]
    tresult r1                      @ expect 0x44112233  ldr at +1: rotated
    movs    r3, #9
    ldrh    r1, [r2, r3]
    tresult r1                      @ expect 0xBB0000AA  ldrh at odd +9: rotated
    ldrsh   r1, [r2, r3]
    tresult r1                      @ expect 0xFFFFFFAA  ldrsh at odd +9: the byte, signed
    movs    r3, #10
    ldrsh   r1, [r2, r3]
    tresult r1                      @ expect 0xFFFF8899  ldrsh +10
    movs    r3, #11
    ldrsb   r1, [r2, r3]
    tresult r1                      @ expect 0xFFFFFF88  ldrsb +11
    movs    r3, #6
    ldrb    r1, [r2, r3]
    tresult r1                      @ expect 0x00000066  ldrb +6, register offset

    str     r0, [r4, #4]
    str     r0, [r4, #8]
    str     r0, [r4, #12]
    str     r5, [r4]
    strb    r5, [r4, #1]
    ldr     r1, [r4]
    tresult r1                      @ expect 0x12347878  str, then strb 78 at +1
    strh    r5, [r4, #2]
    ldr     r1, [r4]
    tresult r1                      @ expect 0x56787878  strh 5678 at +2
    str     r5, [r4, r3]            @ r3 = 6: writes the word at +4
    ldr     r1, [r4, #4]
    tresult r1                      @ expect 0x12345678  str at +6 writes +4
    movs    r3, #9
    strh    r5, [r4, r3]
    ldr     r1, [r4, #8]
    tresult r1                      @ expect 0x00005678  strh at odd +9 writes +8
    movs    r3, #15
    strb    r5, [r4, r3]
    ldr     r1, [r4, #12]
    tresult r1                      @ expect 0x78000000  strb at +15

    .align  2                       @ literal loads at 4k and at 4k + 2: pc + 4 aligned down
    ldr     r1, =0xCAFEBABE
    ldr     r3, =0x0BADF00D
    tresult r1                      @ expect 0xCAFEBABE  ldr literal at 4k
    movs    r1, r3
    tresult r1                      @ expect 0x0BADF00D  ldr literal at 4k + 2
    sub     sp, #8
    str     r5, [sp, #4]
    ldr     r1, [sp, #4]
    add     sp, #8
    tresult r1                      @ expect 0x12345678  str and ldr [sp, #4]
    bx      lr
    .pool
