/* Uses every name of the generated-code header, in the shapes generated code uses them. Built
   by tcc, gcc as C11 and g++ as C++20 (check_generated_code_header.cmake), with the inline paths
   and with plain calls. */
#include <stddef.h>

#include "runtime/generated_code.h"

#ifdef __cplusplus
#define CHECK_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define CHECK_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

CHECK_STATIC_ASSERT(offsetof(RuntimeWaitTable, n16) == offsetof(RuntimeWaitTable, N16), "n16 is N16");
CHECK_STATIC_ASSERT(offsetof(RuntimeWaitTable, s16) == offsetof(RuntimeWaitTable, S16), "s16 is S16");
CHECK_STATIC_ASSERT(offsetof(RuntimeWaitTable, n32) == offsetof(RuntimeWaitTable, N32), "n32 is N32");
CHECK_STATIC_ASSERT(offsetof(RuntimeWaitTable, s32) == offsetof(RuntimeWaitTable, S32), "s32 is S32");
CHECK_STATIC_ASSERT(sizeof(RuntimeWaitTable) == 76, "RuntimeWaitTable is 64 wait bytes, two words and the buffer word");
CHECK_STATIC_ASSERT(CPSR_N_BIT == 0x80000000u && CPSR_Z_BIT == 0x40000000u && CPSR_T_BIT == 0x20u, "CPSR bits");
CHECK_STATIC_ASSERT(RUNTIME_TRACE_MEM_WRITE == 4u && RUNTIME_TRACE_BRANCH == 5u, "trace kinds");

void check_callee(void);
void check_frames(void);

void check_callee(void) {}

void check_frames(void) {
    const uint32_t base = g_runtime_native_ram_base;
    uint32_t cost = 1u + (uint32_t)g_runtime_waits.s16[8] + (uint32_t)g_runtime_waits.n16[(base >> 24) & 15u];
    uint32_t value;
    g_cpu.R[15] = 0x08000000u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    value = runtime_thumb_alu_immediate(0x08000000u, 0xF0u);
    arm_set_nz(value);
    arm_set_nzc_logic(value, cpsr_c());
    arm_set_nzcv_add(value, 1u, value + 1u);
    arm_set_nzcv_adc(value, 1u, cpsr_c(), value + 1u + cpsr_c());
    arm_set_nzcv_sub(value, 1u, value - 1u);
    arm_set_nzcv_sbc(value, 1u, cpsr_c(), value - 1u - (cpsr_c() ^ 1u));
    cost += cpsr_n() + cpsr_z() + cpsr_v() + (uint32_t)g_runtime_waits.N32[8] + g_runtime_waits.s32[3] +
            g_runtime_waits.n32[2];
    cost += runtime_refill_cycles(value, value & 1u);
    cost += (uint32_t)runtime_prefetch_adjust(2u, 0x03000000u, 0x08000000u, 1u);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000000u, 0x03000000u, value, 4u);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000000u, 0x08000004u, 0u, 0u);
    if (g_cpu.cpsr & CPSR_N_BIT) cost += 1u;
    if (g_cpu.cpsr & CPSR_Z_BIT) cost += 1u;
    g_cpu.R[15] = 0x08000002u;
    runtime_tick(cost);
    switch (value & 3u) {
        case 0u: VANTLE_TAIL_DISPATCH(value);
        case 1u: VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(value);
        case 2u: VANTLE_TAIL_SWI(value & 0xFFu);
        default: break;
    }
    if (arm_cond_passes(value & 15u)) VANTLE_TAIL_CALL(check_callee);
    g_cpu.cpsr ^= CPSR_T_BIT;
}
