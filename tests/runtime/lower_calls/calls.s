@ Control-flow snippets of the lowering's differential harness. Each snippet has its functions
@ in slots of 0x80 bytes from a 0x400-byte boundary; its first slot is the entry, called with
@ LR holding the harness's stop address. The test names the slots and their instruction sets.
        .syntax unified
        .text

@ ---- 0: a counted loop (ARM) ----
        .org 0x000
        .arm
        mov     r0, #0
        mov     r1, #5
1:      add     r0, r0, #3
        subs    r1, r1, #1
        bne     1b
        bx      lr

@ ---- 1: a named call returning by bx lr (ARM) ----
        .org 0x400
        .arm
        push    {r4, lr}
        mov     r0, #1
        bl      s1_callee
        add     r0, r0, #1
        pop     {r4, lr}
        bx      lr
        .org 0x480
s1_callee:
        add     r0, r0, #100
        bx      lr

@ ---- 2: returns by pop {r4, pc} and mov pc, lr (ARM) ----
        .org 0x800
        .arm
        push    {r4, lr}
        bl      s2_leaf
        bl      s2_framed
        pop     {r4, pc}
        .org 0x880
s2_leaf:
        mov     r0, #7
        mov     pc, lr
        .org 0x900
s2_framed:
        push    {r4, lr}
        add     r0, r0, #1
        pop     {r4, pc}

@ ---- 3: bl to the next instruction, which reads the program counter (ARM) ----
        .org 0xC00
        .arm
        mov     r3, lr
        bl      1f
1:      mov     r0, lr
        bx      r3

@ ---- 4: a THUMB bl pair ----
        .org 0x1000
        .thumb
        push    {lr}
        bl      s4_callee
        pop     {r1}
        bx      r1
        .org 0x1080
s4_callee:
        adds    r0, r0, #1
        bx      lr

@ ---- 5: a return that skips a frame (ARM) ----
        .org 0x1400
        .arm
        push    {lr}
        bl      s5_outer
        pop     {pc}
        .org 0x1480
s5_outer:
        push    {lr}
        bl      s5_inner
        mov     r0, #99
        pop     {pc}
        .org 0x1500
s5_inner:
        pop     {lr}
        mov     r0, #5
        bx      lr

@ ---- 6: bx into ARM and back (THUMB entry) ----
        .org 0x1800
        .thumb
        push    {lr}
        ldr     r1, 1f
        bl      s6_call_r1
        pop     {r1}
        bx      r1
        .align  2
1:      .word   0x08001900
        .org 0x1880
s6_call_r1:
        bx      r1
        .org 0x1900
        .arm
        add     r0, r0, #1
        bx      lr

@ ---- 7: a THUMB jump table ----
        .org 0x1C00
        .thumb
        push    {lr}
        movs    r0, #2
        lsls    r0, r0, #2
        ldr     r1, 2f
        ldr     r0, [r1, r0]
        mov     pc, r0
        movs    r2, #10
        pop     {pc}
        movs    r2, #11
        pop     {pc}
        movs    r2, #12
        pop     {pc}
        .align  2
2:      .word   0x08001C28
        .org 0x1C28
        .word   0x08001C0C, 0x08001C10, 0x08001C14
