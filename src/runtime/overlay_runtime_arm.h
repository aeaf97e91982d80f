/* What a self-heal overlay sees of the runtime. An overlay is a shared object built apart from
   the program, so it cannot link against the runtime: the program hands it one table of the
   runtime's words and functions when it loads it (GbaOverlayCallbacks, abi_records.h), and
   every runtime name that generated code uses reaches the runtime through that table (g_ovl,
   which each overlay defines). Plain C that compiles as C and C++ and includes nothing of the
   program but the records it shares with runtime.h and, under C++, the generated-code header
   with its native-region blocks: the build copies them into the toolchain's include directory.

   Compiled as C++ (the gcc backend), an overlay takes the generated-code header's inline
   common paths and native regions as static code does, over the table's words. Compiled as C
   (tcc, which inlines nothing), it takes the yield test, the condition test and the flag
   updates as macros of the same paths, so that none costs a call. */
#ifndef VANTLE_OVERLAY_RUNTIME_ARM_H
#define VANTLE_OVERLAY_RUNTIME_ARM_H

#include <stddef.h>
#include <stdint.h>

#include "abi_records.h"

#ifdef __cplusplus
extern "C" {
#endif
extern const GbaOverlayCallbacks* g_ovl;
#ifdef __cplusplus
}
#endif

/* Where an overlay's code finds the table, the CPU record, the trace word and the wait
   table. An overlay's exported function copies these pointers into const locals at its start
   (VANTLE_OVL_FUNCTION_LOCALS, with VANTLE_OVL_LOCAL_TABLE defined before this header), so
   the compiler keeps them in registers across the table's calls instead of loading the table
   and the slot again after every call. They are the table's own slots, which never change
   while an overlay is loaded. Code in this header (and the headers it includes) goes through
   g_ovl: the locals exist only inside an overlay's function; the names are switched to them
   at the end of this header. */
#define VANTLE_OVL g_ovl
#define VANTLE_OVL_CPU (g_ovl->cpu)
#define VANTLE_OVL_INSN_TRACE (g_ovl->insn_trace)
#define VANTLE_OVL_WAITS (g_ovl->waits)
/* The words of the C form of the yield test. */
#define VANTLE_OVL_ATTENTION (g_ovl->yield_attention)
#define VANTLE_OVL_INTERP_HOOK (g_ovl->force_interp_hook)
#define VANTLE_OVL_BREAK_PC (g_ovl->break_pc)

/* ---- the runtime's words, through the table ---- */

#define g_cpu (*VANTLE_OVL_CPU)
#define g_runtime_insn_trace (*VANTLE_OVL_INSN_TRACE)
#define g_runtime_cycles (*VANTLE_OVL->cycles)
#define g_runtime_break_pc (*VANTLE_OVL->break_pc)
#define g_runtime_fn_entry_hook (*VANTLE_OVL->fn_entry_hook)
#define g_runtime_trace_enabled (*VANTLE_OVL->trace_enabled)
#define g_runtime_waits (*VANTLE_OVL_WAITS)
#define g_runtime_resume_pc (*VANTLE_OVL->resume_pc)
#define g_runtime_native_ram_base (*VANTLE_OVL->native_ram_base)
#define g_runtime_yield_attention (*VANTLE_OVL->yield_attention)
#define g_runtime_force_interp_hook (*VANTLE_OVL->force_interp_hook)
#define g_runtime_event_budget (*VANTLE_OVL->event_budget)
#define g_runtime_tick_floor (*VANTLE_OVL->tick_floor)
#define g_runtime_service_count (*VANTLE_OVL->service_count)
#define g_runtime_ram_code_ram (VANTLE_OVL->ram_code_ram)
#define g_runtime_idle_record (*VANTLE_OVL->idle_record)
#define g_runtime_idle_site (*VANTLE_OVL->idle_site)
#define g_runtime_shadow_tick (*VANTLE_OVL->shadow_tick)
#define g_runtime_idle_epoch_slot (*VANTLE_OVL->idle_epoch_slot)
#define g_runtime_region_floor (*VANTLE_OVL->region_floor)
#define g_runtime_write_observer_slot (*VANTLE_OVL->write_observer_slot)
#define g_runtime_idle_acts (*VANTLE_OVL->idle_acts)
#define g_runtime_idle_recent (*VANTLE_OVL->idle_recent)
#define g_runtime_native_region_context (*VANTLE_OVL->native_region_context)
#define g_force_interp (*VANTLE_OVL->force_interp)
#define g_runtime_thumb_alu_imm_override (*VANTLE_OVL->thumb_alu_imm_override)

/* Event kinds of runtime_trace_event that bodies record, as runtime.h numbers them. */
#define RUNTIME_TRACE_MEM_WRITE 4u
#define RUNTIME_TRACE_BRANCH 5u

#ifdef __cplusplus

/* ---- C++: the runtime's functions as functions of the same names ---- */

/* Functions, not macros: the native-region records have members of these names, and the
   region code names some of them qualified (::name). Each is one call through its slot. */
#define VANTLE_OVL_FORWARD(result, name, slot, params, args) \
    static inline result name params { return g_ovl->slot args; }
VANTLE_OVL_FORWARD(uint32_t, bus_read_u32, read_u32, (uint32_t a), (a))
VANTLE_OVL_FORWARD(uint32_t, bus_read_u16, read_u16, (uint32_t a), (a))
VANTLE_OVL_FORWARD(uint32_t, bus_read_u8, read_u8, (uint32_t a), (a))
VANTLE_OVL_FORWARD(void, bus_write_u32, write_u32, (uint32_t a, uint32_t v), (a, v))
VANTLE_OVL_FORWARD(void, bus_write_u16, write_u16, (uint32_t a, uint32_t v), (a, v))
VANTLE_OVL_FORWARD(void, bus_write_u8, write_u8, (uint32_t a, uint32_t v), (a, v))
VANTLE_OVL_FORWARD(uint32_t, arm_shift_lsl, shift_lsl, (uint32_t v, uint32_t n, int c), (v, n, c))
VANTLE_OVL_FORWARD(uint32_t, arm_shift_lsr, shift_lsr, (uint32_t v, uint32_t n, int c), (v, n, c))
VANTLE_OVL_FORWARD(uint32_t, arm_shift_asr, shift_asr, (uint32_t v, uint32_t n, int c), (v, n, c))
VANTLE_OVL_FORWARD(uint32_t, arm_shift_ror, shift_ror, (uint32_t v, uint32_t n, int c), (v, n, c))
VANTLE_OVL_FORWARD(void, runtime_dispatch, dispatch, (uint32_t t), (t))
VANTLE_OVL_FORWARD(void, runtime_dispatch_with_exchange, dispatch_with_exchange, (uint32_t t), (t))
VANTLE_OVL_FORWARD(void, runtime_call_push_return, call_push_return, (uint32_t r), (r))
VANTLE_OVL_FORWARD(int, runtime_call_should_return, call_should_return, (uint32_t t), (t))
VANTLE_OVL_FORWARD(void, runtime_call_cancel_return, call_cancel_return, (uint32_t r), (r))
VANTLE_OVL_FORWARD(void, runtime_tick, tick, (uint32_t c), (c))
VANTLE_OVL_FORWARD(int, runtime_should_yield, should_yield, (void), ())
VANTLE_OVL_FORWARD(uint32_t, runtime_mem_cycles, mem_cycles, (uint32_t a, uint32_t w, int s), (a, w, s))
VANTLE_OVL_FORWARD(uint32_t, runtime_mul_cycles, mul_cycles, (uint32_t o, int s, uint32_t e), (o, s, e))
VANTLE_OVL_FORWARD(void, runtime_swi, swi, (uint32_t n), (n))
VANTLE_OVL_FORWARD(void, runtime_irq, irq, (uint32_t r), (r))
VANTLE_OVL_FORWARD(uint32_t, runtime_mrs_cpsr, mrs_cpsr, (void), ())
VANTLE_OVL_FORWARD(uint32_t, runtime_mrs_spsr, mrs_spsr, (void), ())
VANTLE_OVL_FORWARD(void, runtime_msr_cpsr, msr_cpsr, (uint32_t v, uint32_t f), (v, f))
VANTLE_OVL_FORWARD(void, runtime_msr_spsr, msr_spsr, (uint32_t v, uint32_t f), (v, f))
VANTLE_OVL_FORWARD(uint32_t, runtime_read_user_reg, read_user_reg, (uint32_t r), (r))
VANTLE_OVL_FORWARD(void, runtime_write_user_reg, write_user_reg, (uint32_t r, uint32_t v), (r, v))
VANTLE_OVL_FORWARD(void, runtime_exception_return, exception_return, (uint32_t t), (t))
VANTLE_OVL_FORWARD(void, runtime_restore_cpsr_from_spsr, restore_cpsr_from_spsr, (void), ())
VANTLE_OVL_FORWARD(void, runtime_insn_fp, insn_fp, (void), ())
VANTLE_OVL_FORWARD(void, runtime_trace_event, trace_event,
                   (uint32_t k, uint32_t pc, uint32_t a, uint32_t v, uint32_t x), (k, pc, a, v, x))
VANTLE_OVL_FORWARD(void, runtime_unimplemented_op, unimplemented_op, (const char* what, uint32_t pc), (what, pc))
VANTLE_OVL_FORWARD(void, runtime_idle_backedge, idle_backedge, (uint32_t site), (site))
VANTLE_OVL_FORWARD(int, gba_mod_function_entry, mod_function_entry, (uint32_t pc, int t, ArmCpuState* cpu),
                   (pc, t, cpu))
VANTLE_OVL_FORWARD(uint32_t, runtime_exception_return_refill, exception_return_refill, (uint32_t t), (t))
VANTLE_OVL_FORWARD(int32_t, runtime_prefetch_stall_delta, prefetch_stall_delta, (uint32_t s, uint32_t pc, int t),
                   (s, pc, t))
VANTLE_OVL_FORWARD(void, runtime_native_region_settle_bus, native_region_settle_bus,
                   (uint32_t d, uint32_t pc, uint32_t valid), (d, pc, valid))
VANTLE_OVL_FORWARD(RuntimeIdleRecord*, runtime_idle_watch, idle_watch, (uint32_t site), (site))
#undef VANTLE_OVL_FORWARD

/* The generated-code header as static code includes it, with the names above in place of
   runtime.h's, and native regions on. */
#define VANTLE_OVERLAY_RUNTIME 1
#define VANTLE_NATIVE_REGIONS 1
#include "common/wait_table.h"
#include "runtime/generated_code.h"

#else /* C */

/* ---- C: the runtime's functions through the table ---- */

#define bus_read_u32 (VANTLE_OVL->read_u32)
#define bus_read_u16 (VANTLE_OVL->read_u16)
#define bus_read_u8 (VANTLE_OVL->read_u8)
#define bus_write_u32 (VANTLE_OVL->write_u32)
#define bus_write_u16 (VANTLE_OVL->write_u16)
#define bus_write_u8 (VANTLE_OVL->write_u8)
#define arm_shift_lsl (VANTLE_OVL->shift_lsl)
#define arm_shift_lsr (VANTLE_OVL->shift_lsr)
#define arm_shift_asr (VANTLE_OVL->shift_asr)
#define arm_shift_ror (VANTLE_OVL->shift_ror)
#define runtime_dispatch (VANTLE_OVL->dispatch)
#define runtime_dispatch_with_exchange (VANTLE_OVL->dispatch_with_exchange)
#define runtime_call_push_return (VANTLE_OVL->call_push_return)
#define runtime_call_should_return (VANTLE_OVL->call_should_return)
#define runtime_call_cancel_return (VANTLE_OVL->call_cancel_return)
#define runtime_mem_cycles (VANTLE_OVL->mem_cycles)
#define runtime_mul_cycles (VANTLE_OVL->mul_cycles)
#define runtime_swi (VANTLE_OVL->swi)
#define runtime_irq (VANTLE_OVL->irq)
#define runtime_mrs_cpsr (VANTLE_OVL->mrs_cpsr)
#define runtime_mrs_spsr (VANTLE_OVL->mrs_spsr)
#define runtime_msr_cpsr (VANTLE_OVL->msr_cpsr)
#define runtime_msr_spsr (VANTLE_OVL->msr_spsr)
#define runtime_read_user_reg (VANTLE_OVL->read_user_reg)
#define runtime_write_user_reg (VANTLE_OVL->write_user_reg)
#define runtime_exception_return (VANTLE_OVL->exception_return)
#define runtime_restore_cpsr_from_spsr (VANTLE_OVL->restore_cpsr_from_spsr)
#define runtime_insn_fp (VANTLE_OVL->insn_fp)
#define runtime_trace_event (VANTLE_OVL->trace_event)
#define runtime_unimplemented_op (VANTLE_OVL->unimplemented_op)
#define runtime_idle_backedge (VANTLE_OVL->idle_backedge)
#define gba_mod_function_entry (VANTLE_OVL->mod_function_entry)
#define runtime_exception_return_refill (VANTLE_OVL->exception_return_refill)
#define runtime_prefetch_stall_delta (VANTLE_OVL->prefetch_stall_delta)

/* The yield test of generated_code.h (vantle_inline_should_yield) as a macro: the runtime's
   call only when it could do more. The tick stays a call of the table's tick, which takes
   the inline path there: tcc's text for that path, repeated after every instruction, runs
   slower than the call. */
#define runtime_should_yield()                                                                   \
    ((g_cpu.R[15] < 0x4000u || *VANTLE_OVL_ATTENTION != 0u || *VANTLE_OVL_INTERP_HOOK != 0 || \
      g_cpu.R[15] == *VANTLE_OVL_BREAK_PC)                                                       \
         ? VANTLE_OVL->should_yield()                                                            \
         : 0)
/* The state the generator names: this test reads no status word for it. */
#define runtime_should_yield_arm() runtime_should_yield()
#define runtime_should_yield_thumb() runtime_should_yield()

#define runtime_tick (VANTLE_OVL->tick)

/* Gated runs (generated_code.h): an overlay makes every yield test, so its runs' copies are
   never entered. */
#define runtime_yield_gate_arm() (runtime_should_yield() != 0)
#define runtime_yield_gate_thumb() (runtime_should_yield() != 0)
#define runtime_gate_deadline() ((uint64_t)0)
#define runtime_gate_count(tests) ((void)(tests))
#define runtime_gate_uncount(tests) ((void)(tests))
#define runtime_gate_ends(deadline) ((void)(deadline), 1)
#define runtime_gated_tick(cycles) runtime_tick(cycles)

/* ---- status bits and the transfers of generated code ---- */

#define CPSR_N_BIT 0x80000000u
#define CPSR_Z_BIT 0x40000000u
#define CPSR_T_BIT 0x20u
#define cpsr_n() ((g_cpu.cpsr >> 31) & 1u)
#define cpsr_z() ((g_cpu.cpsr >> 30) & 1u)
#define cpsr_c() ((g_cpu.cpsr >> 29) & 1u)
#define cpsr_v() ((g_cpu.cpsr >> 28) & 1u)
#define runtime_trace_enabled() (g_runtime_trace_enabled != 0)

/* The helpers below take the table or the CPU record as an argument: their bodies are read
   here, outside any overlay function, where the locals do not exist. */

/* The cost helpers generated code uses, in the same words as generated_code.h's: the refill
   at a target known only at run time, and the game-pak prefetch correction of a data access. */
static inline uint32_t vantle_ovl_refill_cycles(const RuntimeWaitTable* waits, uint32_t target, uint32_t thumb) {
    uint32_t region, n, s;
    if (target >= 0x10000000u) return 0;
    region = target >> 24;
    n = thumb != 0 ? waits->n16[region] : waits->n32[region];
    s = thumb != 0 ? waits->s16[region] : waits->s32[region];
    return n + s;
}

/* An access to the cartridge or a jump marks bit 0 of pc: the bus is taken from the buffer.
   Each argument is read once. */
#define runtime_prefetch_adjust(cycles, address, pc, thumb)                                     \
    (VANTLE_OVL_WAITS->prefetch_on == 0                                                         \
         ? 0                                                                                    \
         : VANTLE_OVL->prefetch_stall_delta((cycles), (pc) | ((address) - 0x08000000u < 0x08000000u ? 1u : 0u), \
                                            (thumb) != 0))
#define runtime_prefetch_jump(pc, thumb)                                                        \
    (VANTLE_OVL_WAITS->prefetch_on == 0                                                         \
         ? 0                                                                                    \
         : vantle_ovl_prefetch_jump(VANTLE_OVL, (pc), (thumb) != 0))

static inline int32_t vantle_ovl_prefetch_jump(const GbaOverlayCallbacks* table, uint32_t pc, int thumb) {
    return table->prefetch_stall_delta(0u, (pc + (thumb ? 2u : 4u)) | 1u, thumb);
}

#define runtime_refill_cycles(target, thumb) vantle_ovl_refill_cycles(VANTLE_OVL_WAITS, target, thumb)

/* The condition test and the flag updates work on the CPU record alone, so overlays do them
   inline, with the runtime's exact bits, as expressions (tcc would call a function for each):
   their arguments are the body's temporaries and the carry flag, read more than once. The
   table keeps their slots. */
/* Bit f of entry c: condition c passes with the flags N, Z, C, V as the four bits of f. */
static const uint16_t vantle_ovl_passes[16] __attribute__((unused)) = {0xF0F0u, 0x0F0Fu, 0xCCCCu, 0x3333u, 0xFF00u, 0x00FFu,
                                               0xAAAAu, 0x5555u, 0x0C0Cu, 0xF3F3u, 0xAA55u, 0x55AAu,
                                               0x0A05u, 0xF5FAu, 0xFFFFu, 0x0000u};
#define arm_cond_passes(cond) ((int)((vantle_ovl_passes[(cond) & 0xFu] >> (g_cpu.cpsr >> 28)) & 1u))

#define VANTLE_OVL_NZ (ARM_PSR_N | ARM_PSR_Z)
#define VANTLE_OVL_NZC (ARM_PSR_N | ARM_PSR_Z | ARM_PSR_C)
#define VANTLE_OVL_NZCV (ARM_PSR_N | ARM_PSR_Z | ARM_PSR_C | ARM_PSR_V)
/* New bits merged into the status word with one mask; the word is the value. */
#define VANTLE_OVL_MERGE(mask, bits) (g_cpu.cpsr = (g_cpu.cpsr & ~(uint32_t)(mask)) | (bits))
#define VANTLE_OVL_NZ_BITS(result) ((result) != 0u ? ((result) & ARM_PSR_N) : ARM_PSR_Z)
#define VANTLE_OVL_C_BIT(carry) ((uint32_t)((carry) != 0) << 29)
#define VANTLE_OVL_V_BIT(overflow_bit31) (((overflow_bit31) >> 3) & ARM_PSR_V)

#define arm_set_nz(result) VANTLE_OVL_MERGE(VANTLE_OVL_NZ, VANTLE_OVL_NZ_BITS(result))
#define arm_set_nzc_logic(result, carry) \
    VANTLE_OVL_MERGE(VANTLE_OVL_NZC, VANTLE_OVL_NZ_BITS(result) | VANTLE_OVL_C_BIT(carry))
#define arm_set_nzcv_add(a, b, result)                                                                 \
    VANTLE_OVL_MERGE(VANTLE_OVL_NZCV, VANTLE_OVL_NZ_BITS(result) | VANTLE_OVL_C_BIT((result) < (a)) | \
                                          VANTLE_OVL_V_BIT(~((a) ^ (b)) & ((a) ^ (result))))
#define arm_set_nzcv_adc(a, b, carry_in, result)                                                        \
    VANTLE_OVL_MERGE(VANTLE_OVL_NZCV,                                                                   \
                     VANTLE_OVL_NZ_BITS(result) |                                                       \
                         VANTLE_OVL_C_BIT((uint64_t)(a) + (uint64_t)(b) + (uint64_t)((carry_in) != 0u) > 0xFFFFFFFFull) | \
                         VANTLE_OVL_V_BIT(~((a) ^ (b)) & ((a) ^ (result))))
#define arm_set_nzcv_sub(a, b, result)                                                                  \
    VANTLE_OVL_MERGE(VANTLE_OVL_NZCV, VANTLE_OVL_NZ_BITS(result) | VANTLE_OVL_C_BIT((a) >= (b)) |      \
                                          VANTLE_OVL_V_BIT(((a) ^ (b)) & ((a) ^ (result))))
#define arm_set_nzcv_sbc(a, b, carry_in, result)                                                         \
    VANTLE_OVL_MERGE(VANTLE_OVL_NZCV,                                                                    \
                     VANTLE_OVL_NZ_BITS(result) |                                                        \
                         VANTLE_OVL_C_BIT((uint64_t)(a) + (uint64_t)(uint32_t)~(b) + (uint64_t)((carry_in) != 0u) > \
                                          0xFFFFFFFFull) |                                               \
                         VANTLE_OVL_V_BIT(((a) ^ (b)) & ((a) ^ (result))))

#define VANTLE_TAIL_DISPATCH(x) \
    do {                        \
        runtime_dispatch(x);    \
        return;                 \
    } while (0)
#define VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(x) \
    do {                                      \
        runtime_dispatch_with_exchange(x);    \
        return;                               \
    } while (0)
#define VANTLE_TAIL_SWI(n) \
    do {                   \
        runtime_swi(n);    \
        return;            \
    } while (0)

#endif /* __cplusplus */

/* ---- an overlay function's locals ---- */

#ifdef VANTLE_OVL_LOCAL_TABLE
#undef VANTLE_OVL
#undef VANTLE_OVL_CPU
#undef VANTLE_OVL_INSN_TRACE
#undef VANTLE_OVL_WAITS
#define VANTLE_OVL vantle_ovl_table
#define VANTLE_OVL_CPU vantle_ovl_cpu
#define VANTLE_OVL_INSN_TRACE vantle_ovl_insn_trace
#define VANTLE_OVL_WAITS vantle_ovl_waits
#ifdef __cplusplus
/* Under C++ the register file is a local reference: a native-region block binds its own g_cpu
   over it, which a macro's expansion could not take. */
#undef g_cpu
#define VANTLE_OVL_LANGUAGE_LOCALS ArmCpuState& g_cpu = *vantle_ovl_cpu
#else
/* Under C the yield test's words are locals too: tcc keeps nothing in registers, so each is
   one load from the frame instead of two through the table. */
#undef VANTLE_OVL_ATTENTION
#undef VANTLE_OVL_INTERP_HOOK
#undef VANTLE_OVL_BREAK_PC
#define VANTLE_OVL_ATTENTION vantle_ovl_attention
#define VANTLE_OVL_INTERP_HOOK vantle_ovl_interp_hook
#define VANTLE_OVL_BREAK_PC vantle_ovl_break_pc
#define VANTLE_OVL_LANGUAGE_LOCALS                                                              \
    const uint32_t* const vantle_ovl_attention = vantle_ovl_table->yield_attention;             \
    int (*const* const vantle_ovl_interp_hook)(uint32_t, bool) = vantle_ovl_table->force_interp_hook; \
    const uint32_t* const vantle_ovl_break_pc = vantle_ovl_table->break_pc;                     \
    (void)vantle_ovl_attention, (void)vantle_ovl_interp_hook, (void)vantle_ovl_break_pc
#endif
#endif
#ifndef VANTLE_OVL_LANGUAGE_LOCALS
#define VANTLE_OVL_LANGUAGE_LOCALS (void)0
#endif

#define VANTLE_OVL_FUNCTION_LOCALS                                       \
    const GbaOverlayCallbacks* const vantle_ovl_table = g_ovl;           \
    ArmCpuState* const vantle_ovl_cpu = vantle_ovl_table->cpu;           \
    int* const vantle_ovl_insn_trace = vantle_ovl_table->insn_trace;     \
    RuntimeWaitTable* const vantle_ovl_waits = vantle_ovl_table->waits; \
    VANTLE_OVL_LANGUAGE_LOCALS;                                          \
    (void)vantle_ovl_cpu;                                                \
    (void)vantle_ovl_insn_trace;                                         \
    (void)vantle_ovl_waits

#endif /* VANTLE_OVERLAY_RUNTIME_ARM_H */
