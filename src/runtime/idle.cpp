// Idle-loop elision: generated code calls runtime_idle_backedge at the back-edge of loops the
// generator recognised as possible idle loops. Once an iteration is proven a pure repetition
// (same registers and status, nothing disturbed, the same number of cycles), whole
// iterations are skipped up to just before the next device event, so the devices catch up in
// one step instead of thousands of iterations. A VCOUNT poll at the loop head is the one
// disturbance accepted. Guest thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
// predictable compare; the full compare remembers the first register it finds changed.
bool same_registers(IdleSite& rec) {
    const unsigned hint = rec.changed_register;
    if (rec.registers[hint] != g_cpu.R[hint]) return false;
    for (unsigned i = 0; i < 15; ++i) {
        if (rec.registers[i] != g_cpu.R[i]) {
            rec.changed_register = static_cast<u8>(i);
            return false;
        }
    }
    return true;
}

// Skips whole iterations, leaving at least one cycle of budget so that the next tick
// crosses the horizon and hands the devices every skipped cycle at once.
void skip_iterations(RuntimeState& state, u64 now, u64 period, bool spin) {
    const s64 budget = state.clock.event_budget;
    if (budget <= 0 || period >= static_cast<u64>(budget)) return;
    const u64 iterations = (static_cast<u64>(budget) - 1) / period;
    const u64 skip = iterations * period;
    state.clock.pending_cycles += skip;
    g_runtime_cycles = now + skip;
    state.clock.event_budget = budget - static_cast<s64>(skip);
    ++state.idle.confirmed_sites;
    state.idle.skipped_iters += iterations;
    state.idle.skipped_cycles += skip;
    if (spin) ++state.clock.vcount_spin_progress;
}

// A visit of a valid record whose registers are unchanged: arms the site, or skips once the
// iteration has repeated with the same period.
[[gnu::noinline]] void visit_repetition(RuntimeState& state, IdleSite& rec, u32 site) {
    const u64 now = g_runtime_cycles;
    const u64 epoch = state.clock.idle_disturb_epoch;
    const bool spin = vcount_spin(state.console, site);
    const bool undisturbed = epoch == rec.epoch || (spin && epoch == rec.epoch + 1);
    if (!undisturbed || rec.cpsr != g_cpu.cpsr || rec.prefetch_head != g_runtime_waits.prefetch_head ||
        now == rec.cycles) {
        rec.armed = false;
        rec.repeats = 0;
        return;
    }
    const u64 period = now - rec.cycles;
    if (rec.armed && rec.period == period) {
        if (rec.repeats < kMaxRepeats) {
            ++rec.repeats;
            skip_iterations(state, now, period, spin);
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

void refresh_idle_site() {
    RuntimeState& state = runtime_state();
    g_runtime_idle_acts = idle_elision_acts() ? 1u : 0u;
    const bool acts = g_runtime_idle_acts != 0 && state.idle.last != nullptr;
    g_runtime_idle_site = acts ? state.idle.last_site : RUNTIME_IDLE_NO_SITE;
    g_runtime_idle_record = acts ? state.idle.last : nullptr;
    g_runtime_idle_epoch_slot = &state.clock.idle_disturb_epoch;
    g_runtime_idle_recent = g_runtime_idle_acts != 0 ? state.idle.recent.data() : g_no_recent;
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
    publish_last(state, site, &rec);
}
