// The default per-console record, its binding, and the fresh start that puts the runtime's
// record and every C-linkage global of its interface back at their start values.
#include "runtime/runtime_state.h"

#include "gba/bus_waits.h"
#include "runtime/hooks.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

namespace vantle {

RuntimeState* g_runtime_state = nullptr;

namespace {

// Built before any other start-up code of the program can reach the runtime.
struct DefaultState {
    std::unique_ptr<RuntimeState> state = std::make_unique<RuntimeState>();
    DefaultState() { g_runtime_state = state.get(); }
};
DefaultState s_default __attribute__((init_priority(200)));

// The interface globals that generated code and the host read and write directly.
void reset_interface_globals() {
    g_cpu = {};
    g_cpu.cpsr = ARM_MODE_SYS;
    g_runtime_cycles = 0;
    g_runtime_pending_mark = 0;
    g_runtime_event_budget = 0;
    g_runtime_service_count = 0;
    gba::waits_reset(g_runtime_waits);
    g_runtime_resume_pc = 0;
    g_runtime_native_ram_base = 0;
    g_runtime_tail_arg = 0;
    g_runtime_force_interp_hook = nullptr;
    g_runtime_force_interp_step_active = 0;
    g_runtime_ram_dispatch_hook = nullptr;
    for (u32& pc : g_runtime_observed_pcs) pc = 0;
    g_runtime_observed_pc_count = 0;
    g_runtime_dispatch_observer = nullptr;
    g_runtime_call_return_evictions = 0;
    g_runtime_vblank_starts = 0;
    g_runtime_cycle_discount_shift = 0;
    g_runtime_shadow_tick = 0;
    g_runtime_shadow_cycles = 0;
    g_runtime_state_epoch = 0;
    g_tick_ctx = "gen";
    g_prof_scanline_count = 0;
    g_prof_scanline_ns = 0;
    g_runtime_bus_read_override = nullptr;
    g_runtime_thumb_alu_imm_override = nullptr;
    g_runtime_break_pc = 0;
    g_bios_hle_hook = nullptr;
    g_irq_nest_depth = 0;
    g_irq_iret_depth = 0;
    g_runtime_irq_entries = 0;
    g_runtime_irq_max_depth = 0;
    g_runtime_irq_from_halt = 0;
    g_runtime_native_region_context = 1;
    g_runtime_session_ticks = 0;
    g_runtime_slice_quick_until = 0;
    read_trace_switches();  // the event and fingerprint switches as the environment gives them
    g_runtime_fn_entry_hook = nullptr;
    g_force_interp = 0;
    refresh_inline_paths();
}

}  // namespace

RuntimeState* runtime_bind_state(RuntimeState* state) {
    RuntimeState* previous = g_runtime_state;
    previous->clock.parked_pending_cycles = previous->clock.pending_cycles;
    previous->clock.parked_event_budget = g_runtime_event_budget;
    previous->hooks.parked_service_tick_divider = g_runtime_service_count;
    g_runtime_state = state != nullptr ? state : s_default.state.get();
    g_runtime_event_budget = g_runtime_state->clock.parked_event_budget;
    g_runtime_state->clock.pending_cycles = g_runtime_state->clock.parked_pending_cycles;
    g_runtime_service_count = g_runtime_state->hooks.parked_service_tick_divider;
    // Session execution's tick word follows the state and the discount; no slice is open
    // across a switch.
    g_runtime_session_ticks = g_runtime_state->session.execution && g_runtime_cycle_discount_shift == 0 ? 1 : 0;
    g_runtime_slice_quick_until = 0;
    refresh_inline_paths();
    return previous;
}

void runtime_reset() {
    set_active_ppu(nullptr);
    set_active_bus(nullptr);
    s_default.state = std::make_unique<RuntimeState>();
    g_runtime_state = s_default.state.get();
    reset_interface_globals();
}

}  // namespace vantle
