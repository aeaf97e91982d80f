@ THUMB encodings of the slice check's table (tests/multiplayer/slice_safe_test.cpp), one per
@ line, in the table's order; the test compares each line's text with its row.
    .syntax unified
    .thumb
    .text
    .p2align 2
    ldr r0, [pc, #8]
    ldr r0, [pc, #12]
    str r0, [r1, r2]
    ldr r0, [r1, r2]
    strb r0, [r1, r2]
    strh r0, [r1, r2]
    ldrsh r0, [r1, r2]
    str r0, [r1, #4]
    ldrb r0, [r1, #31]
    ldrh r0, [r1, #2]
    str r0, [sp, #4]
    push {r0, lr}
    pop {r0, pc}
    stmia r1!, {r0}
    ldmia r1!, {r0}
    svc 0
    add sp, #8
    add r0, pc, #4
    beq .
    b .
    lsls r0, r1, #2
    mov r8, r9
    bx lr
    .hword 0xF000
    .hword 0xF800
    .hword 0xDE00
    .hword 0xE800
    .hword 0xB100
