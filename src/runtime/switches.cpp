// The runtime's environment switches, read once at start-up into one record; the trace
// switches are read again when the host resets the trace.
#include <cstdlib>
#include <cstring>

#include "common/env.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

// Presence alone counts, whatever the value: VANTLE_SWI_LOG=0 still sets swi_log.
bool is_set(const char* name) { return std::getenv(name) != nullptr; }

// Exactly "0" turns these off; anything else, or nothing, leaves them on.
bool on_unless_zero(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr || std::strcmp(text, "0") != 0;
}

// Unset and unparsable text both give 0; `present` tells an unset variable from one that says 0.
// Base 0 takes the base from the prefix, so "0x20" is 32 and "020" is 16, while base 10 stops at
// the x and reads "0x20" as 0.
u64 read_number(const char* name, int base, bool* present = nullptr) {
    const char* text = std::getenv(name);
    if (present != nullptr) *present = text != nullptr;
    return text != nullptr ? std::strtoull(text, nullptr, base) : 0;
}

RuntimeSwitches read_switches() {
    RuntimeSwitches s;
    s.cycle_probe_lo = read_number("VANTLE_CYC_LO", 10);
    s.cycle_probe_hi = read_number("VANTLE_CYC_HI", 10);
    // The upper bound is what turns the probe on; a lower bound alone does nothing. With 100 and
    // 200, events are printed while the clock is from 100 to 200, both included.
    s.cycle_probe_on = s.cycle_probe_hi != 0;
    const char* phase = std::getenv("VANTLE_PHASE_PROF");
    // Off when unset, the reverse of on_unless_zero; any text but "0" turns it on.
    s.profile_scanlines = phase != nullptr && std::strcmp(phase, "0") != 0;
    s.abort_irq_depth = static_cast<u32>(read_number("VANTLE_ABORT_ON_IRQ_DEPTH", 10));
    s.idle_elision = on_unless_zero("VANTLE_IDLE_ELISION");
    s.vcount_spin_elision = on_unless_zero("VANTLE_VCOUNT_SPIN_ELISION");
    s.idle_counters = on_unless_zero("VANTLE_IDLE_COUNTERS");
    return s;
}

}  // namespace

// Read before the other start-up code of the runtime, which consults it.
RuntimeSwitches g_runtime_switches __attribute__((init_priority(150))) = read_switches();

// Assigns each trace field afresh, so a variable removed since the last reading clears its switch.
// The fields filled by read_switches keep their start-up values.
void read_trace_switches() {
    RuntimeSwitches& s = g_runtime_switches;
    s.abort_on_bios_write = is_set("VANTLE_ABORT_ON_BIOS_WRITE");
    // The flag is separate from the address, so address 0 can be watched too.
    s.write_addr = static_cast<u32>(read_number("VANTLE_ABORT_ON_MEM_WRITE_ADDR", 0, &s.abort_on_write_addr));
    s.write_min_frame = read_number("VANTLE_ABORT_ON_MEM_WRITE_MIN_FRAME", 0);
    s.write_value = static_cast<u32>(read_number("VANTLE_ABORT_ON_MEM_WRITE_VALUE", 0, &s.write_value_filter));
    s.abort_on_read_high = is_set("VANTLE_ABORT_ON_MEM_READ_HIGH");
    s.branches_before_abort = static_cast<u32>(read_number("VANTLE_ABORT_AFTER_BRANCHES", 10, &s.abort_after_branches));
    s.branch_pc = static_cast<u32>(read_number("VANTLE_ABORT_ON_BRANCH_PC", 0, &s.abort_on_branch_pc));
    const u32 depth = static_cast<u32>(read_number("VANTLE_TRACE_DUMP_DEPTH", 0));
    // Unset, 0 or unparsable text gives 160 entries; "0x40" gives 64.
    s.dump_depth = depth != 0 ? depth : 160;
    s.swi_log = is_set("VANTLE_SWI_LOG");
    // An abort switch turns the event trace on by itself, even with VANTLE_RUNTIME_TRACE unset.
    // The SWI log, the value filter and the minimum frame do not.
    const bool events = switch_text_on(std::getenv("VANTLE_RUNTIME_TRACE")) || is_set("VANTLE_TRACE_ON_DISPATCH_MISS") ||
                        s.abort_on_bios_write || s.abort_on_write_addr || s.abort_on_read_high ||
                        s.abort_after_branches || s.abort_on_branch_pc;
    g_runtime_trace_enabled = events ? 1 : 0;
    g_runtime_insn_trace = switch_text_on(std::getenv("VANTLE_INSN_TRACE")) ? 1 : 0;
    runtime_refresh_region_floor();
}

}  // namespace vantle
