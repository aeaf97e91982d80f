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

#include "runtime/native_region_records.h"

/* Inlined whatever the function's size: a call that took the region's address would keep its
   registers in memory. */
#define VANTLE_REGION_FN inline __attribute__((always_inline))

/* ---- the register file: status flags, conditions, register-specified shifts ---- */

VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::status() const {
    return (cpsr & ~VANTLE_PSR_NZCV) | (flag_n << 31) | (flag_z << 30) | (flag_c << 29) | (flag_v << 28);
}
VANTLE_REGION_FN void RuntimeNativeRegionCpu::take_status(uint32_t psr) {
    cpsr = psr;
    flag_n = (psr >> 31) & 1u;
    flag_z = (psr >> 30) & 1u;
    flag_c = (psr >> 29) & 1u;
    flag_v = (psr >> 28) & 1u;
}

VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_cpsr_n() const { return flag_n; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_cpsr_z() const { return flag_z; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_cpsr_c() const { return flag_c; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_cpsr_v() const { return flag_v; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::cpsr_n() const { return flag_n; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::cpsr_z() const { return flag_z; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::cpsr_c() const { return flag_c; }
VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::cpsr_v() const { return flag_v; }

VANTLE_REGION_FN int RuntimeNativeRegionCpu::vantle_inline_cond_passes(uint32_t cond) const {
    return vantle_cond_passes_nzcv(flag_n, flag_z, flag_c, flag_v, cond);
}
VANTLE_REGION_FN int RuntimeNativeRegionCpu::arm_cond_passes(uint32_t cond) const { return vantle_inline_cond_passes(cond); }

/* The flag updates: the same values as the runtime's helpers, each flag on its own. */
#define VANTLE_REGION_FLAGS(name, params, body)                                                     \
    VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::vantle_inline_##name params { body return status(); } \
    VANTLE_REGION_FN uint32_t RuntimeNativeRegionCpu::arm_##name params { body return status(); }

#define VANTLE_REGION_NZ(result) flag_n = (result) >> 31; flag_z = (result) == 0u;
VANTLE_REGION_FLAGS(set_nz, (uint32_t result), VANTLE_REGION_NZ(result))
VANTLE_REGION_FLAGS(set_nzc_logic, (uint32_t result, uint32_t carry), VANTLE_REGION_NZ(result) flag_c = carry != 0u;)
VANTLE_REGION_FLAGS(set_nzcv_add, (uint32_t a, uint32_t b, uint32_t result),
                    VANTLE_REGION_NZ(result) flag_c = result < a; flag_v = (~(a ^ b) & (a ^ result)) >> 31;)
VANTLE_REGION_FLAGS(set_nzcv_adc, (uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result),
                    VANTLE_REGION_NZ(result) flag_c = ((uint64_t)a + (uint64_t)b + (uint64_t)(carry_in != 0u)) > 0xFFFFFFFFull;
                    flag_v = (~(a ^ b) & (a ^ result)) >> 31;)
VANTLE_REGION_FLAGS(set_nzcv_sub, (uint32_t a, uint32_t b, uint32_t result),
                    VANTLE_REGION_NZ(result) flag_c = a >= b; flag_v = ((a ^ b) & (a ^ result)) >> 31;)
VANTLE_REGION_FLAGS(set_nzcv_sbc, (uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result),
                    VANTLE_REGION_NZ(result) flag_c = ((uint64_t)a + (uint64_t)(~b) + (uint64_t)(carry_in != 0u)) > 0xFFFFFFFFull;
                    flag_v = ((a ^ b) & (a ^ result)) >> 31;)
#undef VANTLE_REGION_NZ
#undef VANTLE_REGION_FLAGS

VANTLE_REGION_FN void RuntimeNativeRegionCpu::write_carry(uint32_t carry) { flag_c = carry & 1u; }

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

/* taken ? value : kept, as arithmetic: a compiler may turn a conditional expression back into
   a branch on the guest condition, which a division's conditional subtracts mispredict half
   the time. */
VANTLE_REGION_FN uint32_t vantle_region_select(int taken, uint32_t value, uint32_t kept) {
    return kept ^ ((value ^ kept) & (0u - (uint32_t)taken));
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

/* A multiply's internal cycles: those past the one the instruction's bound holds must fit in
   what begin left of the budget, or the instruction's own text runs it with its own tick. */
VANTLE_REGION_FN bool RuntimeNativeRegion::internal_fits(uint32_t cycles) {
    const uint32_t extra = cycles > 1u ? cycles - 1u : 0u;
    if (extra > budget) return false;
    budget -= extra;
    return true;
}

/* The bus's access cost from the region's copy of the wait table. */
VANTLE_REGION_FN uint32_t RuntimeNativeRegion::runtime_mem_cycles(uint32_t address, uint32_t width, int sequential) const {
    return wait_table_access_cycles(&waits, address, width, sequential);
}

VANTLE_REGION_FN uint32_t RuntimeNativeRegion::vantle_inline_mem_cycles(uint32_t address, uint32_t width,
                                                                      int sequential) const {
    return runtime_mem_cycles(address, width, sequential);
}

/* As the header's: the buffer they move is the runtime's, which nothing in a region reads
   otherwise. */
VANTLE_REGION_FN int32_t RuntimeNativeRegion::runtime_prefetch_adjust(uint32_t cycles, uint32_t address, uint32_t pc,
                                                            uint32_t thumb) const {
    if (waits.prefetch_on == 0) return 0;
    return ::runtime_prefetch_stall_delta(cycles, wait_table_prefetch_pc(pc, address), (int)thumb);
}

VANTLE_REGION_FN int32_t RuntimeNativeRegion::runtime_prefetch_jump(uint32_t pc, uint32_t thumb) const {
    if (waits.prefetch_on == 0) return 0;
    return ::runtime_prefetch_stall_delta(0u, wait_table_prefetch_jump_pc(pc, (int)thumb), (int)thumb);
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
    g_cpu.cpsr = cpu.status();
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

/* Whether a straight region's branch back to its start, charging `cycles`, may run the next
   `count` instructions inside it: what commit and begin would answer there, with the branch's
   tick taken inline first. Yes leaves the budget as begin would have (its accesses' share). */
VANTLE_REGION_FN bool RuntimeNativeRegion::again(uint32_t count, uint32_t cycles) {
    const uint32_t n = (int32_t)cycles < 0 ? 0u : cycles;
    // The pass before kept every tick short of the next host-service multiple (begin or this
    // test counted it), the branch's included.
    const uint32_t served = ((g_runtime_service_count + instruction_count + (n != 0u ? 1u : 0u)) & 0x3FFFu);
    if (VANTLE_UNLIKELY(served + count >= 0x4000u)) return false;
    // Begin's floor test below the branch's tick: the tick's own test passes with it.
    const uint32_t bound = count * vantle_native_region_instruction_bound(waits, cpu.R[15]);
    const int64_t after = g_runtime_event_budget - (int64_t)elapsed_cycles - (int64_t)n - (int64_t)bound;
    if (VANTLE_UNLIKELY(!(after > g_runtime_region_floor))) return false;
    const int64_t slack = after - g_runtime_region_floor - 1;
    budget = slack > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)slack;
    return true;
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
    region.cpu.take_status(g_cpu.cpsr);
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

/* ---- loop regions ---- */
/* A loop region's watch over its back-edge. Idle-loop elision weighs every visit of a
   back-edge against the last: a visit whose registers changed only records itself. So the
   region takes its branch again itself while the registers it writes keep changing (the others
   cannot), compared first with the back-edge's record, then with the visit before; any other
   visit leaves the region and is made for real. The visits made inside reach the record in one
   step when the region ends (record_visit, then the written registers as they were).
   Free: the back-edge is no idle site, or visits do nothing now. Stop: the back-edge's record
   holds no visit yet, so the first visit leaves the region and makes one.
   A record found lately is taken from the runtime's recent slots, as runtime_idle_watch would
   answer (it also makes the record the last one seen, which only saves lookups). */
struct RuntimeNativeLoop {
    enum Mode : uint32_t { kFree, kWatch, kStop };
    RuntimeIdleRecord* record = nullptr;
    uint32_t mode = kFree;
    uint32_t visits = 0;         /* visits inside the region not yet in the record */
    uint32_t visit_n = 0, visit_z = 0, visit_c = 0, visit_v = 0; /* the last such visit's flags */
    uint32_t visit_elapsed = 0;  /* and the region's cycles at it */
    uint32_t count = 0;          /* the loop's weight */
    uint64_t room = 0;           /* the most the region's ticks may take in all */
    uint64_t iteration = 0;      /* the most one iteration's ticks take */
    uint32_t alu_bound = 0;      /* the most one ALU instruction's tick takes */
    uint32_t branch_bound = 0;   /* and the closing branch's */
    uint32_t service_left = 0;   /* ticks to the next host-service multiple */

    /* alu: the loop's ALU instructions, shifts: those shifting by a register, weight: the
       loop's instructions with the branch three times, reserved: the weight begin reserved
       for (this loop's, or the first loop's of a chain). */
    VANTLE_REGION_FN RuntimeNativeLoop(const RuntimeNativeRegion& region, uint32_t site, uint32_t reserved, uint32_t weight,
                                       uint32_t alu, uint32_t shifts, int idle_site)
        : count(weight) {
        // The most an instruction's ticks take: a sequential fetch for an ALU instruction (one
        // more cycle shifting by a register), fetch and refill for the branch.
        const uint32_t top = (site >> 24) & 0xFu;
        const RuntimeWaitTable& w = region.waits;
        const uint32_t s = w.S16[top] > w.S32[top] ? w.S16[top] : w.S32[top];
        const uint32_t n = w.N16[top] > w.N32[top] ? w.N16[top] : w.N32[top];
        alu_bound = 1u + s;
        branch_bound = 3u + 2u * s + n;
        iteration = (uint64_t)alu * alu_bound + shifts + branch_bound;
        // What the ticks may take in all: begin reserved its weight's most and left the rest
        // as budget.
        room = (uint64_t)region.budget + (uint64_t)reserved * vantle_native_region_instruction_bound(w, site);
        service_left = 0x4000u - (g_runtime_service_count & 0x3FFFu);
        if (idle_site == 0 || g_runtime_idle_acts == 0) return;
        record = site == g_runtime_idle_site ? g_runtime_idle_record : watch(site);
        mode = record != nullptr ? kWatch : kStop;
    }

    /* The back-edge's record when it holds a visit, else null, as runtime_idle_watch answers:
       from its recent slot when the slot holds it. The call's other conditions hold already:
       elision acts (g_runtime_idle_acts), no session step; shadow mode, in which no region
       begins, is tested again all the same (gcc lays the regions out better with it). */
    VANTLE_REGION_FN static RuntimeIdleRecord* watch(uint32_t site) {
        const RuntimeIdleRecent& slot = g_runtime_idle_recent[runtime_idle_recent_slot(site)];
        RuntimeIdleRecord* const rec = slot.entry;
        if (VANTLE_LIKELY(slot.site == site && rec != nullptr && g_runtime_shadow_tick == 0))
            return rec->valid != 0 ? rec : nullptr;
        return ::runtime_idle_watch(site);
    }

    /* Whether one more iteration's ticks at their most stay above the floor and below the
       next host-service multiple. */
    VANTLE_REGION_FN bool room_for_iteration(const RuntimeNativeRegion& region) const {
        return (uint64_t)region.elapsed_cycles + iteration <= room && region.instruction_count + count < service_left;
    }

    /* A written register's value at the visit before the region's first. */
    VANTLE_REGION_FN uint32_t last_visit(uint32_t r, uint32_t now) const {
        return mode == kWatch ? record->registers[r] : now;
    }

    /* Whether the region takes its back-edge once more: a visit idle-loop elision would only
       record (any while free, one with changed registers while watching), with room for a
       whole iteration. */
    VANTLE_REGION_FN bool again(const RuntimeNativeRegion& region, bool changed) {
        // The watch first and on its own: the compiler tests the mode once per visit then.
        if (VANTLE_LIKELY(mode == kWatch)) {
            if (!changed || !room_for_iteration(region)) return false;
            count_visit(region);
            return true;
        }
        return mode == kFree && room_for_iteration(region);
    }

    /* A visit it may pass over with no room left for a whole iteration: the tail runs what fits. */
    VANTLE_REGION_FN bool tail(const RuntimeNativeRegion& region, bool changed) {
        if (VANTLE_LIKELY(mode == kWatch)) {
            if (!changed) return false;
            count_visit(region);
            return true;
        }
        return mode == kFree;
    }

    /* Whether one more tick of at most `bound` cycles stays inside. */
    VANTLE_REGION_FN bool fits(const RuntimeNativeRegion& region, uint32_t bound) const {
        return (uint64_t)region.elapsed_cycles + bound <= room && region.instruction_count + 1u < service_left;
    }

    /* A visit passed over while watching. */
    VANTLE_REGION_FN void count_visit(const RuntimeNativeRegion& region) {
        ++visits;
        visit_n = region.cpu.flag_n;
        visit_z = region.cpu.flag_z;
        visit_c = region.cpu.flag_c;
        visit_v = region.cpu.flag_v;
        visit_elapsed = region.elapsed_cycles;
    }

    /* The record as the last visit inside would have left it, but for the registers the loop
       writes, which the caller then stores as they were at that visit. */
    VANTLE_REGION_FN void record_visit(const RuntimeNativeRegion& region) const {
        RuntimeIdleRecord& rec = *record;
        const uint32_t* r = region.cpu.R;
        rec.registers[0] = r[0], rec.registers[1] = r[1], rec.registers[2] = r[2], rec.registers[3] = r[3];
        rec.registers[4] = r[4], rec.registers[5] = r[5], rec.registers[6] = r[6], rec.registers[7] = r[7];
        rec.registers[8] = r[8], rec.registers[9] = r[9], rec.registers[10] = r[10], rec.registers[11] = r[11];
        rec.registers[12] = r[12], rec.registers[13] = r[13], rec.registers[14] = r[14];
        // A loop region's instructions write no status bits but the flags.
        rec.cpsr = (region.cpu.cpsr & ~VANTLE_PSR_NZCV) | (visit_n << 31) | (visit_z << 30) | (visit_c << 29) | (visit_v << 28);
        rec.prefetch_head = g_runtime_waits.prefetch_head;
        rec.cycles = region.begin_cycles + visit_elapsed;
        rec.epoch = *g_runtime_idle_epoch_slot;
        rec.armed = 0;
        rec.repeats = 0;
        rec.valid = 1;
    }
};

#undef VANTLE_REGION_FN
#undef VANTLE_REGION_EACH_REGISTER

#endif /* VANTLE_RUNTIME_NATIVE_REGION_H */
