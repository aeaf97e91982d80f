@ RAM code, a function-entry plug-in and the ALU-immediate override. The routine in .iwram
@ runs where the start-up code copied it (0x03000000) and from copies at 0x02010000; asked
@ to, it writes a new instruction over one of its own further on before it gets there: an
@ other operation (the template's check of that instruction fails and it hands over to
@ dispatch) or only another immediate (the template reads immediates of that form from RAM).
@ The test's generator run marks `skippable` and the copy's address as plug-in points and the
@ two immediates in `thumb_part` as override sites. Result words:
@   +4  routine at 0x03000000                       (expect 0x000000C3)
@   +8  copy at 0x02010000                          (expect 0x000000C3)
@   +12 copy, patching sub over add on the way      (expect 0x000000C1)
@   +16 a fresh copy, patching the immediate 16     (expect 0x000000D2)
@   +20 that copy called again                      (expect 0x000000D2)
@   +24 routine at 0x03000000 again                 (expect 0x000000C3)
@   +28 skippable's r0                              (expect 0x11; 0x22 with the plug-in)
@   +32 1 when 0xA0 <= the compare's immediate      (expect 1; 2 with the override at 0x80)
@   +36 the mov's immediate                         (expect 0xF0; 0x80 with the override)
    .syntax unified
    .include "results.inc"

    .equ    EWRAM_COPY, 0x02010000
    .equ    PATCH_SUB, 0xE2400001       @ sub r0, r0, #1
    .equ    PATCH_ADD16, 0xE2800010     @ add r0, r0, #16

    .text
    .arm
    .global main
    .type   main, %function
main:
    results_begin
    ldr     r4, =ram_routine
    mov     r0, #5
    mov     r1, #0
    bl      call_r4
    result  r0

    bl      copy_routine
    ldr     r4, =EWRAM_COPY
    mov     r0, #5
    mov     r1, #0
    bl      call_r4
    result  r0
    mov     r0, #5
    ldr     r1, =PATCH_SUB
    bl      call_r4
    result  r0

    bl      copy_routine
    mov     r0, #5
    ldr     r1, =PATCH_ADD16
    bl      call_r4
    result  r0
    mov     r0, #5
    mov     r1, #0
    bl      call_r4
    result  r0

    ldr     r4, =ram_routine
    mov     r0, #5
    mov     r1, #0
    bl      call_r4
    result  r0

    mov     r7, r11
    ldr     r4, =thumb_part
    bl      call_r4
    mov     r11, r7
    results_done

call_r4:
    bx      r4

@ The routine's bytes (all of .iwram) from the cartridge, where crt0 copied them from, to
@ EWRAM_COPY.
copy_routine:
    ldr     r0, =__iwram_lma
    ldr     r1, =EWRAM_COPY
    ldr     r2, =__iwram_end
    ldr     r3, =__iwram_start
    sub     r2, r2, r3
1:  ldr     r3, [r0], #4
    str     r3, [r1], #4
    subs    r2, r2, #4
    bne     1b
    bx      lr
    .pool
    .size   main, . - main

    .thumb
    .global thumb_part
    .type   thumb_part, %function
    .thumb_func
thumb_part:
    push    {lr}
    movs    r0, #0x22
    bl      skippable
    tresult r0
    movs    r1, #0xA0
    .global alu_site_cmp
alu_site_cmp:
    cmp     r1, #0xF0
    bhi     1f
    movs    r0, #1
    b       2f
1:  movs    r0, #2
2:  tresult r0
    .global alu_site_mov
alu_site_mov:
    movs    r0, #0xF0
    tresult r0
    pop     {r0}
    bx      r0
    .size   thumb_part, . - thumb_part

    .global skippable
    .type   skippable, %function
    .thumb_func
skippable:
    movs    r0, #0x11
    bx      lr
    .size   skippable, . - skippable

    .section .iwram, "ax"
    .arm
    .align  2
    .global ram_routine
    .type   ram_routine, %function
@ r0 = x, r1 = a word to write over patch_site first (0: none). Returns ((3x ^ 0x55) + 7) * 2 + 1,
@ with - 1 or + 16 in place of + 1 once patched. The store lies four instructions ahead of the patched
@ one, beyond what the CPU has fetched.
ram_routine:
    adr     r2, patch_site
    cmp     r1, #0
    strne   r1, [r2]
    add     r0, r0, r0, lsl #1
    eor     r0, r0, #0x55
    add     r0, r0, #7
    mov     r3, r0
patch_site:
    add     r0, r0, #1
    add     r0, r0, r3
    bx      lr
ram_routine_end:
    .size   ram_routine, . - ram_routine
