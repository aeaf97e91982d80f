/* Native-region blocks of generated code (C++ only; runtime/generated_code.h includes this).
   A block runs up to eight ALU, load and store instructions on a private register file, a local
   the compiler keeps in host registers, with no yield test and no tick of its own: the begin
   test answers 1 only when the per-instruction path could do nothing but run them (no yield,
   no device event, no host service, no trace, no break inside), and commit() charges and
   stores what their ticks and accesses would have left. A load or store outside plain work
   RAM commits and goes back to the instruction's per-instruction text.

   Every member is inline and takes the region by reference, so that nothing takes the region's
   address past inlining and the compiler can turn its registers into scalars. */
#ifndef VANTLE_RUNTIME_NATIVE_REGION_H
#define VANTLE_RUNTIME_NATIVE_REGION_H

#ifndef __cplusplus
#error "runtime/native_region.h is C++ only"
#endif

#include "runtime/runtime.h"

/* Inlined whatever the function's size: a call that took the region's address would keep its
   registers in memory. */
#define VANTLE_REGION_FN inline __attribute__((always_inline))

/* ---- the register file: status flags, conditions, register-specified shifts ---- */

VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_cpsr_n() const { return (cpsr >> 31) & 1u; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_cpsr_z() const { return (cpsr >> 30) & 1u; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_cpsr_c() const { return (cpsr >> 29) & 1u; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_cpsr_v() const { return (cpsr >> 28) & 1u; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::cpsr_n() const { return vantle_cpsr_n(); }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::cpsr_z() const { return vantle_cpsr_z(); }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::cpsr_c() const { return vantle_cpsr_c(); }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::cpsr_v() const { return vantle_cpsr_v(); }

VANTLE_REGION_FN int RuntimeNativeRegionCpu::vantle_inline_cond_passes(uint32_t cond) const { return vantle_cond_passes_on(cpsr, cond); }
VANTLE_REGION_FN int RuntimeNativeRegionCpu::arm_cond_passes(uint32_t cond) const { return vantle_cond_passes_on(cpsr, cond); }

/* The flag updates: the same bits as the runtime's helpers, merged into the region's CPSR. */
#define VANTLE_REGION_FLAGS(name, mask, params, bits)                                              \
    VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_inline_##name params { return merge(mask, bits); } \
    VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::arm_##name params { return merge(mask, bits); }

namespace vantle_region_detail {
VANTLE_REGION_FN uint32_t merge_into(uint32_t& psr, uint32_t mask, uint32_t bits) {
    psr = (psr & ~mask) | bits;
    return psr;
}
}  // namespace vantle_region_detail

#define merge(mask, bits) vantle_region_detail::merge_into(cpsr, mask, bits)
VANTLE_REGION_FLAGS(set_nz, VANTLE_PSR_NZ, (uint32_t result), vantle_inline_nz_bits(result))
VANTLE_REGION_FLAGS(set_nzc_logic, VANTLE_PSR_NZC, (uint32_t result, uint32_t carry), vantle_nzc_logic_bits(result, carry))
VANTLE_REGION_FLAGS(set_nzcv_add, VANTLE_PSR_NZCV, (uint32_t a, uint32_t b, uint32_t result), vantle_add_bits(a, b, result))
VANTLE_REGION_FLAGS(set_nzcv_adc, VANTLE_PSR_NZCV, (uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result),
                    vantle_adc_bits(a, b, carry_in, result))
VANTLE_REGION_FLAGS(set_nzcv_sub, VANTLE_PSR_NZCV, (uint32_t a, uint32_t b, uint32_t result), vantle_sub_bits(a, b, result))
VANTLE_REGION_FLAGS(set_nzcv_sbc, VANTLE_PSR_NZCV, (uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result),
                    vantle_sbc_bits(a, b, carry_in, result))
#undef merge
#undef VANTLE_REGION_FLAGS

VANTLE_REGION_FN void RuntimeNativeRegionCpu::write_carry(uint32_t carry) { cpsr = (cpsr & ~ARM_PSR_C) | ((carry & 1u) << 29); }

/* Register-specified shifts as the runtime's helpers: an amount of 0 leaves value and C. */
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::arm_shift_lsl(uint32_t value, uint32_t amount, int set_carry) {
    if (amount == 0) return value;
    if (amount < 32) {
        if (set_carry) write_carry((value >> (32 - amount)) & 1u);
        return value << amount;
    }
    if (set_carry) write_carry(amount == 32 ? (value & 1u) : 0u);
    return 0;
}

VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::arm_shift_lsr(uint32_t value, uint32_t amount, int set_carry) {
    if (amount == 0) return value;
    if (amount < 32) {
        if (set_carry) write_carry((value >> (amount - 1)) & 1u);
        return value >> amount;
    }
    if (set_carry) write_carry(amount == 32 ? (value >> 31) : 0u);
    return 0;
}

VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::arm_shift_asr(uint32_t value, uint32_t amount, int set_carry) {
    if (amount == 0) return value;
    if (amount < 32) {
        if (set_carry) write_carry((value >> (amount - 1)) & 1u);
        return (uint32_t)((int32_t)value >> amount);
    }
    if (set_carry) write_carry(value >> 31);
    return (value & 0x80000000u) ? 0xFFFFFFFFu : 0u;
}

VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::arm_shift_ror(uint32_t value, uint32_t amount, int set_carry) {
    if (amount == 0) return value;
    const uint32_t n = amount & 31u;
    const uint32_t result = n == 0 ? value : ((value >> n) | (value << (32 - n)));
    if (set_carry) write_carry(result >> 31);
    return result;
}

/* ---- the region: checks it never needs, charges, work-RAM accesses, commit ---- */

/* Begin refused trace, instruction trace and every yield, so these answer 0. */
VANTLE_REGION_FN int RuntimeNativeRegion::vantle_trace_enabled() const { return 0; }
VANTLE_REGION_FN int RuntimeNativeRegion::runtime_trace_enabled() const { return 0; }
VANTLE_REGION_FN int RuntimeNativeRegion::vantle_inline_should_yield() const { return 0; }
VANTLE_REGION_FN int RuntimeNativeRegion::runtime_should_yield() const { return 0; }
VANTLE_REGION_FN void RuntimeNativeRegion::runtime_insn_fp() const {}

/* A tick as the inline tick charges it; begin made sure none reaches the floor or the next
   host-service multiple. */
VANTLE_REGION_FN void RuntimeNativeRegion::vantle_inline_tick(uint32_t cycles) {
    const uint32_t n = (int32_t)cycles < 0 ? 0u : cycles;
    elapsed_cycles += n;
    instruction_count += n != 0u ? 1u : 0u;
}
VANTLE_REGION_FN void RuntimeNativeRegion::runtime_tick(uint32_t cycles) { vantle_inline_tick(cycles); }

/* Plain EWRAM (256 KiB at 0x02000000) or IWRAM (32 KiB at 0x03000000), no mirror, aligned to
   the access width, with the bus's arrays present and no write observer: the accesses the
   runtime serves straight from the arrays without touching anything else. The access's most
   (its cycles and a prefetch correction) must also fit in what begin left of the budget, or
   the instruction's own text runs it with its own tick. */
VANTLE_REGION_FN bool RuntimeNativeRegion::memory_range(uint32_t address, uint32_t width, bool) {
    const uint32_t offset = address & 0x00FFFFFFu;
    const uint32_t top = address >> 24;
    if (top == 2u) {
        if (offset > 0x40000u - width) return false;
    } else if (top == 3u) {
        if (offset > 0x8000u - width) return false;
    } else {
        return false;
    }
    if ((address & (width - 1u)) != 0u || g_runtime_ram_code_ram[top - 2u] == nullptr ||
        *g_runtime_write_observer_slot != nullptr)
        return false;
    const uint32_t wait = waits.N32[top] > waits.S32[top] ? waits.N32[top] : waits.S32[top];
    const uint32_t most = 1u + wait + waits.S16[(cpu.R[15] >> 24) & 0xFu];
    if (most > budget) return false;
    budget -= most;
    return true;
}

/* The bus's access cost from the region's copy of the wait table. */
VANTLE_REGION_FN uint32_t RuntimeNativeRegion::runtime_mem_cycles(uint32_t address, uint32_t width, int sequential) const {
    if (address > 0x0FFFFFFFu) return 1;
    const uint32_t i = address >> 24;
    if (i >= 0xEu) return waits.N16[i] + 1u;
    if (width == 4u) return (sequential ? waits.S32[i] : waits.N32[i]) + 1u;
    return (sequential ? waits.S16[i] : waits.N16[i]) + 1u;
}

/* As the header's: the prefetch head it moves is the runtime's, which nothing in a region
   reads otherwise. */
VANTLE_REGION_FN int32_t RuntimeNativeRegion::runtime_prefetch_adjust(uint32_t cycles, uint32_t address, uint32_t pc,
                                                            uint32_t thumb) const {
    if (waits.prefetch_on == 0 || address >= 0x08000000u) return 0;
    return ::runtime_prefetch_stall_delta(cycles, pc, (int)thumb);
}

namespace vantle_region_detail {
VANTLE_REGION_FN uint8_t* ram_at(uint32_t address) {
    const uint32_t top = address >> 24;
    return g_runtime_ram_code_ram[top - 2u] + (address & (top == 2u ? 0x3FFFFu : 0x7FFFu));
}
VANTLE_REGION_FN uint32_t load(uint32_t address, uint32_t width) {
    const uint8_t* p = ram_at(address);
    uint32_t value = p[0];
    if (width >= 2u) value |= (uint32_t)p[1] << 8;
    if (width == 4u) value |= ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    return value;
}
VANTLE_REGION_FN void store(uint32_t address, uint32_t width, uint32_t value) {
    uint8_t* p = ram_at(address);
    p[0] = (uint8_t)value;
    if (width >= 2u) p[1] = (uint8_t)(value >> 8);
    if (width == 4u) {
        p[2] = (uint8_t)(value >> 16);
        p[3] = (uint8_t)(value >> 24);
    }
}
}  // namespace vantle_region_detail

/* A load leaves the bus's access context at its instruction (committed at the end); a store
   disturbs idle loops, as the runtime's work-RAM paths do. */
VANTLE_REGION_FN uint32_t RuntimeNativeRegion::bus_read_u8(uint32_t address) {
    bus_pc = cpu.R[15];
    bus_pc_valid = 1u;
    return vantle_region_detail::load(address, 1u);
}
VANTLE_REGION_FN uint32_t RuntimeNativeRegion::bus_read_u16(uint32_t address) {
    bus_pc = cpu.R[15];
    bus_pc_valid = 1u;
    return vantle_region_detail::load(address, 2u);
}
VANTLE_REGION_FN uint32_t RuntimeNativeRegion::bus_read_u32(uint32_t address) {
    bus_pc = cpu.R[15];
    bus_pc_valid = 1u;
    return vantle_region_detail::load(address, 4u);
}
VANTLE_REGION_FN void RuntimeNativeRegion::bus_write_u8(uint32_t address, uint32_t value) {
    ++memory_accesses;
    vantle_region_detail::store(address, 1u, value);
}
VANTLE_REGION_FN void RuntimeNativeRegion::bus_write_u16(uint32_t address, uint32_t value) {
    ++memory_accesses;
    vantle_region_detail::store(address, 2u, value);
}
VANTLE_REGION_FN void RuntimeNativeRegion::bus_write_u32(uint32_t address, uint32_t value) {
    ++memory_accesses;
    vantle_region_detail::store(address, 4u, value);
}

/* Register by register with constant indices: the compiler turns a region's registers into
   scalars only when no access to them has a variable index (a loop, even an unrolled one). */
#define VANTLE_REGION_EACH_REGISTER(to, from)                                                         \
    do {                                                                                              \
        to[0] = from[0], to[1] = from[1], to[2] = from[2], to[3] = from[3], to[4] = from[4];           \
        to[5] = from[5], to[6] = from[6], to[7] = from[7], to[8] = from[8], to[9] = from[9];           \
        to[10] = from[10], to[11] = from[11], to[12] = from[12], to[13] = from[13], to[14] = from[14]; \
        to[15] = from[15];                                                                            \
    } while (0)

/* Registers, status word and R15 (the address after the last instruction run) back into the
   runtime, then the charge exactly as the region's ticks would have made it inline: clock,
   budget (the owed cycles follow it) and host-service count. */
VANTLE_REGION_FN void RuntimeNativeRegion::commit() {
    VANTLE_REGION_EACH_REGISTER(g_cpu.R, cpu.R);
    g_cpu.cpsr = cpu.cpsr;
    g_runtime_cycles += elapsed_cycles;
    g_runtime_event_budget -= (int64_t)elapsed_cycles;
    g_runtime_service_count += instruction_count;
    if (VANTLE_UNLIKELY((memory_accesses | bus_pc_valid) != 0u))
        ::runtime_native_region_settle_bus(memory_accesses, bus_pc, bus_pc_valid);
}

/* The most a region instruction costs without its data access: the code fetch (S or N) and
   one internal cycle (a load's, or a register-specified shift's). memory_range charges each
   work-RAM access's most against what is left. */
VANTLE_REGION_FN uint32_t vantle_native_region_instruction_bound(const RuntimeWaitTable& w, uint32_t address) {
    const uint32_t top = (address >> 24) & 0xFu;
    return 2u + (w.N32[top] > w.S32[top] ? w.N32[top] : w.S32[top]);
}

/* The common path of runtime_native_region_begin (its out-of-line form adds the checks the
   emitted gate makes): whether the count instructions at address may run at once, and if so
   the region filled from the runtime. */
VANTLE_REGION_FN int vantle_native_region_begin(RuntimeNativeRegion& region, uint32_t count, uint32_t address, uint32_t thumb) {
    (void)thumb;
    if (VANTLE_UNLIKELY(address < 0x4000u)) return 0;
    if (VANTLE_UNLIKELY((g_runtime_service_count & 0x3FFFu) + count >= 0x4000u)) return 0;
    // Every tick inside must leave the budget above the floor: the instructions' fixed most
    // now, what is left over for their accesses. The region floor is out of reach while
    // anything could act between the instructions (see runtime_refresh_region_floor).
    const uint32_t bound = count * vantle_native_region_instruction_bound(g_runtime_waits, address);
    const int64_t after = g_runtime_event_budget - (int64_t)bound;
    if (VANTLE_UNLIKELY(!(after > g_runtime_region_floor))) return 0;
    const int64_t slack = after - g_runtime_region_floor - 1;
    VANTLE_REGION_EACH_REGISTER(region.cpu.R, g_cpu.R);
    region.cpu.cpsr = g_cpu.cpsr;
    region.waits = g_runtime_waits;
    region.elapsed_cycles = 0;
    region.memory_accesses = 0;
    region.budget = slack > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)slack;
    region.instruction_count = 0;
    region.bus_pc = 0;
    region.bus_pc_valid = 0;
    region.bus = nullptr;
    region.begin_cycles = g_runtime_cycles;
    return 1;
}

#undef VANTLE_REGION_FN
#undef VANTLE_REGION_EACH_REGISTER

#endif /* VANTLE_RUNTIME_NATIVE_REGION_H */
