/* The records of a run of guest instructions that emitted code executes on a private register
   file and wait table, settled into the runtime at its end (private memory of a multiplayer
   slice, native regions). C++ only: runtime.h names the region for its C functions, and only
   C++ reads it. Besides their fields the records carry the names a native-region block of
   generated code calls them by, in place of the runtime's (runtime/native_region.h defines
   them); the layout stays that of a C record. */
#ifndef VANTLE_RUNTIME_NATIVE_REGION_RECORDS_H
#define VANTLE_RUNTIME_NATIVE_REGION_RECORDS_H

#ifndef __cplusplus
#error "runtime/native_region_records.h is C++ only"
#endif

#include <cstddef>
#include <type_traits>

/* An overlay's header gives the runtime's names through its table instead. */
#ifndef VANTLE_OVERLAY_RUNTIME
#include "runtime/runtime.h"
#endif

struct RuntimeNativeRegionCpu {
    uint32_t R[16];             /* the region's register file */
    uint32_t cpsr;
    /* While a generated block runs: N, Z, C and V as 0 or 1, each its own value so that the
       compiler drops a flag no later instruction reads; cpsr's own four bits are stale then,
       and status() is the whole word. */
    uint32_t flag_n, flag_z, flag_c, flag_v;

    inline uint32_t status() const;
    inline void take_status(uint32_t psr);
    inline int vantle_inline_cond_passes(uint32_t cond) const;
    inline int arm_cond_passes(uint32_t cond) const;
    inline uint32_t vantle_inline_set_nz(uint32_t result);
    inline uint32_t arm_set_nz(uint32_t result);
    inline uint32_t vantle_inline_set_nzc_logic(uint32_t result, uint32_t carry);
    inline uint32_t arm_set_nzc_logic(uint32_t result, uint32_t carry);
    inline uint32_t vantle_inline_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result);
    inline uint32_t arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result);
    inline uint32_t vantle_inline_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
    inline uint32_t arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
    inline uint32_t vantle_inline_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result);
    inline uint32_t arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result);
    inline uint32_t vantle_inline_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
    inline uint32_t arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
    inline uint32_t arm_shift_lsl(uint32_t value, uint32_t amount, int set_carry);
    inline uint32_t arm_shift_lsr(uint32_t value, uint32_t amount, int set_carry);
    inline uint32_t arm_shift_asr(uint32_t value, uint32_t amount, int set_carry);
    inline uint32_t arm_shift_ror(uint32_t value, uint32_t amount, int set_carry);
    inline uint32_t vantle_cpsr_n() const;
    inline uint32_t vantle_cpsr_z() const;
    inline uint32_t vantle_cpsr_c() const;
    inline uint32_t vantle_cpsr_v() const;
    inline uint32_t cpsr_n() const;
    inline uint32_t cpsr_z() const;
    inline uint32_t cpsr_c() const;
    inline uint32_t cpsr_v() const;
    inline void write_carry(uint32_t carry);
};

struct RuntimeNativeRegion {
    RuntimeNativeRegionCpu cpu; /* R0-R15 and CPSR */
    RuntimeWaitTable waits;     /* the region's copy of the wait table */
    uint32_t elapsed_cycles;    /* cycles the region's instructions cost */
    uint32_t memory_accesses;   /* accesses made that disturb idle loops (work-RAM stores) */
    /* cycles the region may take (native regions: beyond their instructions' fetch and internal
       cycles, spent by their work-RAM accesses) */
    uint32_t budget;
    uint32_t instruction_count; /* instructions executed (with a nonzero charge) */
    uint32_t bus_pc;            /* pc of the last bus access, when bus_pc_valid */
    uint32_t bus_pc_valid;
    void*    bus;               /* the console bus the region belongs to; null once released */
    uint64_t begin_cycles;      /* g_runtime_cycles at begin */

    static constexpr int insn_trace = 0;
    inline int vantle_trace_enabled() const;
    inline int runtime_trace_enabled() const;
    inline int vantle_inline_should_yield() const;
    inline int runtime_should_yield() const;
    inline void vantle_inline_tick(uint32_t cycles);
    inline void runtime_tick(uint32_t cycles);
    inline bool memory_range(uint32_t address, uint32_t width, bool store);
    inline bool internal_fits(uint32_t cycles);
    inline uint32_t runtime_mem_cycles(uint32_t address, uint32_t width, int sequential) const;
    inline uint32_t vantle_inline_mem_cycles(uint32_t address, uint32_t width, int sequential) const;
    inline int32_t runtime_prefetch_adjust(uint32_t cycles, uint32_t address, uint32_t pc, uint32_t thumb) const;
    inline int32_t runtime_prefetch_jump(uint32_t pc, uint32_t thumb) const;
    inline uint32_t bus_read_u8(uint32_t address);
    inline uint32_t bus_read_u16(uint32_t address);
    inline uint32_t bus_read_u32(uint32_t address);
    inline void bus_write_u8(uint32_t address, uint32_t value);
    inline void bus_write_u16(uint32_t address, uint32_t value);
    inline void bus_write_u32(uint32_t address, uint32_t value);
    inline void runtime_insn_fp() const;
    inline void commit();
    inline bool again(uint32_t count, uint32_t cycles);
};

/* Laid out as a C record of the same fields, and copied as one. */
static_assert(std::is_standard_layout_v<RuntimeNativeRegion> && std::is_trivially_copyable_v<RuntimeNativeRegion>);
static_assert(sizeof(RuntimeNativeRegionCpu) == 84 && offsetof(RuntimeNativeRegionCpu, flag_n) == 68);
static_assert(sizeof(RuntimeNativeRegion) == 200 && offsetof(RuntimeNativeRegion, waits) == 84);
static_assert(offsetof(RuntimeNativeRegion, elapsed_cycles) == 160 && offsetof(RuntimeNativeRegion, bus) == 184);
static_assert(offsetof(RuntimeNativeRegion, begin_cycles) == 192);

#endif /* VANTLE_RUNTIME_NATIVE_REGION_RECORDS_H */
