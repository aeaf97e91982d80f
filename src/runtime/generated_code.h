/* What generated guest functions and self-heal overlays use beside the runtime's declarations:
   the tail transfers, trace and status-register names, the ALU-immediate override, the cost
   functions of code fetches, and inline common paths of the runtime calls made around every
   guest instruction. Plain C (tcc, C11, C++20); it includes nothing but runtime.h and, under
   C++, runtime/native_region.h (the blocks that run a few instructions at once) and
   runtime/ram_code_view.h (RAM code's inline checks of its own bytes, where a unit asks for them).

   The inline paths keep the runtime's names (function-like macros over static inlines) and
   call the runtime's own functions whenever the runtime could do more than the common path,
   so a unit built with them charges and yields exactly as one built with plain calls. Define
   VANTLE_PLAIN_RUNTIME_CALLS before including this header to have every call made out of line. */
#ifndef VANTLE_GENERATED_CODE_H
#define VANTLE_GENERATED_CODE_H

/* An overlay's header gives the runtime's names through its table instead. */
#ifndef VANTLE_OVERLAY_RUNTIME
#include "runtime/runtime.h"
#endif

/* The definitions below are C; C++ units that include them keep their C casts. */
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#endif

#ifdef VANTLE_NO_THREAD_LOCAL
#define g_runtime_native_ram_base (runtime_native_ram_base())
#endif

/* The common paths are laid out straight, the runtime calls out of line. */
#if defined(__GNUC__) || defined(__clang__)
#define VANTLE_LIKELY(x) __builtin_expect(!!(x), 1)
#define VANTLE_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define VANTLE_LIKELY(x) (x)
#define VANTLE_UNLIKELY(x) (x)
#endif
/* The status-word and cost helpers below are small and called from every instruction's text. */
#if (defined(__GNUC__) || defined(__clang__)) && !defined(__TINYC__)
#define VANTLE_ALWAYS_INLINE __attribute__((always_inline))
#else
#define VANTLE_ALWAYS_INLINE
#endif

/* ---- transfers: each ends the generated function; the call is in tail position, so an
   optimising compiler makes it a jump and chains of transfers use no native stack ---- */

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
#define VANTLE_TAIL_CALL(f) \
    do {                    \
        f();                \
        return;             \
    } while (0)
#define VANTLE_TAIL_SWI(n) \
    do {                   \
        runtime_swi(n);    \
        return;            \
    } while (0)

/* ---- traces and status bits ---- */

/* Read through functions, so that a native-region block can give the same names to its own
   register file (a macro's expansion could not follow a member access). */
static inline int vantle_trace_enabled(void) { return g_runtime_trace_enabled != 0; }

#define CPSR_N_BIT 0x80000000u
#define CPSR_Z_BIT 0x40000000u
#define CPSR_T_BIT 0x20u

static inline uint32_t vantle_cpsr_n(void) { return (g_cpu.cpsr >> 31) & 1u; }
static inline uint32_t vantle_cpsr_z(void) { return (g_cpu.cpsr >> 30) & 1u; }
static inline uint32_t vantle_cpsr_c(void) { return (g_cpu.cpsr >> 29) & 1u; }
static inline uint32_t vantle_cpsr_v(void) { return (g_cpu.cpsr >> 28) & 1u; }

/* The immediate of a THUMB ALU instruction at an override site. */
static inline uint32_t runtime_thumb_alu_immediate(uint32_t pc, uint32_t imm) {
    uint32_t value = imm;
    if (g_runtime_thumb_alu_imm_override != 0 && g_runtime_thumb_alu_imm_override(pc, imm, &value) != 0) return value;
    return imm;
}

#ifndef VANTLE_OVERLAY_RUNTIME
/* A RAM body that runs on through the next templates asks this before each jump into another
   of them; units without RAM code's inline checks always take the dispatch. */
static inline int runtime_native_ram_chain(uint32_t target) {
    (void)target;
    return 0;
}
#endif

/* ---- cost functions ---- */

/* Wait cycles of the pipeline refill at a target known only at run time: N + S of its region at
   the width of the state it runs in; none at 0x10000000 and above. */
VANTLE_ALWAYS_INLINE static inline uint32_t runtime_refill_cycles(uint32_t target, uint32_t thumb) {
    uint32_t region;
    if (target >= 0x10000000u) return 0;
    region = target >> 24;
    if (thumb != 0) return (uint32_t)g_runtime_waits.n16[region] + (uint32_t)g_runtime_waits.s16[region];
    return (uint32_t)g_runtime_waits.n32[region] + (uint32_t)g_runtime_waits.s32[region];
}

/* The game-pak prefetch correction of a data access (or internal cycles, with address 0) made
   by code in the cartridge; an access to the cartridge itself takes the bus from the buffer. */
static inline int32_t runtime_prefetch_adjust(uint32_t cycles, uint32_t address, uint32_t pc, uint32_t thumb) {
    if (g_runtime_waits.prefetch_on == 0) return 0;
    return runtime_prefetch_stall_delta(cycles, wait_table_prefetch_pc(pc, address), (int)thumb);
}

/* The same for a jump by code in the cartridge: the buffer empties. */
static inline int32_t runtime_prefetch_jump(uint32_t pc, uint32_t thumb) {
    if (g_runtime_waits.prefetch_on == 0) return 0;
    return runtime_prefetch_stall_delta(0u, wait_table_prefetch_jump_pc(pc, (int)thumb), (int)thumb);
}

/* ---- status-word arithmetic shared by the inline paths and native-region blocks ---- */


VANTLE_ALWAYS_INLINE static inline int vantle_cond_passes_nzcv(uint32_t n, uint32_t z, uint32_t c, uint32_t v,
                                                              uint32_t cond) {
    switch (cond & 0xFu) {
        case 0x0: return (int)z;
        case 0x1: return (int)(z ^ 1u);
        case 0x2: return (int)c;
        case 0x3: return (int)(c ^ 1u);
        case 0x4: return (int)n;
        case 0x5: return (int)(n ^ 1u);
        case 0x6: return (int)v;
        case 0x7: return (int)(v ^ 1u);
        case 0x8: return (int)(c & (z ^ 1u));
        case 0x9: return (int)((c ^ 1u) | z);
        case 0xA: return (int)(n == v);
        case 0xB: return (int)(n != v);
        case 0xC: return (int)((z ^ 1u) & (uint32_t)(n == v));
        case 0xD: return (int)(z | (uint32_t)(n != v));
        case 0xE: return 1;
        default: return 0;
    }
}

VANTLE_ALWAYS_INLINE static inline int vantle_cond_passes_on(uint32_t psr, uint32_t cond) {
    return vantle_cond_passes_nzcv((psr >> 31) & 1u, (psr >> 30) & 1u, (psr >> 29) & 1u, (psr >> 28) & 1u, cond);
}

/* Flag updates: the same bits as the runtime's helpers, which also return the new CPSR. The
   new flags are put together apart from the old CPSR and merged in with one mask and one or,
   so that a run of flag-setting instructions waits on the status word as little as it can. */
#define VANTLE_PSR_NZ (ARM_PSR_N | ARM_PSR_Z)
#define VANTLE_PSR_NZC (ARM_PSR_N | ARM_PSR_Z | ARM_PSR_C)
#define VANTLE_PSR_NZCV (ARM_PSR_N | ARM_PSR_Z | ARM_PSR_C | ARM_PSR_V)

/* A zero result has N clear, so N and Z are one select (a conditional move) instead of a
   compare, a set and a shift. */
VANTLE_ALWAYS_INLINE static inline uint32_t vantle_inline_nz_bits(uint32_t result) {
    return result != 0u ? (result & ARM_PSR_N) : ARM_PSR_Z;
}

VANTLE_ALWAYS_INLINE static inline uint32_t vantle_nzc_logic_bits(uint32_t result, uint32_t carry) {
    return vantle_inline_nz_bits(result) | ((uint32_t)(carry != 0u) << 29);
}

VANTLE_ALWAYS_INLINE static inline uint32_t vantle_nzcv_bits(uint32_t result, uint32_t carry, uint32_t overflow_bit31) {
    return vantle_inline_nz_bits(result) | ((uint32_t)(carry != 0u) << 29) | ((overflow_bit31 >> 3) & ARM_PSR_V);
}

VANTLE_ALWAYS_INLINE static inline uint32_t vantle_add_bits(uint32_t a, uint32_t b, uint32_t result) {
    return vantle_nzcv_bits(result, result < a, ~(a ^ b) & (a ^ result));
}

VANTLE_ALWAYS_INLINE static inline uint32_t vantle_adc_bits(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
    const uint64_t wide = (uint64_t)a + (uint64_t)b + (uint64_t)(carry_in != 0u);
    return vantle_nzcv_bits(result, wide > 0xFFFFFFFFull, ~(a ^ b) & (a ^ result));
}

VANTLE_ALWAYS_INLINE static inline uint32_t vantle_sub_bits(uint32_t a, uint32_t b, uint32_t result) {
    return vantle_nzcv_bits(result, a >= b, (a ^ b) & (a ^ result));
}

VANTLE_ALWAYS_INLINE static inline uint32_t vantle_sbc_bits(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
    const uint64_t wide = (uint64_t)a + (uint64_t)(~b) + (uint64_t)(carry_in != 0u);
    return vantle_nzcv_bits(result, wide > 0xFFFFFFFFull, (a ^ b) & (a ^ result));
}

/* ---- gated runs ----
   A run of cartridge instructions that touch nothing but registers and the flags has, beside
   its ordinary text, a copy without yield and trace tests, entered from the first
   instruction's test when the gate opens (vantle_inline_yield_gate_as): in session execution (the session ticks the devices,
   no discount, so a tick only moves the clock), the attention word up (every test takes the
   slice answer), no instruction trace, the clock below the quick deadline. Until the clock
   reaches the deadline nothing but the clock and R15 moves, so each skipped test would pass as
   the ordinary one does: on the quick path, or through the runtime, which passes a register-
   only cartridge instruction inside the open slice. The copy counts the RAM-write epoch of the
   tests it skips on entry and gives back those not made where it leaves for the ordinary
   text (the clock at the deadline, or a conditional branch inside the run taken). Each later
   instruction's test but the last's is a gate too, entering the copy there (a resume or a jump
   lands on it). Outside session execution the quick deadline is 0 and the gate stays shut. */
#if !defined(VANTLE_PLAIN_RUNTIME_CALLS) && !defined(VANTLE_OVERLAY_RUNTIME)
#define runtime_gate_deadline() g_runtime_slice_quick_until
#define runtime_gate_count(tests) (g_runtime_ram_write_epoch += (uint32_t)(tests))
#define runtime_gate_uncount(tests) (g_runtime_ram_write_epoch -= (uint32_t)(tests))
#define runtime_gate_ends(deadline) VANTLE_UNLIKELY(g_runtime_cycles >= (deadline))
#define runtime_gated_tick(cycles) (g_runtime_cycles += (uint32_t)(cycles))
#else
/* Every test is made: the copies are never entered. */
#define runtime_gate_deadline() ((uint64_t)0)
#define runtime_gate_count(tests) ((void)(tests))
#define runtime_gate_uncount(tests) ((void)(tests))
#define runtime_gate_ends(deadline) ((void)(deadline), 1)
#define runtime_gated_tick(cycles) runtime_tick(cycles)
#endif

#ifndef VANTLE_PLAIN_RUNTIME_CALLS

/* ---- inline common paths ---- */

/* The yield test: below 0x4000 it always asks the runtime (which latches the BIOS open-bus
   value there), and elsewhere whenever the runtime has raised its attention word, a
   force-interpret hook is installed or R15 is the break address. `thumb` is the state the
   instruction runs in (1: THUMB): the generator knows it, so its text names it and no status
   word is read for the answer below. Not forced inline: forced, it changed how the compiler
   laid out single-console code around it (about 0.5 % more instructions there). */
static inline int vantle_inline_should_yield_as(uint32_t thumb) {
    const uint32_t pc = g_cpu.R[15];
    if (VANTLE_UNLIKELY(pc < 0x4000u || g_runtime_yield_attention != 0u || g_runtime_force_interp_hook != 0 ||
                        pc == g_runtime_break_pc)) {
#ifndef VANTLE_OVERLAY_RUNTIME
        /* Inside an open slice, a cartridge instruction passed before runs on (what the
           runtime would answer, with its count of the RAM-write epoch). */
        if (pc - 0x08000000u < 0x06000000u && g_runtime_cycles < g_runtime_slice_quick_until &&
            g_runtime_slice_passed[(pc >> 1) & (RUNTIME_SLICE_PASSED_SLOTS - 1u)] == (pc | thumb)) {
            ++g_runtime_ram_write_epoch;
            return 0;
        }
#else
        (void)thumb;
#endif
        return (runtime_should_yield)();
    }
    return 0;
}

static inline int vantle_inline_should_yield(void) { return vantle_inline_should_yield_as((g_cpu.cpsr >> 5) & 1u); }

/* The yield test of a gated run's first instruction: 1 to yield, 0 to go on, 2 to go on in the
   run's gated copy. Asked only where the test above would take the slice answer, so the
   common path outside session execution stays the test's own. */
static inline int vantle_inline_yield_gate_as(uint32_t thumb) {
    const uint32_t pc = g_cpu.R[15];
    if (VANTLE_UNLIKELY(pc < 0x4000u || g_runtime_yield_attention != 0u || g_runtime_force_interp_hook != 0 ||
                        pc == g_runtime_break_pc)) {
#ifndef VANTLE_OVERLAY_RUNTIME
        const int gate = g_runtime_session_ticks != 0u && g_runtime_yield_attention != 0u && g_runtime_insn_trace == 0;
        if (pc - 0x08000000u < 0x06000000u && g_runtime_cycles < g_runtime_slice_quick_until &&
            g_runtime_slice_passed[(pc >> 1) & (RUNTIME_SLICE_PASSED_SLOTS - 1u)] == (pc | thumb)) {
            ++g_runtime_ram_write_epoch;
            return gate ? 2 : 0;
        }
        if ((runtime_should_yield)() != 0) return 1;
        return gate && g_runtime_cycles < g_runtime_slice_quick_until ? 2 : 0;
#else
        (void)thumb;
        return (runtime_should_yield)() != 0;
#endif
    }
    return 0;
}

/* The tick: the clock and the budget take the charge (the owed cycles are the pending mark
   less the budget, so they follow) when the budget stays above the floor and the host-service
   count does not reach its next multiple of 16,384. In session execution without a discount
   the clock alone takes it (the session ticks the devices), as runtime_tick does there. A
   charge that is negative as a signed value counts as none, as in runtime_tick. */
static inline void vantle_inline_tick(uint32_t cycles) {
    const uint32_t n = (int32_t)cycles < 0 ? 0u : cycles;
#ifndef VANTLE_OVERLAY_RUNTIME
    /* Asked first: session execution keeps the floor at its top, so the budget test below
       never passes there. Nothing but the clock moves, so work RAM stays as it was. The word
       is 0 for a console with a cycle discount, which takes the full tick. */
    if (g_runtime_session_ticks != 0u) {
        g_runtime_cycles += n;
        return;
    }
#endif
    const int64_t left = g_runtime_event_budget - (int64_t)n;
    const uint32_t count = g_runtime_service_count + (n != 0u ? 1u : 0u);
    if (VANTLE_LIKELY(left > g_runtime_tick_floor && (count & 0x3FFFu) != 0u)) {
        g_runtime_cycles += n;
        g_runtime_event_budget = left;
        g_runtime_service_count = count;
        return;
    }
    (runtime_tick)(n);
}

/* A multiply's internal cycles as runtime_mul_cycles counts them: `extra` and one per
   significant byte of the multiplier (the array stops once the rest is all zero, or signed,
   all one). */
static inline uint32_t vantle_inline_mul_cycles(uint32_t operand, int is_signed, uint32_t extra) {
    const uint32_t m = is_signed != 0 ? operand ^ (uint32_t)((int32_t)operand >> 31) : operand;
    return extra + 1u + (uint32_t)((m >> 8) != 0u) + (uint32_t)((m >> 16) != 0u) + (uint32_t)((m >> 24) != 0u);
}

/* A data access's cycles, as the bus counts them from the wait table it shares with generated
   code while it is the active console's (its work-RAM arrays are published then); without one
   the runtime answers. */
static inline uint32_t vantle_inline_mem_cycles(uint32_t address, uint32_t width, int sequential) {
    if (VANTLE_UNLIKELY(g_runtime_ram_code_ram[0] == 0)) return (runtime_mem_cycles)(address, width, sequential);
    return wait_table_access_cycles(&g_runtime_waits, address, width, sequential);
}

/* R0-R14 into a record: one block copy where the compiler has one (a loop would be kept
   scalar, the record and the register file being the same type). */
#if (defined(__GNUC__) || defined(__clang__)) && !defined(__TINYC__)
#define VANTLE_COPY_REGISTERS(to, from) __builtin_memcpy(to, from, 15u * sizeof(uint32_t))
#else
#define VANTLE_COPY_REGISTERS(to, from)                           \
    do {                                                          \
        unsigned vantle_i_;                                       \
        for (vantle_i_ = 0; vantle_i_ < 15u; ++vantle_i_) (to)[vantle_i_] = (from)[vantle_i_]; \
    } while (0)
#endif

/* The idle back-edge: a visit of the back-edge seen last whose register that changed last time
   has changed again is no repetition; it only records the iteration, as runtime_idle_backedge
   would. Every other visit, and shadow mode, takes the runtime's call. */
static inline void vantle_inline_idle_backedge(uint32_t site) {
    RuntimeIdleRecord* const rec = g_runtime_idle_record;
    if (VANTLE_LIKELY(site == g_runtime_idle_site && g_runtime_shadow_tick == 0 &&
                      rec->registers[rec->changed_register] != g_cpu.R[rec->changed_register])) {
        rec->armed = 0;
        rec->repeats = 0;
        VANTLE_COPY_REGISTERS(rec->registers, g_cpu.R);
        rec->cpsr = g_cpu.cpsr;
        rec->prefetch_head = g_runtime_waits.prefetch_head;
        rec->cycles = g_runtime_cycles;
        rec->epoch = *g_runtime_idle_epoch_slot;
        return;
    }
    (runtime_idle_backedge)(site);
}

static inline int vantle_inline_cond_passes(uint32_t cond) { return vantle_cond_passes_on(g_cpu.cpsr, cond); }

static inline uint32_t vantle_inline_merge_flags(uint32_t mask, uint32_t bits) {
    g_cpu.cpsr = (g_cpu.cpsr & ~mask) | bits;
    return g_cpu.cpsr;
}

static inline uint32_t vantle_inline_set_nz(uint32_t result) {
    return vantle_inline_merge_flags(VANTLE_PSR_NZ, vantle_inline_nz_bits(result));
}

static inline uint32_t vantle_inline_set_nzc_logic(uint32_t result, uint32_t carry) {
    return vantle_inline_merge_flags(VANTLE_PSR_NZC, vantle_nzc_logic_bits(result, carry));
}

static inline uint32_t vantle_inline_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result) {
    return vantle_inline_merge_flags(VANTLE_PSR_NZCV, vantle_add_bits(a, b, result));
}

static inline uint32_t vantle_inline_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
    return vantle_inline_merge_flags(VANTLE_PSR_NZCV, vantle_adc_bits(a, b, carry_in, result));
}

static inline uint32_t vantle_inline_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result) {
    return vantle_inline_merge_flags(VANTLE_PSR_NZCV, vantle_sub_bits(a, b, result));
}

static inline uint32_t vantle_inline_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
    return vantle_inline_merge_flags(VANTLE_PSR_NZCV, vantle_sbc_bits(a, b, carry_in, result));
}

#endif /* VANTLE_PLAIN_RUNTIME_CALLS */

/* Native-region blocks (C++ only): the region records' own names, defined before the macros
   below can rename anything in them. */
#ifdef __cplusplus
#include "runtime/native_region.h"
#endif
/* RAM code's inline byte checks, for the static units that ask for them; overlays keep the
   runtime's checks and are not shipped this header. */
#if defined(__cplusplus) && defined(VANTLE_NATIVE_RAM_CODE_VIEWS)
#include "runtime/ram_code_view.h"
#endif

#ifndef VANTLE_PLAIN_RUNTIME_CALLS
#define runtime_should_yield() vantle_inline_should_yield()
#define runtime_should_yield_arm() vantle_inline_should_yield_as(0u)
#define runtime_should_yield_thumb() vantle_inline_should_yield_as(1u)
#define runtime_yield_gate_arm() vantle_inline_yield_gate_as(0u)
#define runtime_yield_gate_thumb() vantle_inline_yield_gate_as(1u)
#define runtime_tick(cycles) vantle_inline_tick(cycles)
#define runtime_mem_cycles(address, width, sequential) vantle_inline_mem_cycles(address, width, sequential)
#define runtime_mul_cycles(operand, is_signed, extra) vantle_inline_mul_cycles(operand, is_signed, extra)
#define runtime_idle_backedge(site) vantle_inline_idle_backedge(site)
#define arm_cond_passes(cond) vantle_inline_cond_passes(cond)
#define arm_set_nz(result) vantle_inline_set_nz(result)
#define arm_set_nzc_logic(result, carry) vantle_inline_set_nzc_logic(result, carry)
#define arm_set_nzcv_add(a, b, result) vantle_inline_set_nzcv_add(a, b, result)
#define arm_set_nzcv_adc(a, b, carry_in, result) vantle_inline_set_nzcv_adc(a, b, carry_in, result)
#define arm_set_nzcv_sub(a, b, result) vantle_inline_set_nzcv_sub(a, b, result)
#define arm_set_nzcv_sbc(a, b, carry_in, result) vantle_inline_set_nzcv_sbc(a, b, carry_in, result)
#ifdef __cplusplus
#define runtime_native_region_begin(region, count, address, thumb) \
    vantle_native_region_begin(*(region), count, address, thumb)
#endif
#else
#define runtime_should_yield_arm() runtime_should_yield()
#define runtime_should_yield_thumb() runtime_should_yield()
#define runtime_yield_gate_arm() (runtime_should_yield() != 0)
#define runtime_yield_gate_thumb() (runtime_should_yield() != 0)
#endif /* VANTLE_PLAIN_RUNTIME_CALLS */

#define runtime_trace_enabled() vantle_trace_enabled()
#define cpsr_n() vantle_cpsr_n()
#define cpsr_z() vantle_cpsr_z()
#define cpsr_c() vantle_cpsr_c()
#define cpsr_v() vantle_cpsr_v()

#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif /* VANTLE_GENERATED_CODE_H */
