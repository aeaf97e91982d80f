@ Block transfers: STM and LDM in all four address modes with and without write-back, the
@ base register in the list (a store writes the old base when it is the lowest listed
@ register, else the written-back one; a load keeps the loaded value), the empty list (one
@ transfer of R15 and the base moved by 0x40, at the address where R0 of a full list would
@ go), the user-bank forms and the exception return of LDM with R15 and the S bit; then the
@ THUMB forms. Some base-in-list and all empty-list forms are written as words because the
@ assembler refuses them.
    .syntax unified
    .include "results.inc"

    .bss
    .align  2
block:
    .space  0xA0                    @ base = block + 0x50: room for 0x40 bytes either side

@ Five result words: the words at \base - 8 .. \base + 8, which are then cleared (r1 lost).
.macro window base
    ldr     r1, [\base, #-8]
    result  r1
    ldr     r1, [\base, #-4]
    result  r1
    ldr     r1, [\base]
    result  r1
    ldr     r1, [\base, #4]
    result  r1
    ldr     r1, [\base, #8]
    result  r1
    mov     r1, #0
    str     r1, [\base, #-8]
    str     r1, [\base, #-4]
    str     r1, [\base]
    str     r1, [\base, #4]
    str     r1, [\base, #8]
.endm

@ One result word: r0 - r10, the distance the base register moved (r1 lost).
.macro moved
    sub     r1, r0, r10
    result  r1
.endm

@ Fills the window of \base with 10, 20, 30, 40, 50 (r1 lost).
.macro fill base
    mov     r1, #0x10
    str     r1, [\base, #-8]
    mov     r1, #0x20
    str     r1, [\base, #-4]
    mov     r1, #0x30
    str     r1, [\base]
    mov     r1, #0x40
    str     r1, [\base, #4]
    mov     r1, #0x50
    str     r1, [\base, #8]
.endm

    .text
    .arm
    .global main
main:
    results_begin
    ldr     r10, =block + 0x50
    mov     r4, #0xA4
    mov     r5, #0xA5

@ ---- STM, four modes with write-back
    mov     r0, r10
    stmia   r0!, {r4, r5}
    moved                           @ expect 0x00000008  stmia: base + 8
    window  r10
    @ expect 0x00000000
    @ expect 0x00000000
    @ expect 0x000000A4  stmia: r4 at the base
    @ expect 0x000000A5  stmia: r5 at base + 4
    @ expect 0x00000000
    mov     r0, r10
    stmib   r0!, {r4, r5}
    moved                           @ expect 0x00000008  stmib: base + 8
    window  r10
    @ expect 0x00000000
    @ expect 0x00000000
    @ expect 0x00000000
    @ expect 0x000000A4  stmib: r4 at base + 4
    @ expect 0x000000A5  stmib: r5 at base + 8
    mov     r0, r10
    stmda   r0!, {r4, r5}
    moved                           @ expect 0xFFFFFFF8  stmda: base - 8
    window  r10
    @ expect 0x00000000
    @ expect 0x000000A4  stmda: r4 at base - 4
    @ expect 0x000000A5  stmda: r5 at the base
    @ expect 0x00000000
    @ expect 0x00000000
    mov     r0, r10
    stmdb   r0!, {r4, r5}
    moved                           @ expect 0xFFFFFFF8  stmdb: base - 8
    window  r10
    @ expect 0x000000A4  stmdb: r4 at base - 8
    @ expect 0x000000A5  stmdb: r5 at base - 4
    @ expect 0x00000000
    @ expect 0x00000000
    @ expect 0x00000000
    mov     r0, r10
    stmia   r0, {r4, r5}
    moved                           @ expect 0x00000000  stmia without write-back: base kept
    window  r10
    @ expect 0x00000000
    @ expect 0x00000000
    @ expect 0x000000A4  stmia without write-back: r4 at the base
    @ expect 0x000000A5  stmia without write-back: r5 at base + 4
    @ expect 0x00000000

@ ---- LDM, four modes, from 10 20 [30] 40 50
    fill    r10
    mov     r0, r10
    ldmia   r0!, {r4, r5}
    result  r4                      @ expect 0x00000030  ldmia: r4 from the base
    result  r5                      @ expect 0x00000040  ldmia: r5 from base + 4
    moved                           @ expect 0x00000008  ldmia: base + 8
    mov     r0, r10
    ldmib   r0!, {r4, r5}
    result  r4                      @ expect 0x00000040  ldmib: r4 from base + 4
    result  r5                      @ expect 0x00000050  ldmib: r5 from base + 8
    moved                           @ expect 0x00000008  ldmib: base + 8
    mov     r0, r10
    ldmda   r0!, {r4, r5}
    result  r4                      @ expect 0x00000020  ldmda: r4 from base - 4
    result  r5                      @ expect 0x00000030  ldmda: r5 from the base
    moved                           @ expect 0xFFFFFFF8  ldmda: base - 8
    mov     r0, r10
    ldmdb   r0!, {r4, r5}
    result  r4                      @ expect 0x00000010  ldmdb: r4 from base - 8
    result  r5                      @ expect 0x00000020  ldmdb: r5 from base - 4
    moved                           @ expect 0xFFFFFFF8  ldmdb: base - 8
    mov     r0, r10
    ldmdb   r0, {r4, r5, r6}
    result  r4                      @ expect 0x00000000  ldmdb of three, no write-back: r4 from base - 12
    result  r5                      @ expect 0x00000010  ldmdb of three: r5 from base - 8
    result  r6                      @ expect 0x00000020  ldmdb of three: r6 from base - 4
    moved                           @ expect 0x00000000  ldmdb without write-back: base kept

@ ---- the base register in the list
    mov     r3, r10
    mov     r2, #0xB2
    .word   0xE8A3000C              @ stmia r3!, {r2, r3}: r3 not the lowest: the new base
    ldr     r1, [r10, #4]
    sub     r1, r1, r10
    result  r1                      @ expect 0x00000008  stmia r3!, {r2, r3}: stores base + 8
    mov     r2, r10
    mov     r3, #0xB3
    stmia   r2!, {r2, r3}           @ r2 is the lowest: the old base is stored
    ldr     r1, [r10]
    sub     r1, r1, r10
    result  r1                      @ expect 0x00000000  stmia r2!, {r2, r3}: stores the old base
    ldr     r1, [r10, #4]
    result  r1                      @ expect 0x000000B3  stmia r2!, {r2, r3}: then r3
    sub     r1, r2, r10
    result  r1                      @ expect 0x00000008  stmia r2!, {r2, r3}: base + 8
    mov     r3, r10
    .word   0xE923000C              @ stmdb r3!, {r2, r3}
    ldr     r1, [r10, #-4]
    sub     r1, r1, r10
    result  r1                      @ expect 0xFFFFFFF8  stmdb r3!, {r2, r3}: stores base - 8
    mov     r3, r10
    stmia   r3, {r2, r3}
    ldr     r1, [r10, #4]
    sub     r1, r1, r10
    result  r1                      @ expect 0x00000000  stmia r3, {r2, r3} without write-back: old base

    mov     r1, #0x110
    str     r1, [r10]
    mov     r1, #0x220
    str     r1, [r10, #4]
    mov     r2, r10
    .word   0xE8B2000C              @ ldmia r2!, {r2, r3}
    result  r2                      @ expect 0x00000110  ldmia r2!, {r2, r3}: r2 keeps the loaded word
    result  r3                      @ expect 0x00000220  ldmia r2!, {r2, r3}: r3
    mov     r3, r10
    .word   0xE8B3000C              @ ldmia r3!, {r2, r3}
    result  r3                      @ expect 0x00000220  ldmia r3!, {r2, r3}: r3 keeps the loaded word
    mov     r1, #0
    str     r1, [r10]
    str     r1, [r10, #4]

@ ---- the empty list: R15 alone, base moved by 0x40
    mov     r0, r10
1:  .word   0xE8A00000              @ stmia r0!, {}
    moved                           @ expect 0x00000040  stmia r0!, {}: base + 0x40
    ldr     r1, [r10]
    ldr     r2, =1b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  stmia r0!, {}: pc + 12 at the base
    ldr     r1, [r10, #4]
    result  r1                      @ expect 0x00000000  stmia r0!, {}: nothing at base + 4
    mov     r0, r10
2:  .word   0xE9A00000              @ stmib r0!, {}
    moved                           @ expect 0x00000040  stmib r0!, {}: base + 0x40
    ldr     r1, [r10, #4]
    ldr     r2, =2b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  stmib r0!, {}: pc + 12 at base + 4
    mov     r0, r10
3:  .word   0xE8200000              @ stmda r0!, {}
    moved                           @ expect 0xFFFFFFC0  stmda r0!, {}: base - 0x40
    ldr     r1, [r10, #-0x3C]
    ldr     r2, =3b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  stmda r0!, {}: pc + 12 at base - 0x3C
    ldr     r1, [r10]
    ldr     r2, =1b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  stmda r0!, {}: the base word still holds stmia's
    mov     r0, r10
4:  .word   0xE9200000              @ stmdb r0!, {}
    moved                           @ expect 0xFFFFFFC0  stmdb r0!, {}: base - 0x40
    ldr     r1, [r10, #-0x40]
    ldr     r2, =4b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  stmdb r0!, {}: pc + 12 at base - 0x40
    mov     r0, r10
5:  .word   0xE8800000              @ stmia r0, {}
    moved                           @ expect 0x00000000  stmia r0, {}: no write-back
    ldr     r1, [r10]
    ldr     r2, =5b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  stmia r0, {}: pc + 12 at the base
    ldr     r1, =6f
    str     r1, [r10]
    mov     r0, r10
    mov     r1, #0
    .word   0xE8B00000              @ ldmia r0!, {}: jumps to 6f
    mov     r1, #0xBA
6:  result  r1                      @ expect 0x00000000  ldmia r0!, {}: loaded R15
    moved                           @ expect 0x00000040  ldmia r0!, {}: base + 0x40
    ldr     r1, =7f
    str     r1, [r10, #-0x40]
    mov     r0, r10
    mov     r1, #0
    .word   0xE9300000              @ ldmdb r0!, {}: R15 from base - 0x40
    mov     r1, #0xBA
7:  result  r1                      @ expect 0x00000000  ldmdb r0!, {}: loaded R15
    moved                           @ expect 0xFFFFFFC0  ldmdb r0!, {}: base - 0x40

@ ---- R15 in the list
    mov     r0, r10
    mov     r1, #0xE1
12: stmia   r0, {r1, pc}
    ldr     r1, [r10, #4]
    ldr     r2, =12b
    sub     r1, r1, r2
    result  r1                      @ expect 0x0000000C  stmia {r1, pc}: pc + 12
    ldr     r1, =13f
    str     r1, [r10, #4]
    mov     r1, #0x0E
    str     r1, [r10]
    mov     r0, r10
    ldmia   r0!, {r1, pc}           @ loads r1, then jumps to 13f
    mov     r1, #0xBA
13: result  r1                      @ expect 0x0000000E  ldmia r0!, {r1, pc}: r1 loaded, then the jump
    moved                           @ expect 0x00000008  ldmia r0!, {r1, pc}: base + 8

@ ---- FIQ mode has its own r8-r14 (r11 too, so no results are stored in it): with the S bit
@ the user registers are transferred
    mov     r8, #0x88               @ the user (System mode) r8
    mov     r0, r10
    msr     cpsr_c, #0xD1           @ FIQ mode
    mov     r8, #0xF8               @ FIQ's r8
    stmia   r0, {r8}^
    mov     r0, r0                  @ no banked register right after a user-bank transfer
    str     r8, [r0, #4]
    mov     r1, #0x77
    str     r1, [r0, #8]
    add     r2, r0, #8
    ldmia   r2, {r8}^
    mov     r0, r0
    mov     r3, r8
    msr     cpsr_c, #0xDF           @ System mode
    ldr     r1, [r10]
    result  r1                      @ expect 0x00000088  stmia {r8}^ in FIQ mode: the user r8
    ldr     r1, [r10, #4]
    result  r1                      @ expect 0x000000F8  str r8 in FIQ mode: FIQ's r8
    result  r3                      @ expect 0x000000F8  ldmia {r8}^ in FIQ mode: FIQ's r8 stays
    result  r8                      @ expect 0x00000077  ldmia {r8}^ in FIQ mode: loaded the user r8
    mov     r1, #0
    str     r1, [r10, #8]

@ ---- user-bank transfers and the exception return, from IRQ mode
    msr     cpsr_c, #0xD2           @ IRQ mode: its own r13 (0x03007FA0); the user r13 is 0x03007F00
    mov     r0, r10
    stmia   r0, {r13}^
    mov     r0, r0                  @ no banked register right after a user-bank transfer
    str     r13, [r0, #4]
    ldr     r1, [r10]
    result  r1                      @ expect 0x03007F00  stmia {r13}^: the user r13
    ldr     r1, [r10, #4]
    result  r1                      @ expect 0x03007FA0  str r13 in IRQ mode: the IRQ r13
    ldr     r1, =0x03007E00
    str     r1, [r10]
    ldmia   r0, {r13}^
    mov     r0, r0
    result  r13                     @ expect 0x03007FA0  ldmia {r13}^: the IRQ r13 stays
    msr     cpsr_c, #0xDF           @ System mode
    result  r13                     @ expect 0x03007E00  ldmia {r13}^: loaded the user r13
    ldr     r13, =0x03007F00
    msr     cpsr_c, #0xD2           @ IRQ mode again
    msr     cpsr_f, #0xF0000000
    mov     r1, #0x1F               @ the SPSR: System mode, flags clear, interrupts enabled
    msr     spsr_fsxc, r1
    ldr     r1, =8f
    str     r1, [r10]
    ldmia   r0, {pc}^               @ returns to 8f in System mode with the SPSR
8:  mrs     r1, cpsr
    result  r1                      @ expect 0x0000001F  ldmia {pc}^: CPSR from the SPSR

@ ---- THUMB
    mov     r7, r11
    ldr     r0, =thumb_block
    mov     lr, pc
    bx      r0
    mov     r11, r7
    results_done
    .pool

    .thumb
    .thumb_func
thumb_block:
    mov     r6, lr
    mov     r2, sp
    movs    r4, #0xC4
    movs    r5, #0xC5
    push    {r4, r5, lr}
    mov     r3, sp
    subs    r1, r2, r3
    tresult r1                      @ expect 0x0000000C  push {r4, r5, lr}: sp - 12
    ldr     r1, [r3]
    tresult r1                      @ expect 0x000000C4  push: r4 at the lowest address
    ldr     r1, [r3, #4]
    tresult r1                      @ expect 0x000000C5  push: r5 next
    pop     {r0, r1}
    tresult r0                      @ expect 0x000000C4  pop {r0, r1}: r0
    tresult r1                      @ expect 0x000000C5  pop {r0, r1}: r1
    ldr     r0, =9f + 1
    str     r0, [r3, #8]            @ replaces the pushed lr: pop {pc} goes to 9f
    pop     {pc}
9:  mov     r3, sp
    subs    r1, r2, r3
    tresult r1                      @ expect 0x00000000  pop {pc}: sp back where it was

    mov     r2, r10
    mov     r0, r10
    stmia   r0!, {r4, r5}
    subs    r1, r0, r2
    tresult r1                      @ expect 0x00000008  stmia r0!, {r4, r5}: base + 8
    ldr     r1, [r2, #4]
    tresult r1                      @ expect 0x000000C5  stmia r0!, {r4, r5}: r5 at base + 4
    subs    r0, #8
    ldmia   r0!, {r1, r3}
    tresult r3                      @ expect 0x000000C5  ldmia r0!, {r1, r3}: r3
    subs    r1, r0, r2
    tresult r1                      @ expect 0x00000008  ldmia r0!, {r1, r3}: base + 8
    mov     r1, r10
    .hword  0xC103                  @ stmia r1!, {r0, r1}: r1 not the lowest: the new base
    ldr     r1, [r2, #4]
    subs    r1, r1, r2
    tresult r1                      @ expect 0x00000008  stmia r1!, {r0, r1}: stores base + 8
    mov     r0, r10
    .hword  0xC003                  @ stmia r0!, {r0, r1}: r0 the lowest: the old base
    ldr     r1, [r2]
    subs    r1, r1, r2
    tresult r1                      @ expect 0x00000000  stmia r0!, {r0, r1}: stores the old base
    movs    r1, #0x11
    str     r1, [r2]
    mov     r0, r10
    .hword  0xC803                  @ ldmia r0!, {r0, r1}: r0 keeps the loaded word
    tresult r0                      @ expect 0x00000011  ldmia r0!, {r0, r1}: no write-back

    .align  2                       @ the empty list at 4k + 2, where R15 stores as pc + 6
    nop
    mov     r0, r10
    nop
10: .hword  0xC000                  @ stmia r0!, {}
    subs    r1, r0, r2
    tresult r1                      @ expect 0x00000040  stmia r0!, {}: base + 0x40
    ldr     r1, [r2]
    ldr     r3, =10b
    subs    r1, r1, r3
    tresult r1                      @ expect 0x00000006  stmia r0!, {} at 4k + 2: pc + 6
    ldr     r1, =11f + 1
    str     r1, [r2]
    mov     r0, r10
    movs    r1, #0
    .hword  0xC800                  @ ldmia r0!, {}: jumps to 11f, staying in THUMB
    movs    r1, #0xBA
11: tresult r1                      @ expect 0x00000000  ldmia r0!, {}: loaded R15
    subs    r1, r0, r2
    tresult r1                      @ expect 0x00000040  ldmia r0!, {}: base + 0x40
    bx      r6
    .pool
