// Idle-loop elision: generated code calls runtime_idle_backedge at the back-edge of loops the
// generator recognised as possible idle loops. Once an iteration is proven a pure repetition
// (same registers and status, nothing disturbed, the same number of cycles), whole
// iterations are skipped up to just before the next device event, so the devices catch up in
// one step instead of thousands of iterations. A VCOUNT poll at the loop head is the one
// disturbance accepted. Registers that only count the loop's passes (idle_counters.h) may
// change by their steps; a skip advances them by as many. Guest thread only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/idle_counters.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

namespace {
const u64 g_no_epoch = 0;
const RuntimeIdleRecent g_no_recent[RUNTIME_IDLE_RECENT_SLOTS] = {};
}

extern "C" {
u32 g_runtime_idle_site = RUNTIME_IDLE_NO_SITE;
RuntimeIdleRecord* g_runtime_idle_record = nullptr;
const u64* g_runtime_idle_epoch_slot = &g_no_epoch;
// Starts at "may": a stale 1 only makes loop regions leave at their first visit.
u32 g_runtime_idle_acts = 1;
const RuntimeIdleRecent* g_runtime_idle_recent = g_no_recent;
}

namespace vantle {

namespace {

constexpr u32 kVcountAddress = 0x04000006;
constexpr u32 kMaxRepeats = 0x7FFFFFFF;

// The last I/O read was the loop head's poll of VCOUNT.
bool vcount_spin(const ConsoleLink& console, u32 site) {
    if (!runtime_switches().vcount_spin_elision || console.last_mmio_read_pc != site) return false;
    const u32 address = console.last_mmio_read_addr;
    const u32 width = console.last_mmio_read_width;
    return width != 0 && address <= kVcountAddress && kVcountAddress < address + width;
}

// A loop that is not idle usually changes the same register every iteration (a counter, a
// shifted bit): that register is compared first, so the common visit is rejected by one
// predictable compare; the full compare remembers the first register it finds changed. A
// counter must have moved by its step, and is never the one remembered: generated code's
// inline back-edge would take every later visit for a mere change then.
bool same_registers(IdleSite& rec) {
    const unsigned hint = rec.changed_register;
    if (rec.registers[hint] != g_cpu.R[hint]) return false;
    const unsigned counters = rec.counter_mask;
    for (unsigned i = 0; i < 15; ++i) {
        if ((counters >> i & 1u) != 0) {
            if (g_cpu.R[i] - rec.registers[i] != static_cast<u32>(static_cast<s32>(rec.counter_step[i]))) return false;
        } else if (rec.registers[i] != g_cpu.R[i]) {
            rec.changed_register = static_cast<u8>(i);
            return false;
        }
    }
    return true;
}

// The shift the tick divides by (discount_cycles), and the carry it holds: 0 without one.
u32 tick_shift() { return std::min<u32>(g_runtime_cycle_discount_shift, 8); }
u32 tick_carry(u32 shift) { return shift == 0 ? 0 : clock_state().cycle_discount_carry; }

constexpr u64 kLineCycles = gba::GbaPpu::kCyclesPerLine;
constexpr u64 kFrameCycles = gba::GbaPpu::kCyclesPerFrame;

// The picture unit's place in its frame, in cycles, once it is handed what it is owed.
u64 owed_position(const RuntimeState& state) {
    const gba::GbaPpu& ppu = *state.console.ppu;
    return u64{ppu.line} * kLineCycles + u64{ppu.dot} * gba::GbaPpu::kCyclesPerDot + ppu.dot_cycles +
           state.clock.pending_cycles;
}

// The cycles from now to the first HBlank start (when the poll read DISPSTAT) or line end
// after the loop's poll: the picture unit's counters the poll read stay as it saw them until
// then, whether or not the horizon stops there. The devices may still be owed many lines.
s64 cycles_to_counter_change(const RuntimeState& state, u64 now) {
    constexpr u64 kHBlank = u64{gba::GbaPpu::kHBlankDot} * gba::GbaPpu::kCyclesPerDot;
    constexpr u64 kLine = gba::GbaPpu::kCyclesPerLine;
    const gba::GbaPpu* ppu = state.console.ppu;
    const u64 owed = state.clock.pending_cycles;
    const u64 since_poll = now - state.console.last_mmio_read_cycles;
    if (ppu == nullptr || since_poll > owed || owed > (u64{1} << 40)) return 0;
    const u64 present = u64{ppu->dot} * gba::GbaPpu::kCyclesPerDot + ppu->dot_cycles;  // into the line
    const u64 poll = present + (owed - since_poll);
    const u64 phase = poll % kLine;
    const bool status = state.console.last_mmio_read_addr < kVcountAddress;
    const u64 change = poll - phase + (status && phase < kHBlank ? kHBlank : kLine);
    return static_cast<s64>(change - present) - static_cast<s64>(owed);
}

// The counters and the flags one pass leaves: each skipped pass added its steps, and a
// counter's step left the flags when one does.
void advance_counters(const IdleSite& rec, u64 iterations) {
    for (unsigned r = 0; r < 8; ++r) {
        if ((rec.counter_mask >> r & 1u) != 0)
            g_cpu.R[r] += static_cast<u32>(static_cast<u64>(static_cast<s64>(rec.counter_step[r])) * iterations);
    }
    if (rec.counter_flags != 0) {
        const unsigned r = rec.counter_flags - 1u;
        g_cpu.cpsr = (g_cpu.cpsr & 0x0FFF'FFFFu) | idle_counter_flags(g_cpu.R[r], rec.counter_step[r]);
    }
}

// Charges `iterations` passes of `period` undiscounted cycles as their ticks would have.
void charge_iterations(RuntimeState& state, const IdleSite& rec, u64 now, u64 period, u32 shift, u64 iterations,
                       bool spin) {
    const u64 total = tick_carry(shift) + iterations * period;
    const u64 skip = total >> shift;
    if (shift != 0) state.clock.cycle_discount_carry = static_cast<u32>(total & ((u64{1} << shift) - 1));
    state.clock.pending_cycles += skip;
    g_runtime_cycles = now + skip;
    state.clock.event_budget = static_cast<s64>(state.clock.event_budget) - static_cast<s64>(skip);
    advance_counters(rec, iterations);
    ++state.idle.confirmed_sites;
    state.idle.skipped_iters += iterations;
    state.idle.skipped_cycles += skip;
    if (spin) ++state.clock.vcount_spin_progress;
}

// Whole passes that fit the budget, leaving at least one cycle of it so that the next tick
// crosses the horizon and hands the devices every skipped cycle at once.
u64 passes_within(s64 room_budget, u64 period, u32 shift) {
    if (room_budget <= 0 || room_budget > (s64{1} << 40)) return 0;
    const u64 room = ((static_cast<u64>(room_budget) - 1) << shift) + ((u64{1} << shift) - 1) - tick_carry(shift);
    return room / period;
}

// A VCOUNT poll whose value only decides whether the loop goes round (IdleCounters'
// poll): its passes may be skipped across line ends as long as every skipped pass read a line
// on which the loop goes round, and the poll register and the flags are left as the last
// skipped pass's read made them. The read's clock is known to the cycle, its place in a pass
// to one discounted cycle: a last pass whose read could fall on either side of a line end is
// not skipped. False when this does not apply and nothing was done.
bool skip_poll_lines(RuntimeState& state, const IdleSite& rec, u64 now, u64 period, u32 shift) {
    const ConsoleLink& console = state.console;
    if (rec.poll_register == 0 || rec.counter_flags != 0 || console.ppu == nullptr ||
        console.last_mmio_read_addr != kVcountAddress || console.last_mmio_read_width > 2 ||
        g_runtime_bus_read_override != nullptr)
        return false;
    const u64 read = console.last_mmio_read_cycles;
    if (read > now || now - read >= kFrameCycles || state.clock.pending_cycles > (u64{1} << 40)) return false;
    IdleCounters poll;
    poll.poll_compare = rec.poll_compare;
    poll.poll_condition = static_cast<u8>(rec.poll_condition);
    // Places are kept one frame up, so that the read's, before now, stays positive.
    const u64 here = owed_position(state) + kFrameCycles;
    const auto place = [&](u64 clock) { return here + clock - now; };
    const auto line_at = [&](u64 clock) { return static_cast<u32>(place(clock) / kLineCycles % gba::GbaPpu::kLinesPerFrame); };
    const u32 p = rec.poll_register - 1u;
    const u32 seen = line_at(read);
    if (g_cpu.R[p] != seen || (g_cpu.cpsr >> 28) != (idle_compare_flags(seen, poll.poll_compare) >> 28) ||
        !idle_poll_continues(poll, seen))
        return false;
    // The first line end after the read that starts a line the loop leaves on.
    u64 limit = passes_within(state.clock.event_budget, period, shift);
    u64 end = (place(read) / kLineCycles + 1) * kLineCycles;
    for (u32 lines = 0; lines < gba::GbaPpu::kLinesPerFrame; ++lines, end += kLineCycles) {
        if (idle_poll_continues(poll, static_cast<u32>(end / kLineCycles % gba::GbaPpu::kLinesPerFrame))) continue;
        // Pass k reads at most one discounted cycle after read + k periods: before the end.
        const u64 leave = now + end - here;
        const u64 before = leave > read + 1 ? ((leave - read - 1) << shift) / period : 0;
        limit = std::min(limit, before);
        break;
    }
    const u64 first = read << shift, last = first + (u64{1} << shift) - 1;
    u64 passes = limit;
    while (passes > 0 && line_at((first + passes * period) >> shift) != line_at((last + passes * period) >> shift))
        --passes;
    if (passes == 0) return false;
    const u32 value = line_at((first + passes * period) >> shift);
    charge_iterations(state, rec, now, period, shift, passes, true);
    g_cpu.R[p] = value;
    g_cpu.cpsr = (g_cpu.cpsr & 0x0FFF'FFFFu) | idle_compare_flags(value, poll.poll_compare);
    return true;
}

// Skips whole iterations of `period` undiscounted cycles, leaving at least one cycle of budget
// so that the next tick crosses the horizon and hands the devices every skipped cycle at once.
// Under a discount the skipped cycles pass through the carry as the ticks would have.
void skip_iterations(RuntimeState& state, const IdleSite& rec, u64 now, u64 period, u32 shift, bool spin) {
    if (spin && skip_poll_lines(state, rec, now, period, shift)) return;
    s64 room_budget = state.clock.event_budget;
    if (spin) {
        const s64 room = cycles_to_counter_change(state, now);
        if (room < room_budget) room_budget = room;
    }
    const u64 iterations = passes_within(room_budget, period, shift);
    if (iterations == 0) return;
    charge_iterations(state, rec, now, period, shift, iterations, spin);
}

// The undiscounted cycles since the record's visit, or 0 when they cannot be told: under a
// discount only the runtime's own records hold the carry of their time.
u64 undiscounted_period(const IdleSite& rec, u64 now, u32 shift) {
    if (shift == 0) return now - rec.cycles;
    if (rec.discount_shift != shift || rec.discount_cycles != rec.cycles || now < rec.cycles) return 0;
    const u64 raw = ((now - rec.cycles) << shift) + tick_carry(shift);
    return raw > rec.discount_carry ? raw - rec.discount_carry : 0;
}

// A visit of a valid record whose registers are unchanged: arms the site, or skips once the
// iteration has repeated with the same period.
[[gnu::noinline]] void visit_repetition(RuntimeState& state, IdleSite& rec, u32 site) {
    const u64 now = g_runtime_cycles;
    const u64 epoch = state.clock.idle_disturb_epoch;
    const bool spin = vcount_spin(state.console, site);
    const bool undisturbed = epoch == rec.epoch || (spin && epoch == rec.epoch + 1);
    const u32 shift = tick_shift();
    const u64 period = undiscounted_period(rec, now, shift);
    if (!undisturbed || rec.cpsr != g_cpu.cpsr || rec.prefetch_head != g_runtime_waits.prefetch_head || period == 0) {
        rec.armed = false;
        rec.repeats = 0;
        return;
    }
    if (rec.armed && rec.period == period) {
        if (rec.repeats < kMaxRepeats) {
            ++rec.repeats;
            skip_iterations(state, rec, now, period, shift, spin);
        }
    } else {
        rec.period = period;
        rec.armed = true;
        rec.repeats = 0;
    }
}

// A back-edge's entry in the table through the recent slots, created empty when `create`
// (the rare case: a loop not seen lately), else null when there is none.
[[gnu::noinline]] IdleSite* table_record(IdleState& idle, u32 site, bool create) {
    IdleState::Recent& slot = idle.recent[IdleState::recent_slot(site)];
    if (slot.entry != nullptr && slot.site == site) return slot.entry;
    if (create) {
        slot = {site, &idle.sites[site]};
    } else {
        const auto found = idle.sites.find(site);
        if (found == idle.sites.end()) return nullptr;
        slot = {site, &found->second};
    }
    return slot.entry;
}

// The record of a back-edge other than the last one seen, or null when it has none and
// `create` is false.
IdleSite* other_record(IdleState& idle, u32 site, bool create) {
    return idle.other != nullptr && idle.other_site == site ? idle.other : table_record(idle, site, create);
}

// `rec` (site's) becomes the last one seen and the last one the other.
void make_last(IdleState& idle, IdleSite* rec, u32 site) {
    idle.other = idle.last;
    idle.other_site = idle.last_site;
    idle.last = rec;
    idle.last_site = site;
}

// Generated code's inline back-edge takes the last one seen from these, its loop regions
// any recent one.
void publish_last(RuntimeState& state, u32 site, IdleSite* rec) {
    g_runtime_idle_site = site;
    g_runtime_idle_record = rec;
    g_runtime_idle_epoch_slot = &state.clock.idle_disturb_epoch;
    g_runtime_idle_recent = state.idle.recent.data();
}

// Looks for the loop's counters once, at its first visit here (THUMB cartridge code only).
void find_counters(const RuntimeState& state, IdleSite& rec, u32 site) {
    rec.counters_scanned = 1;
    const gba::GbaBus* bus = state.console.bus;
    if (bus == nullptr || (g_cpu.cpsr & ARM_PSR_T) == 0 || !runtime_switches().idle_counters) return;
    const IdleCounters found = scan_idle_counters(*bus, site);
    rec.counter_mask = found.mask;
    rec.counter_flags = static_cast<u8>(found.flag_counter + 1);
    for (unsigned r = 0; r < 8; ++r) rec.counter_step[r] = found.step[r];
    rec.poll_register = static_cast<u8>(found.poll_register + 1);
    rec.poll_compare = found.poll_compare;
    rec.poll_condition = found.poll_condition;
    unsigned hint = 0;
    while ((found.mask >> hint & 1u) != 0) ++hint;
    if ((found.mask >> rec.changed_register & 1u) != 0) rec.changed_register = static_cast<u8>(hint);
}

void report_idle_elision() {
    const IdleState& idle = runtime_state().idle;
    if (idle.skipped_cycles == 0) return;
    std::fprintf(stderr, "[idle] elided %llu loop iterations (%llu cycles) over %llu skip ops across %zu site(s)\n",
                 static_cast<unsigned long long>(idle.skipped_iters), static_cast<unsigned long long>(idle.skipped_cycles),
                 static_cast<unsigned long long>(idle.confirmed_sites), idle.sites.size());
}

}  // namespace

namespace {

// Whether runtime_idle_backedge looks at loops at all.
bool idle_elision_acts() {
    return !in_session_execution() && g_runtime_shadow_tick == 0 && runtime_switches().idle_elision;
}

}  // namespace

namespace {

// The back-edge's words as the running console gives them.
struct IdleSiteWords {
    u32 acts;
    u32 site;
    RuntimeIdleRecord* record;
    const u64* epoch_slot;
    const RuntimeIdleRecent* recent;
};

IdleSiteWords idle_site_words() {
    RuntimeState& state = runtime_state();
    const u32 elides = idle_elision_acts() ? 1u : 0u;
    const bool acts = elides != 0 && state.idle.last != nullptr;
    return {elides, acts ? state.idle.last_site : RUNTIME_IDLE_NO_SITE, acts ? state.idle.last : nullptr,
            &state.clock.idle_disturb_epoch, elides != 0 ? state.idle.recent.data() : g_no_recent};
}

}  // namespace

void refresh_idle_site() {
    const IdleSiteWords w = idle_site_words();
    g_runtime_idle_acts = w.acts;
    g_runtime_idle_site = w.site;
    g_runtime_idle_record = w.record;
    g_runtime_idle_epoch_slot = w.epoch_slot;
    g_runtime_idle_recent = w.recent;
}

bool idle_site_holds() {
    const IdleSiteWords w = idle_site_words();
    return g_runtime_idle_acts == w.acts && g_runtime_idle_site == w.site && g_runtime_idle_record == w.record &&
           g_runtime_idle_epoch_slot == w.epoch_slot && g_runtime_idle_recent == w.recent;
}

void register_idle_report() {
    if (runtime_switches().idle_elision) std::atexit(&report_idle_elision);
}

}  // namespace vantle

using namespace vantle;

// A native loop region about to run the loop closed by `site`: the site's record becomes the
// last one seen, as the region's first visit would make it, when it holds a visit; otherwise
// null, and the region makes its first visit for real. Nothing is counted as a visit. Which
// record is the last one seen only saves lookups, so a region that finds the record in the
// recent slots itself (RuntimeNativeLoop) leaves it as it is.
extern "C" RuntimeIdleRecord* runtime_idle_watch(u32 site) {
    if (!idle_elision_acts()) return nullptr;
    RuntimeState& state = runtime_state();
    IdleState& idle = state.idle;
    const bool last = idle.last != nullptr && idle.last_site == site;
    IdleSite* const rec = last ? idle.last : other_record(idle, site, false);
    if (rec == nullptr || !rec->valid) return nullptr;
    if (!last) make_last(idle, rec, site);
    publish_last(state, site, rec);
    return rec;
}

// Generated code's inline back-edge (generated_code.h) handles the common visit itself: the
// last site again, with its last changed register changed again, only recorded. Every other
// visit comes here.
extern "C" void runtime_idle_backedge(u32 site) {
    if (!idle_elision_acts()) {
        g_runtime_idle_site = RUNTIME_IDLE_NO_SITE;
        g_runtime_idle_acts = 0;
        g_runtime_idle_recent = g_no_recent;
        return;
    }
    g_runtime_idle_acts = 1;
    RuntimeState& state = runtime_state();
    IdleState& idle = state.idle;
    if (idle.last == nullptr || idle.last_site != site) make_last(idle, other_record(idle, site, true), site);
    IdleSite& rec = *idle.last;
    if (rec.counters_scanned == 0) find_counters(state, rec, site);
    if (rec.valid && same_registers(rec)) {
        visit_repetition(state, rec, site);
    } else {
        // Changed registers: not a repetition, whatever else holds.
        rec.armed = false;
        rec.repeats = 0;
    }
    std::memcpy(rec.registers, g_cpu.R, sizeof rec.registers);
    rec.cpsr = g_cpu.cpsr;
    rec.prefetch_head = g_runtime_waits.prefetch_head;
    rec.valid = true;
    rec.cycles = g_runtime_cycles;
    rec.epoch = state.clock.idle_disturb_epoch;
    rec.discount_shift = tick_shift();
    rec.discount_carry = tick_carry(rec.discount_shift);
    rec.discount_cycles = rec.cycles;
    publish_last(state, site, &rec);
}
