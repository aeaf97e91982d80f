@ SWP and SWPB: the old memory value to the destination and the register to memory in one
@ instruction, with the destination also the source; a misaligned SWP reads the rotated
@ word and writes the aligned word unrotated; SWPB reads and writes one byte; IWRAM and EWRAM.
    .syntax unified
    .include "results.inc"

    .data
    .align  2
swap_words:
    .word   0x11223344
    .word   0x55667788

    .section .ewram, "aw", %nobits
    .align  2
ewram_word:
    .space  4

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r10, =swap_words
    ldr     r2, =0xAABBCCDD
    swp     r1, r2, [r10]
    result  r1                      @ expect 0x11223344  swp: the old word
    ldr     r1, [r10]
    result  r1                      @ expect 0xAABBCCDD  swp: the register stored
    ldr     r1, =0x11223344
    swp     r1, r1, [r10]
    result  r1                      @ expect 0xAABBCCDD  swp r1, r1: the old word
    ldr     r1, [r10]
    result  r1                      @ expect 0x11223344  swp r1, r1: the old r1 stored
    add     r3, r10, #1
    ldr     r2, =0xCAFEF00D
    swp     r1, r2, [r3]
    result  r1                      @ expect 0x44112233  swp at +1: the word rotated right by 8
    ldr     r1, [r10]
    result  r1                      @ expect 0xCAFEF00D  swp at +1: the aligned word, unrotated
    ldr     r1, [r10, #4]
    result  r1                      @ expect 0x55667788  swp at +1: the next word untouched
    add     r3, r10, #2
    ldr     r2, =0x12345699
    swpb    r1, r2, [r3]
    result  r1                      @ expect 0x000000FE  swpb at +2: the old byte
    ldr     r1, [r10]
    result  r1                      @ expect 0xCA99F00D  swpb at +2: only the low byte 99 stored
    add     r3, r10, #3
    mov     r1, #0xFE
    swpb    r1, r1, [r3]
    result  r1                      @ expect 0x000000CA  swpb r1, r1 at +3: the old byte
    ldr     r1, [r10]
    result  r1                      @ expect 0xFE99F00D  swpb r1, r1 at +3: FE stored

    ldr     r10, =ewram_word        @ EWRAM
    ldr     r1, =0x0BADCAFE
    str     r1, [r10]
    mvn     r2, #0
    swp     r1, r2, [r10]
    result  r1                      @ expect 0x0BADCAFE  swp in EWRAM: the old word
    ldr     r1, [r10]
    result  r1                      @ expect 0xFFFFFFFF  swp in EWRAM: the register stored
    mov     r2, #0x5A
    swpb    r1, r2, [r10]
    result  r1                      @ expect 0x000000FF  swpb in EWRAM: the old byte
    ldr     r1, [r10]
    result  r1                      @ expect 0xFFFFFF5A  swpb in EWRAM: the new byte
    results_done
    .pool
