@ Loops of plain ALU instructions closed by a branch back to their first instruction: short
@ ones, one long enough to cross many device events and host-service points, a register
@ shift whose carry feeds an add, conditional execution inside the body, a loop that ends on
@ a carry, two loops one region runs through, and a THUMB loop. Each result word's expected value follows its store.
    .syntax unified
    .include "results.inc"

    .text
    .arm
    .global main
main:
    results_begin

@ ---- a short count
    mov     r0, #200
    mov     r1, #0
1:  add     r1, r1, #3
    subs    r0, r0, #1
    bne     1b
    result  r1                      @ expect 0x00000258  200 x 3

@ ---- a long mix: 100,000 instructions, about two frames
    ldr     r0, =25000
    ldr     r1, =0x12345678
    mov     r2, #7
1:  add     r1, r1, r2
    eor     r2, r2, r1, ror #7
    subs    r0, r0, #1
    bne     1b
    result  r1                      @ expect 0x4543BEB7  long mix, first word
    result  r2                      @ expect 0xC68CF675  long mix, second word

@ ---- a register shift's carry into an add with carry (a shift by 0 keeps the carry)
    mov     r0, #50
    ldr     r3, =0x80000003
    mov     r4, #0
    mov     r5, #0
    cmp     r0, r0                  @ C = 1
1:  add     r4, r4, #1
    and     r6, r4, #31
    movs    r7, r3, lsl r6
    adc     r5, r5, r7
    subs    r0, r0, #1
    bne     1b
    result  r5                      @ expect 0x8017FFFB  shifted carries summed
    result  r4                      @ expect 0x00000032  iterations

@ ---- conditional execution in the body
    mov     r0, #50
    ldr     r1, =1000
    mov     r2, #37
    mov     r5, #11
1:  cmp     r1, r2
    subcs   r1, r1, r2
    addcc   r1, r1, r5, lsl #3
    subs    r0, r0, #1
    bne     1b
    result  r1                      @ expect 0x00000019  conditional subtract or add

@ ---- a loop that ends on a carry
    mov     r0, #0
    mov     r1, #1
1:  adds    r1, r1, r1
    add     r0, r0, #1
    bcc     1b
    result  r0                      @ expect 0x00000020  doublings until the carry
    result  r1                      @ expect 0x00000000  the carried-out value

@ ---- two loops with ALU instructions between them (one region runs through both)
    ldr     r0, =0x00ABCDEF
    mov     r1, #3
    mov     r2, #0
1:  cmp     r1, r0
    movcc   r1, r1, lsl #2
    addcc   r2, r2, #1
    bcc     1b
    eor     r3, r2, #0x55
    mov     r4, #0
2:  sub     r1, r1, r1, lsr #3
    add     r4, r4, #1
    cmp     r1, r0, lsr #2
    bhi     2b
    mov     r5, r1
    result  r5                      @ expect 0x0026AC11  the second loop's value
    result  r2                      @ expect 0x0000000B  the first loop's count
    result  r3                      @ expect 0x0000005E  the instruction between
    result  r4                      @ expect 0x0000000C  the second loop's count

@ ---- a THUMB loop
    mov     r7, r11
    adr     r0, thumb_loop + 1
    bx      r0
    .thumb
    .thumb_func
thumb_loop:
    ldr     r0, =300
    movs    r1, #0
    movs    r2, #5
1:  adds    r1, r1, r2
    lsrs    r3, r1, #3
    eors    r2, r3
    subs    r0, #1
    bne     1b
    tresult r1                      @ expect 0xA5B0D145  THUMB loop, first word
    tresult r2                      @ expect 0x0FEEE9C6  THUMB loop, second word
    mov     r11, r7
    ldr     r0, =arm_again
    bx      r0
    .ltorg
    .arm
    .align 2
arm_again:
    results_done
    .ltorg
