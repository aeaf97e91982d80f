/* Guest functions of the form tests, written as the lowering emits them (see form_cases.h).
   FORM_PREFIX names the variant; VANTLE_PLAIN_RUNTIME_CALLS, when defined, turns the header's
   inline paths off. Built -O2, as generated units are. */
#include "runtime/generated_code.h"
#include "runtime/form_cases.h"

#define FORM_CAT2(a, b) a##b
#define FORM_CAT(a, b) FORM_CAT2(a, b)
#define FORM(name) FORM_CAT(FORM_PREFIX, name)

/* Fetch waits of code in the cartridge, read at run time. */
#define S16_ROM ((uint32_t)g_runtime_waits.s16[8])
#define N16_ROM ((uint32_t)g_runtime_waits.n16[8])

void FORM(tfunc_08001000)(void) {
    uint32_t cost;
    if (g_runtime_resume_pc != 0u) {
        const uint32_t resume = g_runtime_resume_pc;
        g_runtime_resume_pc = 0u;
        switch (resume) {
            case 0x08001002u: goto L_08001002;
            case 0x08001004u: goto L_08001004;
            case 0x08001006u: goto L_08001006;
            default: break;
        }
    }
    if (gba_mod_function_entry(0x08001000u, 1, &g_cpu)) return;
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08001000u);
    g_cpu.R[15] = 0x08001000u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    g_cpu.R[0] = 1u;
    arm_set_nzc_logic(g_cpu.R[0], cpsr_c());
    g_cpu.R[15] = 0x08001002u;
    runtime_tick(cost);
L_08001002:
    g_cpu.R[15] = 0x08001002u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 2u;
        arm_set_nzcv_add(a, 2u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x08001004u;
    runtime_tick(cost);
L_08001004:
    g_cpu.R[15] = 0x08001004u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 4u;
        arm_set_nzcv_add(a, 4u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x08001006u;
    runtime_tick(cost);
L_08001006:
    g_cpu.R[15] = 0x08001006u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 8u;
        arm_set_nzcv_add(a, 8u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x08001008u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08001008u;
    VANTLE_TAIL_DISPATCH(0x08001008u);
}

void FORM(tfunc_08002000)(void) {
    uint32_t cost;
    if (g_runtime_resume_pc != 0u) {
        const uint32_t resume = g_runtime_resume_pc;
        g_runtime_resume_pc = 0u;
        switch (resume) {
            case 0x08002002u: goto L_08002002;
            case 0x08002004u: goto L_08002004;
            default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08002000u);
    g_cpu.R[15] = 0x08002000u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    g_cpu.R[14] = 0x08002004u + (0u << 12);
    g_cpu.R[15] = 0x08002002u;
    runtime_tick(cost);
L_08002002:
    g_cpu.R[15] = 0x08002002u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 3u + S16_ROM + N16_ROM + S16_ROM;
    {
        const uint32_t target = (g_cpu.R[14] + (0x7Eu << 1)) & ~1u;
        g_cpu.R[14] = 0x08002004u | 1u;
        g_cpu.R[15] = target;
        runtime_call_push_return(0x08002004u);
        runtime_tick(cost);
        cost = 0u;
        runtime_dispatch(target);
        if (g_cpu.R[15] != 0x08002004u) {
            runtime_call_cancel_return(0x08002004u);
            return;
        }
    }
    g_cpu.R[15] = 0x08002004u;
    runtime_tick(cost);
L_08002004:
    g_cpu.R[15] = 0x08002004u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 1u;
        arm_set_nzcv_add(a, 1u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x08002006u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08002006u;
    VANTLE_TAIL_DISPATCH(0x08002006u);
}

void FORM(tfunc_08002100)(void) {
    uint32_t cost;
    if (g_runtime_resume_pc != 0u) {
        const uint32_t resume = g_runtime_resume_pc;
        g_runtime_resume_pc = 0u;
        switch (resume) {
            case 0x08002102u: goto L_08002102;
            default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08002100u);
    g_cpu.R[15] = 0x08002100u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[1];
        const uint32_t r = a + 1u;
        arm_set_nzcv_add(a, 1u, r);
        g_cpu.R[1] = r;
    }
    g_cpu.R[15] = 0x08002102u;
    runtime_tick(cost);
L_08002102:
    g_cpu.R[15] = 0x08002102u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    {
        const uint32_t t = g_cpu.R[14];
        g_cpu.R[15] = t & ~1u;
        g_cpu.cpsr = (g_cpu.cpsr & ~CPSR_T_BIT) | ((t & 1u) != 0u ? CPSR_T_BIT : 0u);
        runtime_tick(3u + S16_ROM + runtime_refill_cycles(t, t & 1u));
        if (runtime_call_should_return(g_cpu.R[15])) return;
        VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(t);
    }
}

void FORM(tfunc_08003000)(void) {
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08003000u);
    g_cpu.R[15] = 0x08003000u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    {
        const uint32_t t = g_cpu.R[2];
        g_cpu.R[15] = t & ~1u;
        g_cpu.cpsr = (g_cpu.cpsr & ~CPSR_T_BIT) | ((t & 1u) != 0u ? CPSR_T_BIT : 0u);
        runtime_tick(3u + S16_ROM + runtime_refill_cycles(t, t & 1u));
        VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(t);
    }
}

void FORM(tfunc_08004000)(void) {
    uint32_t cost;
    if (g_runtime_resume_pc != 0u) {
        const uint32_t resume = g_runtime_resume_pc;
        g_runtime_resume_pc = 0u;
        switch (resume) {
            case 0x08004002u: goto L_08004002;
            case 0x08004004u: goto L_08004004;
            default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08004000u);
L_08004000:
    g_cpu.R[15] = 0x08004000u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 1u;
        arm_set_nzcv_add(a, 1u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x08004002u;
    runtime_tick(cost);
L_08004002:
    g_cpu.R[15] = 0x08004002u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[3];
        const uint32_t r = a - 1u;
        arm_set_nzcv_sub(a, 1u, r);
        g_cpu.R[3] = r;
    }
    g_cpu.R[15] = 0x08004004u;
    runtime_tick(cost);
L_08004004:
    g_cpu.R[15] = 0x08004004u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    if (arm_cond_passes(1u)) {
        cost = 3u + S16_ROM + N16_ROM + S16_ROM;
        g_cpu.R[15] = 0x08004000u;
        if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08004004u, 0x08004000u, 0u, 0u);
        runtime_tick(cost);
        goto L_08004000;
    }
    g_cpu.R[15] = 0x08004006u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08004006u;
    VANTLE_TAIL_DISPATCH(0x08004006u);
}

void FORM(tfunc_08014650)(void) {
    uint32_t cost;
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08014650u);
    g_cpu.R[15] = 0x08014650u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t imm = runtime_thumb_alu_immediate(0x08014650u, 0xF0u);
        arm_set_nzcv_sub(a, imm, a - imm);
    }
    g_cpu.R[15] = 0x08014652u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08014652u;
    VANTLE_TAIL_DISPATCH(0x08014652u);
}

void FORM(ram_aot_0)(void) {
    const uint32_t base = g_runtime_native_ram_base;
    uint32_t cost;
    if (g_runtime_resume_pc != 0u) {
        const uint32_t resume = g_runtime_resume_pc;
        g_runtime_resume_pc = 0u;
        switch (resume) {
            case 0x03000002u: goto L_03000002;
            case 0x03000004u: goto L_03000004;
            case 0x03000006u: goto L_03000006;
            case 0x03000008u: goto L_03000008;
            case 0x0300000Au: goto L_0300000A;
            case 0x0300000Cu: goto L_0300000C;
            case 0x0300000Eu: goto L_0300000E;
            default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(base);
    if (!runtime_native_ram_instruction_matches(base + 0u, 0x3001u, 2u)) {
        g_cpu.R[15] = base + 0u;
        VANTLE_TAIL_DISPATCH(base + 0u);
    }
    g_cpu.R[15] = base + 0u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 1u;
        arm_set_nzcv_add(a, 1u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 2u;
    runtime_tick(cost);
L_03000002:
    if (!runtime_native_ram_instruction_matches(base + 2u, 0x3002u, 2u)) {
        g_cpu.R[15] = base + 2u;
        VANTLE_TAIL_DISPATCH(base + 2u);
    }
    g_cpu.R[15] = base + 2u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 2u;
        arm_set_nzcv_add(a, 2u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 4u;
    runtime_tick(cost);
L_03000004:
    if (!runtime_native_ram_instruction_matches(base + 4u, 0x3003u, 2u)) {
        g_cpu.R[15] = base + 4u;
        VANTLE_TAIL_DISPATCH(base + 4u);
    }
    g_cpu.R[15] = base + 4u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 3u;
        arm_set_nzcv_add(a, 3u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 6u;
    runtime_tick(cost);
L_03000006:
    if (!runtime_native_ram_instruction_matches(base + 6u, 0x3004u, 2u)) {
        g_cpu.R[15] = base + 6u;
        VANTLE_TAIL_DISPATCH(base + 6u);
    }
    g_cpu.R[15] = base + 6u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 4u;
        arm_set_nzcv_add(a, 4u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 8u;
    runtime_tick(cost);
L_03000008:
    if (!runtime_native_ram_instruction_matches(base + 8u, 0x3005u, 2u)) {
        g_cpu.R[15] = base + 8u;
        VANTLE_TAIL_DISPATCH(base + 8u);
    }
    g_cpu.R[15] = base + 8u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 5u;
        arm_set_nzcv_add(a, 5u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 10u;
    runtime_tick(cost);
L_0300000A:
    if (!runtime_native_ram_instruction_matches(base + 10u, 0x3006u, 2u)) {
        g_cpu.R[15] = base + 10u;
        VANTLE_TAIL_DISPATCH(base + 10u);
    }
    g_cpu.R[15] = base + 10u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 6u;
        arm_set_nzcv_add(a, 6u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 12u;
    runtime_tick(cost);
L_0300000C:
    if (!runtime_native_ram_instruction_matches(base + 12u, 0x3007u, 2u)) {
        g_cpu.R[15] = base + 12u;
        VANTLE_TAIL_DISPATCH(base + 12u);
    }
    g_cpu.R[15] = base + 12u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 7u;
        arm_set_nzcv_add(a, 7u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 14u;
    runtime_tick(cost);
L_0300000E:
    if (!runtime_native_ram_instruction_matches(base + 14u, 0x3008u, 2u)) {
        g_cpu.R[15] = base + 14u;
        VANTLE_TAIL_DISPATCH(base + 14u);
    }
    g_cpu.R[15] = base + 14u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 8u;
        arm_set_nzcv_add(a, 8u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 16u;
    runtime_tick(cost);
    g_cpu.R[15] = base + 16u;
    VANTLE_TAIL_DISPATCH(base + 16u);
}

void FORM(afunc_08004100)(void) {
    uint32_t cost;
    if (g_runtime_resume_pc != 0u) {
        const uint32_t resume = g_runtime_resume_pc;
        g_runtime_resume_pc = 0u;
        if (resume == 0x08004104u) goto L_08004104;
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08004100u);
    g_cpu.R[15] = 0x08004100u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s32[8];
    runtime_msr_cpsr(0x1Fu, 1u);
    g_cpu.R[15] = 0x08004104u;
    runtime_tick(cost);
L_08004104:
    g_cpu.R[15] = 0x08004104u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + (uint32_t)g_runtime_waits.s32[8];
    g_cpu.R[0] = g_cpu.R[0] + 1u;
    g_cpu.R[15] = 0x08004108u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08004108u;
    VANTLE_TAIL_DISPATCH(0x08004108u);
}

#define ROM_BRANCH_ARM (3u + (uint32_t)g_runtime_waits.s32[8] + (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8])

void FORM(afunc_08005000)(void) {
    g_cpu.R[15] = 0x08005000u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    if (--g_form_chain_left == 0u) return;
    g_cpu.R[15] = 0x08005100u;
    runtime_tick(ROM_BRANCH_ARM);
    VANTLE_TAIL_CALL(FORM(afunc_08005100));
}

void FORM(afunc_08005100)(void) {
    g_cpu.R[15] = 0x08005100u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    if (--g_form_chain_left == 0u) return;
    g_cpu.R[15] = 0x08005000u;
    runtime_tick(ROM_BRANCH_ARM);
    VANTLE_TAIL_DISPATCH(0x08005000u);
}

void FORM(landing)(void) { form_note_landing(); }

/* ---- single frames of the cycle charges ---- */

#define FRAME_START(pc)                 \
    g_cpu.R[15] = (pc);                 \
    if (runtime_should_yield()) return; \
    if (g_runtime_insn_trace) runtime_insn_fp()

void FORM(cyc_alu_rom)(void) {
    uint32_t cost;
    FRAME_START(0x08006000u);
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 1u;
        arm_set_nzcv_add(a, 1u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x08006002u;
    runtime_tick(cost);
}

/* Internal work RAM fetches have no waits: the charge is folded. */
void FORM(cyc_alu_iwram)(void) {
    uint32_t cost;
    FRAME_START(0x03006000u);
    cost = 1u;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 1u;
        arm_set_nzcv_add(a, 1u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x03006002u;
    runtime_tick(cost);
}

void FORM(cyc_b_rom)(void) {
    FRAME_START(0x08006010u);
    g_cpu.R[15] = 0x08006100u;
    runtime_tick(3u + S16_ROM + N16_ROM + S16_ROM);
}

void FORM(cyc_beq_rom)(void) {
    uint32_t cost;
    FRAME_START(0x08006012u);
    cost = 1u + S16_ROM;
    if (arm_cond_passes(0u)) {
        cost = 3u + S16_ROM + N16_ROM + S16_ROM;
        g_cpu.R[15] = 0x08006100u;
        runtime_tick(cost);
        return;
    }
    g_cpu.R[15] = 0x08006014u;
    runtime_tick(cost);
}

void FORM(cyc_bx_rom)(void) {
    FRAME_START(0x08006020u);
    {
        const uint32_t t = g_cpu.R[2];
        g_cpu.R[15] = t & ~1u;
        g_cpu.cpsr = (g_cpu.cpsr & ~CPSR_T_BIT) | ((t & 1u) != 0u ? CPSR_T_BIT : 0u);
        runtime_tick(3u + S16_ROM + runtime_refill_cycles(t, t & 1u));
    }
}

void FORM(cyc_ldr_rom)(void) {
    uint32_t cost;
    FRAME_START(0x08006030u);
    cost = 2u + N16_ROM;
    {
        const uint32_t address = g_cpu.R[1];
        const uint32_t mem = runtime_mem_cycles(address & ~3u, 4u, 0);
        cost += mem + (uint32_t)runtime_prefetch_adjust(mem + 1u, address, 0x08006030u, 1u);
        g_cpu.R[0] = bus_read_u32(address & ~3u);
    }
    g_cpu.R[15] = 0x08006032u;
    runtime_tick(cost);
}

/* THUMB muls r0,r1: r0 = r1 * r0, the multiplier being r0. */
void FORM(cyc_muls_iwram)(void) {
    uint32_t cost;
    FRAME_START(0x03006040u);
    cost = 1u;
    {
        const uint32_t multiplier = g_cpu.R[0];
        const uint32_t r = g_cpu.R[1] * multiplier;
        cost += runtime_mul_cycles(multiplier, 1, 0u);
        arm_set_nz(r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x03006042u;
    runtime_tick(cost);
}

void FORM(cyc_streq_rom)(void) {
    uint32_t cost;
    FRAME_START(0x08006050u);
    cost = 1u + (uint32_t)g_runtime_waits.s32[8];
    if (arm_cond_passes(0u)) {
        const uint32_t address = g_cpu.R[1];
        const uint32_t mem = runtime_mem_cycles(address & ~3u, 4u, 0);
        cost = 1u + (uint32_t)g_runtime_waits.n32[8] + mem +
               (uint32_t)runtime_prefetch_adjust(mem, address, 0x08006050u, 0u);
        if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08006050u, address & ~3u, g_cpu.R[0], 4u);
        bus_write_u32(address & ~3u, g_cpu.R[0]);
    }
    g_cpu.R[15] = 0x08006054u;
    runtime_tick(cost);
}

void FORM(cyc_swp_rom)(void) {
    uint32_t cost;
    FRAME_START(0x08006060u);
    cost = 2u + (uint32_t)g_runtime_waits.s32[8];
    {
        const uint32_t address = g_cpu.R[1];
        const uint32_t mem = runtime_mem_cycles(address & ~3u, 4u, 0);
        const uint32_t old = bus_read_u32(address & ~3u);
        cost += 2u * mem;
        cost += (uint32_t)runtime_prefetch_adjust(2u * mem + 1u, address, 0x08006060u | 2u, 0u);
        bus_write_u32(address & ~3u, g_cpu.R[0]);
        g_cpu.R[0] = old;
    }
    g_cpu.R[15] = 0x08006064u;
    runtime_tick(cost);
}

void FORM(cyc_alu_template)(void) {
    const uint32_t base = g_runtime_native_ram_base;
    uint32_t cost;
    FRAME_START(base);
    cost = 1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u];
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 1u;
        arm_set_nzcv_add(a, 1u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = base + 2u;
    runtime_tick(cost);
}
