#include "selfheal/overlay_callbacks.h"

#include "runtime/generated_code.h"
#include "selfheal/overlay_source.h"

namespace vantle {

namespace {

// Overlays test the yield as an int through one slot, whatever the runtime's own form. They
// make the common paths of the yield test and the tick inline, through the address slots, and
// call these only when the runtime has more to do.
int ovl_should_yield() { return runtime_should_yield() != 0 ? 1 : 0; }

// The tick of the table takes the common path too, for an overlay that calls it for every
// charge: the charge arrives as an argument, so a positive one gets its own copy of the
// path, with the tests for a negative or zero charge folded away.
void ovl_tick(u32 cycles) {
    if (VANTLE_LIKELY(static_cast<int32_t>(cycles) > 0)) {
        vantle_inline_tick(cycles);
        return;
    }
    vantle_inline_tick(cycles);
}

}  // namespace

GbaOverlayCallbacks make_overlay_callbacks() {
    return GbaOverlayCallbacks{
        kOverlayAbiVersion,
        0,
        &g_cpu,
        &g_runtime_insn_trace,
        &g_runtime_cycles,
        &g_runtime_break_pc,
        &bus_read_u32,
        &bus_read_u16,
        &bus_read_u8,
        &bus_write_u32,
        &bus_write_u16,
        &bus_write_u8,
        &arm_cond_passes,
        &arm_shift_lsl,
        &arm_shift_lsr,
        &arm_shift_asr,
        &arm_shift_ror,
        &arm_set_nz,
        &arm_set_nzc_logic,
        &arm_set_nzcv_add,
        &arm_set_nzcv_adc,
        &arm_set_nzcv_sub,
        &arm_set_nzcv_sbc,
        &runtime_dispatch,
        &runtime_dispatch_with_exchange,
        &runtime_call_push_return,
        &runtime_call_should_return,
        &runtime_call_cancel_return,
        &ovl_tick,
        &ovl_should_yield,
        &runtime_mem_cycles,
        &runtime_mul_cycles,
        &runtime_swi,
        &runtime_irq,
        &runtime_mrs_cpsr,
        &runtime_mrs_spsr,
        &runtime_msr_cpsr,
        &runtime_msr_spsr,
        &runtime_read_user_reg,
        &runtime_write_user_reg,
        &runtime_exception_return,
        &runtime_restore_cpsr_from_spsr,
        &runtime_insn_fp,
        &runtime_trace_event,
        &runtime_unimplemented_op,
        &g_runtime_fn_entry_hook,
        &runtime_idle_backedge,
        &gba_mod_function_entry,
        &g_runtime_trace_enabled,
        &g_runtime_waits,
        &runtime_exception_return_refill,
        &runtime_prefetch_stall_delta,
        &g_runtime_resume_pc,
        &g_runtime_native_ram_base,
        &g_runtime_yield_attention,
        &g_runtime_force_interp_hook,
        &g_runtime_event_budget,
        &g_runtime_tick_floor,
        &g_runtime_service_count,
        g_runtime_ram_code_ram,
        &g_runtime_idle_record,
        &g_runtime_idle_site,
        &g_runtime_shadow_tick,
        &g_runtime_idle_epoch_slot,
        &g_runtime_region_floor,
        &g_runtime_write_observer_slot,
        &g_runtime_idle_acts,
        &g_runtime_idle_recent,
        &g_runtime_native_region_context,
        &g_force_interp,
        &g_runtime_thumb_alu_imm_override,
        &runtime_native_region_settle_bus,
        &runtime_idle_watch,
    };
}

}  // namespace vantle
