// The C-linkage counters and words that generated code's inline tick and yield test read, and
// their refresh. Guest thread only.
#include "runtime/inline_paths.h"

#include <cstdint>

#include "gba/bus.h"
#include "runtime/runtime_internal.h"

extern "C" {
u64 g_runtime_pending_mark = 0;
s64 g_runtime_event_budget = 0;
s64 g_runtime_tick_floor = INT64_MAX;
s64 g_runtime_region_floor = INT64_MAX;
u32 g_runtime_service_count = 0;
u32 g_runtime_yield_attention = 1;

u32 runtime_native_ram_base(void) { return g_runtime_native_ram_base; }

// A region runs several instructions with no yield test, trace or read override of their own,
// so anything that could act at one of them keeps every region's begin test failing.
void runtime_refresh_region_floor(void) {
    const bool clear = g_runtime_yield_attention == 0 && g_runtime_force_interp_hook == nullptr &&
                       g_runtime_force_interp_step_active == 0 && g_runtime_insn_trace == 0 &&
                       g_runtime_trace_enabled == 0 && g_runtime_bus_read_override == nullptr && g_runtime_break_pc == 0;
    g_runtime_region_floor = clear ? g_runtime_tick_floor : INT64_MAX;
}
}

namespace vantle {

bool g_discounted_tick_plain = false;

void refresh_tick_floor() {
    const RuntimeState& state = runtime_state();
    const gba::GbaBus* bus = state.console.bus;
    // The interrupt line counts whatever CPSR I says: the full tick tests I itself.
    const bool plain_but_discount = bus != nullptr && state.console.ppu != nullptr && !state.session.execution &&
                                    g_runtime_shadow_tick == 0 && !runtime_switches().cycle_probe_on &&
                                    bus->io.dma_cycle_debt == 0 && !bus->io.irq_pending() && !bus->io.halted;
    const bool plain = plain_but_discount && g_runtime_cycle_discount_shift == 0;
    g_runtime_tick_floor = plain ? 0 : INT64_MAX;
    g_discounted_tick_plain = plain_but_discount && !plain;
    runtime_refresh_region_floor();
}

void set_session_inline_paths() {
    // The session tick word is the session's own steps' to set (a program that runs no session
    // never writes it, so its generated code may drop the word's test altogether).
    g_runtime_tick_floor = INT64_MAX;
    g_discounted_tick_plain = false;
    g_runtime_yield_attention = 1;
    g_runtime_region_floor = INT64_MAX;
    refresh_idle_site();
}

bool session_inline_paths_hold() {
    return g_runtime_session_ticks == (g_runtime_cycle_discount_shift == 0 ? 1u : 0u) &&
           g_runtime_tick_floor == INT64_MAX && !g_discounted_tick_plain && g_runtime_yield_attention == 1 &&
           g_runtime_region_floor == INT64_MAX && idle_site_holds();
}

void refresh_yield_attention() {
    const RuntimeState& state = runtime_state();
    const gba::GbaBus* bus = state.console.bus;
    const bool quiet = !state.session.execution && !state.session.dispatch_suspended && !state.present.quit && !state.present.settings.hang_watchdog &&
                       g_runtime_vblank_starts == state.clock.yielded_vblank_start && state.clock.stall_owed == 0 &&
                       (bus == nullptr || !bus->io.halted);
    g_runtime_yield_attention = quiet ? 0 : 1;
    runtime_refresh_region_floor();
}

}  // namespace vantle
