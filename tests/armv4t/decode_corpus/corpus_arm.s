@ Decode corpus, ARM state: every instruction class and addressing form. Each line carries the
@ record the decoder must produce for it, as a field list (syntax in tests/armv4t/instr_expect.h);
@ fields not named are zero, cond is "always" unless named. The test decodes the assembled words
@ at 0x08000000 onwards, so "." in a target is the instruction's own address. Encodings the
@ assembler refuses are written as .word.
    .syntax unified
    .arm
    .text

@ Data processing: the sixteen operations
    and     r0, r1, r2              @ op=and rd=0 rn=1 op2=r2
    eors    r3, r4, r5              @ op=eor set_flags rd=3 rn=4 op2=r5
    sub     r6, r7, #1              @ op=sub rd=6 rn=7 op2=#1
    rsb     r0, r1, #0              @ op=rsb rd=0 rn=1 op2=#0
    add     r0, r1, r2              @ op=add rd=0 rn=1 op2=r2
    adc     r8, r9, r10             @ op=adc rd=8 rn=9 op2=r10
    sbcs    r11, r12, r13           @ op=sbc set_flags rd=11 rn=12 op2=r13
    rsc     r0, r1, r2              @ op=rsc rd=0 rn=1 op2=r2
    tst     r0, #0x80000000         @ op=tst set_flags rn=0 op2=#0x80000000 op2.imm_carry=1
    teq     r1, r2, lsl #3          @ op=teq set_flags rn=1 op2=r2,lsl#3
    cmp     r2, r3, lsr #32         @ op=cmp set_flags rn=2 op2=r3,lsr#0
    cmn     r3, r4, asr #32         @ op=cmn set_flags rn=3 op2=r4,asr#0
    orr     r4, r5, r6, ror #7      @ op=orr rd=4 rn=5 op2=r6,ror#7
    mov     r0, r1, rrx             @ op=mov rd=0 op2=r1,rrx
    bic     r5, r6, #0xFF00         @ op=bic rd=5 rn=6 op2=#0xff00 op2.imm_carry=0
    mvns    r7, r8, lsl r9          @ op=mvn set_flags rd=7 op2=r8,lsl,r9

@ Data processing: shifter operands
    mov     r0, r1, lsl #0          @ op=mov rd=0 op2=r1
    mov     r0, r1, lsl #31         @ op=mov rd=0 op2=r1,lsl#31
    mov     r0, r1, lsr #1          @ op=mov rd=0 op2=r1,lsr#1
    mov     r0, r1, asr #31         @ op=mov rd=0 op2=r1,asr#31
    mov     r0, r1, ror #1          @ op=mov rd=0 op2=r1,ror#1
    add     r0, r1, r2, lsr r3      @ op=add rd=0 rn=1 op2=r2,lsr,r3
    sub     r0, r1, r2, asr r3      @ op=sub rd=0 rn=1 op2=r2,asr,r3
    rsb     r0, r1, r2, ror r14     @ op=rsb rd=0 rn=1 op2=r2,ror,r14
    mov     r0, #0xFF               @ op=mov rd=0 op2=#0xff
    movs    r0, #0x3FC              @ op=mov set_flags rd=0 op2=#0x3fc op2.imm_carry=0
    mvn     r0, #0xF000000F         @ op=mvn rd=0 op2=#0xf000000f op2.imm_carry=1

@ Data processing: conditions
    moveq   r0, r0                  @ op=mov cond=eq op2=r0
    movne   r0, r0                  @ op=mov cond=ne op2=r0
    movcs   r0, r0                  @ op=mov cond=cs op2=r0
    movcc   r0, r0                  @ op=mov cond=cc op2=r0
    movmi   r0, r0                  @ op=mov cond=mi op2=r0
    movpl   r0, r0                  @ op=mov cond=pl op2=r0
    movvs   r0, r0                  @ op=mov cond=vs op2=r0
    movvc   r0, r0                  @ op=mov cond=vc op2=r0
    movhi   r0, r0                  @ op=mov cond=hi op2=r0
    movls   r0, r0                  @ op=mov cond=ls op2=r0
    movge   r0, r0                  @ op=mov cond=ge op2=r0
    movlt   r0, r0                  @ op=mov cond=lt op2=r0
    movgt   r0, r0                  @ op=mov cond=gt op2=r0
    movle   r0, r0                  @ op=mov cond=le op2=r0
    addseq  r0, r1, r2              @ op=add cond=eq set_flags rd=0 rn=1 op2=r2

@ Data processing: R15 as destination and operand
    movs    pc, lr                  @ op=mov set_flags rd=15 op2=r14 writes_pc indirect pc_from_data
    add     pc, pc, r0, lsl #2      @ op=add rd=15 rn=15 op2=r0,lsl#2 writes_pc indirect pc_from_data
    add     r0, pc, #8              @ op=add rd=0 rn=15 op2=#8
    .word   0xE350F000              @ op=cmp set_flags rd=15 op2=#0

@ Status register transfer
    mrs     r0, cpsr                @ op=mrs rd=0
    mrs     r1, spsr                @ op=mrs rd=1 use_spsr
    msr     cpsr_fc, r0             @ op=msr psr_mask=9 op2=r0
    msr     spsr_fsxc, r2           @ op=msr use_spsr psr_mask=15 op2=r2
    msr     cpsr_f, #0xF0000000     @ op=msr psr_mask=8 op2=#0xf0000000 op2.imm_carry=1
    msr     spsr_c, #0x1F           @ op=msr use_spsr psr_mask=1 op2=#0x1f
    .word   0xE3000000              @ op=mrs

@ Multiplies
    mul     r0, r1, r2              @ op=mul rd=0 rm=1 rs=2
    muls    r3, r4, r5              @ op=mul set_flags rd=3 rm=4 rs=5
    mla     r0, r1, r2, r3          @ op=mla rd=0 rm=1 rs=2 rn=3
    mlasne  r4, r5, r6, r7          @ op=mla cond=ne set_flags rd=4 rm=5 rs=6 rn=7
    umull   r0, r1, r2, r3          @ op=umull rn=0 rd=1 rm=2 rs=3
    umlal   r4, r5, r6, r7          @ op=umlal rn=4 rd=5 rm=6 rs=7
    smull   r8, r9, r10, r11        @ op=smull rn=8 rd=9 rm=10 rs=11
    smlals  r0, r12, r14, r1        @ op=smlal set_flags rn=0 rd=12 rm=14 rs=1

@ Swap
    swp     r0, r1, [r2]            @ op=swp rd=0 rm=1 rn=2
    swpb    r3, r4, [r5]            @ op=swpb rd=3 rm=4 rn=5

@ Branches
    b       .+8                     @ op=b target=.+8 writes_pc
    b       .                       @ op=b target=. writes_pc
    bl      .-0x100                 @ op=bl target=.-0x100 link is_call writes_pc
    blne    .+0x1000                @ op=bl cond=ne target=.+0x1000 link is_call writes_pc
    bx      lr                      @ op=bx rm=14 exchange writes_pc indirect is_return
    bxeq    r3                      @ op=bx cond=eq rm=3 exchange writes_pc indirect
    .word   0xFA000000              @ op=b cond=nv target=.+8 writes_pc

@ Word and byte transfers: immediate offsets
    ldr     r0, [r1]                @ op=ldr rd=0 mem_base=1 pre_index up
    ldr     r0, [r1, #4]            @ op=ldr rd=0 mem_base=1 pre_index up offset_imm=4
    ldr     r0, [r1, #-4]!          @ op=ldr rd=0 mem_base=1 pre_index writeback offset_imm=4
    ldr     r0, [r1], #4            @ op=ldr rd=0 mem_base=1 up writeback offset_imm=4
    str     r2, [r3, #0xFFF]        @ op=str rd=2 mem_base=3 pre_index up offset_imm=0xfff
    ldrb    r4, [r5, #-1]           @ op=ldrb rd=4 mem_base=5 pre_index byte_access offset_imm=1
    strb    r6, [r7], #-2           @ op=strb rd=6 mem_base=7 writeback byte_access offset_imm=2
    ldrt    r0, [r1], #4            @ op=ldr rd=0 mem_base=1 up writeback offset_imm=4
    ldr     r0, [pc, #8]            @ op=ldr rd=0 mem_base=15 pre_index up offset_imm=8
    ldr     pc, [sp], #4            @ op=ldr rd=15 mem_base=13 up writeback offset_imm=4 writes_pc indirect pc_from_data

@ Word and byte transfers: register offsets
    ldr     r0, [r1, r2]            @ op=ldr rd=0 mem_base=1 pre_index up offset=r2
    ldr     r0, [r1, -r2, lsl #3]!  @ op=ldr rd=0 mem_base=1 pre_index writeback offset=r2,lsl#3
    str     r0, [r1], r2, lsr #32   @ op=str rd=0 mem_base=1 up writeback offset=r2,lsr#0
    ldrb    r0, [r1, r2, asr #5]    @ op=ldrb rd=0 mem_base=1 pre_index up byte_access offset=r2,asr#5
    strb    r0, [r1, -r2, ror #31]  @ op=strb rd=0 mem_base=1 pre_index byte_access offset=r2,ror#31
    ldr     r0, [r1, r2, rrx]       @ op=ldr rd=0 mem_base=1 pre_index up offset=r2,rrx
    strbt   r0, [r1], -r2           @ op=strb rd=0 mem_base=1 writeback byte_access offset=r2

@ Halfword and signed transfers
    ldrh    r0, [r1]                @ op=ldrh rd=0 mem_base=1 pre_index up
    ldrh    r0, [r1, #0xFE]         @ op=ldrh rd=0 mem_base=1 pre_index up offset_imm=0xfe
    strh    r2, [r3, #-0x12]!       @ op=strh rd=2 mem_base=3 pre_index writeback offset_imm=0x12
    ldrsb   r4, [r5], #1            @ op=ldrsb rd=4 mem_base=5 up writeback offset_imm=1
    ldrsh   r6, [r7, r8]            @ op=ldrsh rd=6 mem_base=7 pre_index up offset=r8
    ldrh    r0, [r1, -r2]!          @ op=ldrh rd=0 mem_base=1 pre_index writeback offset=r2
    strh    r0, [r1], r2            @ op=strh rd=0 mem_base=1 up writeback offset=r2
    ldrsb   r9, [pc, #-8]           @ op=ldrsb rd=9 mem_base=15 pre_index offset_imm=8
    .word   0xE10000B0              @ op=strh pre_index offset=r0
    .word   0xE1D0F0B0              @ op=ldrh rd=15 pre_index up writes_pc indirect pc_from_data

@ Block transfers
    ldmia   r0, {r1, r2}            @ op=ldm block_up block_load reg_list={r1,r2}
    ldmib   r0!, {r1-r3}            @ op=ldm block_pre block_up block_writeback block_load reg_list={r1-r3}
    ldmda   r0, {r4}                @ op=ldm block_load reg_list={r4}
    ldmdb   r1!, {r2, r3}           @ op=ldm block_base=1 block_pre block_writeback block_load reg_list={r2,r3}
    stmia   r0!, {r1, r2}           @ op=stm block_up block_writeback reg_list={r1,r2}
    stmdb   sp!, {r4, lr}           @ op=stm block_base=13 block_pre block_writeback reg_list={r4,r14}
    stmib   r2, {r0-r15}            @ op=stm block_base=2 block_pre block_up reg_list={r0-r15}
    stmda   r3, {r0}                @ op=stm block_base=3 reg_list={r0}
    ldmia   sp!, {r4, pc}           @ op=ldm block_base=13 block_up block_writeback block_load reg_list={r4,r15} writes_pc is_return indirect pc_from_data
    ldmfd   sp!, {r0-r3, pc}^       @ op=ldm block_base=13 block_up block_user block_writeback block_load reg_list={r0-r3,r15} writes_pc is_return indirect pc_from_data
    ldmia   r1, {r8-r14}^           @ op=ldm block_base=1 block_up block_user block_load reg_list={r8-r14}
    stmia   r0, {r8-r14}^           @ op=stm block_up block_user reg_list={r8-r14}
    push    {r0, lr}                @ op=stm block_base=13 block_pre block_writeback reg_list={r0,r14}
    pop     {r0, pc}                @ op=ldm block_base=13 block_up block_writeback block_load reg_list={r0,r15} writes_pc is_return indirect pc_from_data
    .word   0xE8900000              @ op=ldm block_up block_load writes_pc is_return indirect pc_from_data
    .word   0xE8800000              @ op=stm block_up

@ Software interrupt
    svc     0x123456                @ op=swi aux_imm=0x123456
    svcne   0                       @ op=swi cond=ne
    .word   0xFF000000              @ op=swi cond=nv

@ Undefined: the register-offset transfer space with bit 4 set, multiply space that is
@ neither multiply nor swap, signed stores, and the coprocessor space
    .word   0xE7F000F0              @ undefined
    .word   0x66000010              @ undefined cond=vs
    .word   0xE1A00090              @ undefined
    .word   0xE1300090              @ undefined
    .word   0xE00000D0              @ undefined
    .word   0xE00000F0              @ undefined
    cdp     p1, 2, c3, c4, c5, 6    @ undefined
    mcr     p15, 0, r0, c1, c0, 0   @ undefined
    mrceq   p14, 1, r2, c3, c4, 5   @ undefined cond=eq
    ldc     p1, c2, [r3]            @ undefined
    stcne   p2, c3, [r4, #-8]!      @ undefined cond=ne
