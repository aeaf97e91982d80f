/* What a self-heal overlay sees of the runtime. An overlay is a shared object built apart from
   the program, so it cannot link against the runtime: the program hands it one table of the
   runtime's globals and functions when it loads it, and every runtime name that generated code
   uses reaches the runtime through that table (g_ovl, which each overlay defines). Plain C that
   compiles as C and C++ and includes nothing of the program but the records it shares with
   runtime.h (abi_records.h): the build copies the two of them into the toolchain's include
   directory. */
#ifndef VANTLE_OVERLAY_RUNTIME_ARM_H
#define VANTLE_OVERLAY_RUNTIME_ARM_H

#include <stddef.h>
#include <stdint.h>

#include "abi_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version 7: 53 slots of 8 bytes. Slot 0 is the version (high half zero); the others are the
   addresses of runtime globals or the runtime's functions, in this order. */
typedef struct GbaOverlayCallbacks {
    uint32_t version;
    uint32_t version_high;
    ArmCpuState* cpu;
    int* insn_trace;
    uint64_t* cycles;
    uint32_t* break_pc;
    uint32_t (*read_u32)(uint32_t address);
    uint32_t (*read_u16)(uint32_t address);
    uint32_t (*read_u8)(uint32_t address);
    void (*write_u32)(uint32_t address, uint32_t value);
    void (*write_u16)(uint32_t address, uint32_t value);
    void (*write_u8)(uint32_t address, uint32_t value);
    int (*cond_passes)(uint32_t cond);
    uint32_t (*shift_lsl)(uint32_t value, uint32_t amount, int set_carry);
    uint32_t (*shift_lsr)(uint32_t value, uint32_t amount, int set_carry);
    uint32_t (*shift_asr)(uint32_t value, uint32_t amount, int set_carry);
    uint32_t (*shift_ror)(uint32_t value, uint32_t amount, int set_carry);
    uint32_t (*set_nz)(uint32_t result);
    uint32_t (*set_nzc_logic)(uint32_t result, uint32_t carry);
    uint32_t (*set_nzcv_add)(uint32_t a, uint32_t b, uint32_t result);
    uint32_t (*set_nzcv_adc)(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
    uint32_t (*set_nzcv_sub)(uint32_t a, uint32_t b, uint32_t result);
    uint32_t (*set_nzcv_sbc)(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
    void (*dispatch)(uint32_t target);
    void (*dispatch_with_exchange)(uint32_t target);
    void (*call_push_return)(uint32_t return_pc);
    int (*call_should_return)(uint32_t target);
    void (*call_cancel_return)(uint32_t return_pc);
    void (*tick)(uint32_t cycles);
    int (*should_yield)(void);
    uint32_t (*mem_cycles)(uint32_t address, uint32_t width, int sequential);
    uint32_t (*mul_cycles)(uint32_t operand, int is_signed, uint32_t extra);
    void (*swi)(uint32_t comment);
    void (*irq)(uint32_t return_address);
    uint32_t (*mrs_cpsr)(void);
    uint32_t (*mrs_spsr)(void);
    void (*msr_cpsr)(uint32_t value, uint32_t fields);
    void (*msr_spsr)(uint32_t value, uint32_t fields);
    uint32_t (*read_user_reg)(uint32_t reg);
    void (*write_user_reg)(uint32_t reg, uint32_t value);
    void (*exception_return)(uint32_t target);
    void (*restore_cpsr_from_spsr)(void);
    void (*insn_fp)(void);
    void (*trace_event)(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux);
    void (*unimplemented_op)(const char* what, uint32_t pc);
    void (**fn_entry_hook)(uint32_t pc);
    void (*idle_backedge)(uint32_t site);
    int (*mod_function_entry)(uint32_t pc, int thumb, ArmCpuState* cpu);
    int* trace_enabled;
    RuntimeWaitTable* waits;
    uint32_t (*exception_return_refill)(uint32_t target);
    int32_t (*prefetch_stall_delta)(uint32_t stall, uint32_t pc, int thumb);
    uint32_t* resume_pc;
    uint32_t* native_ram_base;
} GbaOverlayCallbacks;

/* The layout is the interface: a mismatch must stop the overlay's build, in C and in C++. */
#define VANTLE_OVL_CHECK(name, condition) typedef char vantle_ovl_check_##name[(condition) ? 1 : -1]
VANTLE_OVL_CHECK(table_size, sizeof(GbaOverlayCallbacks) == 424);
VANTLE_OVL_CHECK(cpu_slot, offsetof(GbaOverlayCallbacks, cpu) == 8);
VANTLE_OVL_CHECK(dispatch_slot, offsetof(GbaOverlayCallbacks, dispatch) == 176);
VANTLE_OVL_CHECK(yield_slot, offsetof(GbaOverlayCallbacks, should_yield) == 224);
VANTLE_OVL_CHECK(hook_slot, offsetof(GbaOverlayCallbacks, fn_entry_hook) == 352);
VANTLE_OVL_CHECK(ram_base_slot, offsetof(GbaOverlayCallbacks, native_ram_base) == 416);
#undef VANTLE_OVL_CHECK

extern const GbaOverlayCallbacks* g_ovl;

#ifdef __cplusplus
}
#endif

/* Where an overlay's code finds the table, the CPU record, the trace word and the wait
   table. An overlay's exported function copies these pointers into const locals at its start
   (VANTLE_OVL_FUNCTION_LOCALS, with VANTLE_OVL_LOCAL_TABLE defined before this header), so
   the compiler keeps them in registers across the table's calls instead of loading the table
   and the slot again after every call. They are the table's own slots, which never change
   while an overlay is loaded. Without VANTLE_OVL_LOCAL_TABLE every name goes through g_ovl. */
#ifdef VANTLE_OVL_LOCAL_TABLE
#define VANTLE_OVL vantle_ovl_table
#define VANTLE_OVL_CPU vantle_ovl_cpu
#define VANTLE_OVL_INSN_TRACE vantle_ovl_insn_trace
#define VANTLE_OVL_WAITS vantle_ovl_waits
#else
#define VANTLE_OVL g_ovl
#define VANTLE_OVL_CPU (g_ovl->cpu)
#define VANTLE_OVL_INSN_TRACE (g_ovl->insn_trace)
#define VANTLE_OVL_WAITS (g_ovl->waits)
#endif

#define VANTLE_OVL_FUNCTION_LOCALS                                       \
    const GbaOverlayCallbacks* const vantle_ovl_table = g_ovl;           \
    ArmCpuState* const vantle_ovl_cpu = vantle_ovl_table->cpu;           \
    int* const vantle_ovl_insn_trace = vantle_ovl_table->insn_trace;     \
    RuntimeWaitTable* const vantle_ovl_waits = vantle_ovl_table->waits; \
    (void)vantle_ovl_cpu;                                                \
    (void)vantle_ovl_insn_trace;                                         \
    (void)vantle_ovl_waits

/* ---- the runtime's names, through the table ---- */

#define g_cpu (*VANTLE_OVL_CPU)
#define g_runtime_insn_trace (*VANTLE_OVL_INSN_TRACE)
#define g_runtime_cycles (*VANTLE_OVL->cycles)
#define g_runtime_break_pc (*VANTLE_OVL->break_pc)
#define g_runtime_fn_entry_hook (*VANTLE_OVL->fn_entry_hook)
#define g_runtime_trace_enabled (*VANTLE_OVL->trace_enabled)
#define g_runtime_waits (*VANTLE_OVL_WAITS)
#define g_runtime_resume_pc (*VANTLE_OVL->resume_pc)
#define g_runtime_native_ram_base (*VANTLE_OVL->native_ram_base)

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
#define runtime_tick (VANTLE_OVL->tick)
#define runtime_should_yield (VANTLE_OVL->should_yield)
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

/* ---- status bits and the transfers of generated code ---- */

#define ARM_PSR_N 0x80000000u
#define ARM_PSR_Z 0x40000000u
#define ARM_PSR_C 0x20000000u
#define ARM_PSR_V 0x10000000u
#define ARM_PSR_I 0x00000080u
#define ARM_PSR_F 0x00000040u
#define ARM_PSR_T 0x00000020u
#define ARM_PSR_MODE 0x0000001Fu

#define CPSR_N_BIT 0x80000000u
#define CPSR_Z_BIT 0x40000000u
#define CPSR_T_BIT 0x20u
#define cpsr_n() ((g_cpu.cpsr >> 31) & 1u)
#define cpsr_z() ((g_cpu.cpsr >> 30) & 1u)
#define cpsr_c() ((g_cpu.cpsr >> 29) & 1u)
#define cpsr_v() ((g_cpu.cpsr >> 28) & 1u)
#define runtime_trace_enabled() (g_runtime_trace_enabled != 0)
/* Event kinds of runtime_trace_event that bodies record, as runtime.h numbers them. */
#define RUNTIME_TRACE_MEM_WRITE 4u
#define RUNTIME_TRACE_BRANCH 5u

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

/* An access to the cartridge or a jump marks bit 0 of pc: the bus is taken from the buffer. */
static inline int32_t vantle_ovl_prefetch_adjust(const GbaOverlayCallbacks* table, const RuntimeWaitTable* waits,
                                                 uint32_t cycles, uint32_t address, uint32_t pc, uint32_t thumb) {
    const int thumb_state = thumb != 0;
    if (waits->prefetch_on == 0) return 0;
    if (address - 0x08000000u < 0x08000000u) pc |= 1u;
    return table->prefetch_stall_delta(cycles, pc, thumb_state);
}

static inline int32_t vantle_ovl_prefetch_jump(const GbaOverlayCallbacks* table, const RuntimeWaitTable* waits,
                                               uint32_t pc, uint32_t thumb) {
    const int thumb_state = thumb != 0;
    if (waits->prefetch_on == 0) return 0;
    return table->prefetch_stall_delta(0u, (pc + (thumb_state ? 2u : 4u)) | 1u, thumb_state);
}

#define runtime_refill_cycles(target, thumb) vantle_ovl_refill_cycles(VANTLE_OVL_WAITS, target, thumb)
#define runtime_prefetch_adjust(cycles, address, pc, thumb) \
    vantle_ovl_prefetch_adjust(VANTLE_OVL, VANTLE_OVL_WAITS, cycles, address, pc, thumb)
#define runtime_prefetch_jump(pc, thumb) vantle_ovl_prefetch_jump(VANTLE_OVL, VANTLE_OVL_WAITS, pc, thumb)

/* The condition test and the flag updates work on the CPU record alone (reached through the
   table's cpu slot), so overlays do them inline, with the runtime's exact bits, instead of a
   call through the table for every instruction. The table keeps their slots. */
static inline int vantle_ovl_cond_passes(const ArmCpuState* cpu, uint32_t cond) {
    /* Bit f of entry c: condition c passes with the flags N, Z, C, V as the four bits of f. */
    static const uint16_t passes[16] = {0xF0F0u, 0x0F0Fu, 0xCCCCu, 0x3333u, 0xFF00u, 0x00FFu, 0xAAAAu, 0x5555u,
                                        0x0C0Cu, 0xF3F3u, 0xAA55u, 0x55AAu, 0x0A05u, 0xF5FAu, 0xFFFFu, 0x0000u};
    return (passes[cond & 0xFu] >> (cpu->cpsr >> 28)) & 1u;
}

/* New N, Z, C and V bits merged into the status word with one mask. */
static inline uint32_t vantle_ovl_merge_flags(ArmCpuState* cpu, uint32_t mask, uint32_t result, uint32_t carry,
                                              uint32_t overflow_bit31) {
    const uint32_t bits = (result & ARM_PSR_N) | ((result == 0u) << 30) | ((carry != 0u) << 29) |
                          ((overflow_bit31 >> 3) & ARM_PSR_V);
    cpu->cpsr = (cpu->cpsr & ~mask) | (bits & mask);
    return cpu->cpsr;
}

#define VANTLE_OVL_NZ (ARM_PSR_N | ARM_PSR_Z)
#define VANTLE_OVL_NZC (ARM_PSR_N | ARM_PSR_Z | ARM_PSR_C)
#define VANTLE_OVL_NZCV (ARM_PSR_N | ARM_PSR_Z | ARM_PSR_C | ARM_PSR_V)

static inline uint32_t vantle_ovl_set_nz(ArmCpuState* cpu, uint32_t result) {
    return vantle_ovl_merge_flags(cpu, VANTLE_OVL_NZ, result, 0u, 0u);
}

static inline uint32_t vantle_ovl_set_nzc_logic(ArmCpuState* cpu, uint32_t result, uint32_t carry) {
    return vantle_ovl_merge_flags(cpu, VANTLE_OVL_NZC, result, carry, 0u);
}

static inline uint32_t vantle_ovl_set_nzcv_add(ArmCpuState* cpu, uint32_t a, uint32_t b, uint32_t result) {
    return vantle_ovl_merge_flags(cpu, VANTLE_OVL_NZCV, result, result < a, ~(a ^ b) & (a ^ result));
}

static inline uint32_t vantle_ovl_set_nzcv_adc(ArmCpuState* cpu, uint32_t a, uint32_t b, uint32_t carry_in,
                                               uint32_t result) {
    uint64_t wide = a;
    wide += b;
    wide += carry_in != 0u;
    return vantle_ovl_merge_flags(cpu, VANTLE_OVL_NZCV, result, wide > 0xFFFFFFFFull, ~(a ^ b) & (a ^ result));
}

static inline uint32_t vantle_ovl_set_nzcv_sub(ArmCpuState* cpu, uint32_t a, uint32_t b, uint32_t result) {
    return vantle_ovl_merge_flags(cpu, VANTLE_OVL_NZCV, result, a >= b, (a ^ b) & (a ^ result));
}

static inline uint32_t vantle_ovl_set_nzcv_sbc(ArmCpuState* cpu, uint32_t a, uint32_t b, uint32_t carry_in,
                                               uint32_t result) {
    uint64_t wide = a;
    wide += ~b;
    wide += carry_in != 0u;
    return vantle_ovl_merge_flags(cpu, VANTLE_OVL_NZCV, result, wide > 0xFFFFFFFFull, (a ^ b) & (a ^ result));
}

#define arm_cond_passes(cond) vantle_ovl_cond_passes(VANTLE_OVL_CPU, cond)
#define arm_set_nz(result) vantle_ovl_set_nz(VANTLE_OVL_CPU, result)
#define arm_set_nzc_logic(result, carry) vantle_ovl_set_nzc_logic(VANTLE_OVL_CPU, result, carry)
#define arm_set_nzcv_add(a, b, result) vantle_ovl_set_nzcv_add(VANTLE_OVL_CPU, a, b, result)
#define arm_set_nzcv_adc(a, b, carry_in, result) vantle_ovl_set_nzcv_adc(VANTLE_OVL_CPU, a, b, carry_in, result)
#define arm_set_nzcv_sub(a, b, result) vantle_ovl_set_nzcv_sub(VANTLE_OVL_CPU, a, b, result)
#define arm_set_nzcv_sbc(a, b, carry_in, result) vantle_ovl_set_nzcv_sbc(VANTLE_OVL_CPU, a, b, carry_in, result)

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

#endif /* VANTLE_OVERLAY_RUNTIME_ARM_H */
