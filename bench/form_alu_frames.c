/* A THUMB ALU loop in the generated form for the frame benchmark, built twice: with the
   generated-code header's inline paths (BENCH_PREFIX bench_inline_) and with plain runtime
   calls (bench_plain_, VANTLE_PLAIN_RUNTIME_CALLS).
     0x08007000 adds r0,#1 / eors r1,r0 / lsls r2,r0,#1 / adds r1,r1,r2 / subs r3,#1 / bne 0x08007000 */
#include "runtime/generated_code.h"

#define BENCH_CAT2(a, b) a##b
#define BENCH_CAT(a, b) BENCH_CAT2(a, b)
#define BENCH(name) BENCH_CAT(BENCH_PREFIX, name)

#define S16_ROM ((uint32_t)g_runtime_waits.s16[8])
#define N16_ROM ((uint32_t)g_runtime_waits.n16[8])

void BENCH(alu_loop)(void);

void BENCH(alu_loop)(void) {
    uint32_t cost;
L_08007000:
    g_cpu.R[15] = 0x08007000u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[0];
        const uint32_t r = a + 1u;
        arm_set_nzcv_add(a, 1u, r);
        g_cpu.R[0] = r;
    }
    g_cpu.R[15] = 0x08007002u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08007002u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t r = g_cpu.R[1] ^ g_cpu.R[0];
        arm_set_nzc_logic(r, cpsr_c());
        g_cpu.R[1] = r;
    }
    g_cpu.R[15] = 0x08007004u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08007004u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t v = g_cpu.R[0];
        const uint32_t r = v << 1;
        arm_set_nzc_logic(r, v >> 31);
        g_cpu.R[2] = r;
    }
    g_cpu.R[15] = 0x08007006u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08007006u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[1];
        const uint32_t b = g_cpu.R[2];
        const uint32_t r = a + b;
        arm_set_nzcv_add(a, b, r);
        g_cpu.R[1] = r;
    }
    g_cpu.R[15] = 0x08007008u;
    runtime_tick(cost);
    g_cpu.R[15] = 0x08007008u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    {
        const uint32_t a = g_cpu.R[3];
        const uint32_t r = a - 1u;
        arm_set_nzcv_sub(a, 1u, r);
        g_cpu.R[3] = r;
    }
    g_cpu.R[15] = 0x0800700Au;
    runtime_tick(cost);
    g_cpu.R[15] = 0x0800700Au;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    cost = 1u + S16_ROM;
    if (arm_cond_passes(1u)) {
        cost = 3u + S16_ROM + N16_ROM + S16_ROM;
        g_cpu.R[15] = 0x08007000u;
        if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x0800700Au, 0x08007000u, 0u, 0u);
        runtime_tick(cost);
        goto L_08007000;
    }
    g_cpu.R[15] = 0x0800700Cu;
    runtime_tick(cost);
}
