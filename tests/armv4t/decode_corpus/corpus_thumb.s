@ Decode corpus, THUMB state: every format and addressing form. Each line carries the record
@ the decoder must produce for it, as a field list (syntax in tests/armv4t/instr_expect.h);
@ fields not named are zero, cond is "always" unless named. The test decodes the assembled
@ halfwords at 0x08000000 onwards, so "." in a target is the instruction's own address. A long
@ branch with link gives two records, separated by "|". Encodings the assembler refuses are
@ written as .hword.
    .syntax unified
    .thumb
    .text
    .align  2

@ 1 shift by immediate
    movs    r0, r1                  @ op=mov set_flags rd=0 op2=r1
    lsls    r2, r3, #31             @ op=mov set_flags rd=2 op2=r3,lsl#31
    lsrs    r4, r5, #1              @ op=mov set_flags rd=4 op2=r5,lsr#1
    lsrs    r0, r1, #32             @ op=mov set_flags rd=0 op2=r1,lsr#0
    asrs    r6, r7, #32             @ op=mov set_flags rd=6 op2=r7,asr#0
    asrs    r0, r1, #5              @ op=mov set_flags rd=0 op2=r1,asr#5

@ 2 add/subtract
    adds    r0, r1, r2              @ op=add set_flags rd=0 rn=1 op2=r2
    subs    r3, r4, r5              @ op=sub set_flags rd=3 rn=4 op2=r5
    adds    r6, r7, #7              @ op=add set_flags rd=6 rn=7 op2=#7
    subs    r0, r1, #1              @ op=sub set_flags rd=0 rn=1 op2=#1

@ 3 move, compare, add, subtract immediate
    movs    r0, #255                @ op=mov set_flags rd=0 rn=0 op2=#0xff
    cmp     r1, #0                  @ op=cmp set_flags rd=1 rn=1 op2=#0
    adds    r2, #1                  @ op=add set_flags rd=2 rn=2 op2=#1
    subs    r7, #0x80               @ op=sub set_flags rd=7 rn=7 op2=#0x80

@ 4 ALU operations
    ands    r0, r1                  @ op=and set_flags rd=0 rn=0 op2=r1
    eors    r2, r3                  @ op=eor set_flags rd=2 rn=2 op2=r3
    lsls    r0, r1                  @ op=mov set_flags rd=0 rn=0 op2=r0,lsl,r1
    lsrs    r2, r3                  @ op=mov set_flags rd=2 rn=2 op2=r2,lsr,r3
    asrs    r4, r5                  @ op=mov set_flags rd=4 rn=4 op2=r4,asr,r5
    adcs    r6, r7                  @ op=adc set_flags rd=6 rn=6 op2=r7
    sbcs    r0, r1                  @ op=sbc set_flags rd=0 rn=0 op2=r1
    rors    r2, r3                  @ op=mov set_flags rd=2 rn=2 op2=r2,ror,r3
    tst     r4, r5                  @ op=tst set_flags rd=4 rn=4 op2=r5
    negs    r0, r1                  @ op=rsb set_flags rd=0 rn=1 op2=#0
    cmp     r2, r3                  @ op=cmp set_flags rd=2 rn=2 op2=r3
    cmn     r4, r5                  @ op=cmn set_flags rd=4 rn=4 op2=r5
    orrs    r6, r7                  @ op=orr set_flags rd=6 rn=6 op2=r7
    muls    r0, r1, r0              @ op=mul set_flags rd=0 rn=0 rm=0 rs=1
    bics    r2, r3                  @ op=bic set_flags rd=2 rn=2 op2=r3
    mvns    r4, r5                  @ op=mvn set_flags rd=4 rn=4 op2=r5

@ 5 high-register operations and branch exchange
    add     r8, r0                  @ op=add rd=8 rn=8 op2=r0
    add     r0, r9                  @ op=add rd=0 rn=0 op2=r9
    add     pc, r1                  @ op=add rd=15 rn=15 op2=r1 writes_pc indirect pc_from_data
    cmp     r8, r9                  @ op=cmp set_flags rn=8 op2=r9
    cmp     r0, r12                 @ op=cmp set_flags rn=0 op2=r12
    .hword  0x4587                  @ op=cmp set_flags rn=15 op2=r0
    mov     r8, r0                  @ op=mov rd=8 rn=8 op2=r0
    mov     r14, r13                @ op=mov rd=14 rn=14 op2=r13
    mov     pc, lr                  @ op=mov rd=15 rn=15 op2=r14 writes_pc indirect pc_from_data
    .hword  0x4608                  @ op=mov rd=0 rn=0 op2=r1
    bx      lr                      @ op=bx rm=14 exchange writes_pc indirect is_return
    bx      r3                      @ op=bx rm=3 exchange writes_pc indirect
    bx      pc                      @ op=bx rm=15 exchange writes_pc indirect
    .hword  0x47F0                  @ op=bx rm=14 exchange writes_pc indirect is_return

@ 6 PC-relative load
    ldr     r0, [pc, #0]            @ op=ldr rd=0 mem_base=15 pre_index up
    ldr     r7, [pc, #1020]         @ op=ldr rd=7 mem_base=15 pre_index up offset_imm=1020

@ 7 load and store with register offset
    str     r0, [r1, r2]            @ op=str rd=0 mem_base=1 pre_index up offset=r2
    strb    r3, [r4, r5]            @ op=strb rd=3 mem_base=4 pre_index up byte_access offset=r5
    ldr     r6, [r7, r0]            @ op=ldr rd=6 mem_base=7 pre_index up offset=r0
    ldrb    r0, [r1, r2]            @ op=ldrb rd=0 mem_base=1 pre_index up byte_access offset=r2

@ 8 sign-extended and halfword, register offset
    strh    r0, [r1, r2]            @ op=strh rd=0 mem_base=1 pre_index up offset=r2
    ldrh    r3, [r4, r5]            @ op=ldrh rd=3 mem_base=4 pre_index up offset=r5
    ldrsb   r6, [r7, r0]            @ op=ldrsb rd=6 mem_base=7 pre_index up offset=r0
    ldrsh   r1, [r2, r3]            @ op=ldrsh rd=1 mem_base=2 pre_index up offset=r3

@ 9 load and store with immediate offset
    str     r0, [r1, #124]          @ op=str rd=0 mem_base=1 pre_index up offset_imm=124
    ldr     r2, [r3]                @ op=ldr rd=2 mem_base=3 pre_index up
    strb    r4, [r5, #31]           @ op=strb rd=4 mem_base=5 pre_index up offset_imm=31
    ldrb    r0, [r1, #1]            @ op=ldrb rd=0 mem_base=1 pre_index up offset_imm=1

@ 10 halfword with immediate offset
    strh    r0, [r1, #62]           @ op=strh rd=0 mem_base=1 pre_index up offset_imm=62
    ldrh    r2, [r3, #2]            @ op=ldrh rd=2 mem_base=3 pre_index up offset_imm=2

@ 11 SP-relative load and store
    str     r0, [sp, #1020]         @ op=str rd=0 mem_base=13 pre_index up offset_imm=1020
    ldr     r7, [sp, #4]            @ op=ldr rd=7 mem_base=13 pre_index up offset_imm=4

@ 12 load address
    add     r0, pc, #1020           @ op=add rd=0 rn=15 op2=#0x3fc
    add     r1, sp, #4              @ op=add rd=1 rn=13 op2=#4

@ 13 adjust the stack pointer
    add     sp, #508                @ op=add rd=13 rn=13 op2=#0x1fc
    sub     sp, #4                  @ op=sub rd=13 rn=13 op2=#4

@ 14 push and pop
    push    {r0}                    @ op=stm block_base=13 block_pre block_writeback reg_list={r0}
    push    {r4-r7, lr}             @ op=stm block_base=13 block_pre block_writeback reg_list={r4-r7,r14}
    pop     {r0-r3}                 @ op=ldm block_base=13 block_up block_writeback block_load reg_list={r0-r3}
    pop     {r4, pc}                @ op=ldm block_base=13 block_up block_writeback block_load reg_list={r4,r15} writes_pc is_return indirect pc_from_data
    .hword  0xB500                  @ op=stm block_base=13 block_pre block_writeback reg_list={r14}
    .hword  0xBC00                  @ op=ldm block_base=13 block_up block_writeback block_load writes_pc is_return indirect pc_from_data
    .hword  0xB400                  @ op=stm block_base=13 block_pre block_writeback

@ 15 multiple load and store
    stmia   r0!, {r1, r2}           @ op=stm block_up block_writeback reg_list={r1,r2}
    ldmia   r7!, {r0-r6}            @ op=ldm block_base=7 block_up block_writeback block_load reg_list={r0-r6}
    ldmia   r0, {r0, r1}            @ op=ldm block_up block_writeback block_load reg_list={r0,r1}
    .hword  0xC800                  @ op=ldm block_up block_writeback block_load writes_pc is_return indirect pc_from_data
    .hword  0xC100                  @ op=stm block_base=1 block_up block_writeback

@ 16 conditional branch
    beq     .+4                     @ op=b cond=eq target=.+4 writes_pc
    bne     .                       @ op=b cond=ne target=. writes_pc
    bcs     .+258                   @ op=b cond=cs target=.+258 writes_pc
    bcc     .-252                   @ op=b cond=cc target=.-252 writes_pc
    bmi     .+6                     @ op=b cond=mi target=.+6 writes_pc
    bpl     .+8                     @ op=b cond=pl target=.+8 writes_pc
    bvs     .+10                    @ op=b cond=vs target=.+10 writes_pc
    bvc     .+12                    @ op=b cond=vc target=.+12 writes_pc
    bhi     .+14                    @ op=b cond=hi target=.+14 writes_pc
    bls     .+16                    @ op=b cond=ls target=.+16 writes_pc
    bge     .+18                    @ op=b cond=ge target=.+18 writes_pc
    blt     .+20                    @ op=b cond=lt target=.+20 writes_pc
    bgt     .+22                    @ op=b cond=gt target=.+22 writes_pc
    ble     .+24                    @ op=b cond=le target=.+24 writes_pc
    .hword  0xDEFE                  @ op=b target=. writes_pc

@ 17 software interrupt
    svc     5                       @ op=swi aux_imm=5
    svc     0xFF                    @ op=swi aux_imm=0xff

@ 18 unconditional branch
    b       .                       @ op=b target=. writes_pc
    b       .+2050                  @ op=b target=.+2050 writes_pc
    b       .-2044                  @ op=b target=.-2044 writes_pc

@ 19 long branch with link: two halves
    bl      .+4                     @ op=bl.hi target=.+4 link writes_pc is_call | op=bl.lo link writes_pc is_call
    bl      .+0x1234                @ op=bl.hi target=.+0x1004 link writes_pc is_call | op=bl.lo aux_imm=0x230 link writes_pc is_call
    bl      .-0x1000                @ op=bl.hi target=.-0x1ffc link writes_pc is_call | op=bl.lo aux_imm=0xffc link writes_pc is_call

@ Undefined: the miscellaneous space outside push, pop and SP adjustment, and the
@ long-branch exchange suffix
    .hword  0xB100                  @ undefined
    .hword  0xB3FF                  @ undefined
    .hword  0xB6AA                  @ undefined
    .hword  0xBB55                  @ undefined
    .hword  0xBE00                  @ undefined
    .hword  0xBFFF                  @ undefined
    .hword  0xE800                  @ undefined
    .hword  0xEFFF                  @ undefined
