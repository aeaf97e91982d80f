@ ARM encodings of the slice check's table (tests/multiplayer/slice_safe_test.cpp), one per line,
@ in the table's order; the test compares each line's text with its row.
    .syntax unified
    .arm
    .text
    .p2align 2
    str r0, [r1]
    ldr r0, [r1]
    str r0, [r1, #4]
    str r0, [r1], #4
    str r0, [r1, #-4]
    ldr r0, [pc, #244]
    ldr r0, [pc, #248]
    ldr r0, [r1, r2, lsl #4]
    ldr r0, [r1, r2, lsl #5]
    ldr r0, [r1, -r2, lsl #2]
    ldr r0, [r1, r2, lsr #1]
    str r0, [r1, r2]
    strh r0, [r1, #2]
    ldrh r0, [r1, r2]
    ldrsb r0, [r1]
    ldrsh r0, [r1, #-2]
    stmia r1, {r0}
    ldmia r1, {r0}
    push {r0}
    pop {r0, pc}
    swi 0
    swp r0, r1, [r2]
    swpb r0, r1, [r2]
    add r0, r1, #1
    add r0, r1, r2, lsl r3
    mul r0, r1, r2
    umull r0, r1, r2, r3
    mrs r0, cpsr
    msr cpsr_c, r0
    msr cpsr_f, #0xF0000000
    bx lr
    b .
    bl .
    mcr p15, 0, r0, c1, c0, 0
    cdp p1, 0, c0, c0, c0, 0
    .inst 0xF2800001
    .inst 0xF5910000
    .inst 0xE7F000F0
