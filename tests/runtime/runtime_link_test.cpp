// Every name of the runtime interface links: the test takes the address of each function and
// global that runtime.h declares, so a declaration without a definition fails the build.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/runtime.h"

namespace {

template <typename T>
const void* address_of(T& name) {
    return reinterpret_cast<const void*>(&name);
}

TEST(RuntimeInterface, EveryDeclaredNameHasADefinition) {
    const std::vector<const void*> names = {
        // register file and status registers
        address_of(g_cpu), address_of(g_runtime_cycles), address_of(g_runtime_waits),
        address_of(arm_set_nz), address_of(arm_set_nzc_logic), address_of(arm_set_nzcv_add),
        address_of(arm_set_nzcv_adc), address_of(arm_set_nzcv_sub), address_of(arm_set_nzcv_sbc),
        address_of(arm_shift_lsl), address_of(arm_shift_lsr), address_of(arm_shift_asr), address_of(arm_shift_ror),
        address_of(arm_cond_passes), address_of(runtime_mrs_cpsr), address_of(runtime_mrs_spsr),
        address_of(runtime_msr_cpsr), address_of(runtime_msr_spsr), address_of(runtime_read_user_reg),
        address_of(runtime_write_user_reg), address_of(runtime_init), address_of(runtime_shutdown),
        address_of(runtime_current_pc),
        // dispatch
        address_of(kDispatchTable), address_of(kDispatchTableLen), address_of(kBiosDispatchTable),
        address_of(kBiosDispatchTableLen), address_of(runtime_dispatch), address_of(runtime_dispatch_with_exchange),
        address_of(runtime_dispatch_tail), address_of(runtime_dispatch_with_exchange_tail),
        address_of(runtime_has_static_entry), address_of(runtime_select_native_program),
        address_of(runtime_register_native_ram_templates), address_of(runtime_native_ram_instruction_matches),
        address_of(runtime_native_ram_instruction_matches_masked), address_of(runtime_native_arm_immediate),
        address_of(g_runtime_resume_pc), address_of(g_runtime_native_ram_base), address_of(g_runtime_tail_arg),
        address_of(g_runtime_force_interp_hook), address_of(g_runtime_force_interp_step_active),
        address_of(g_runtime_ram_dispatch_hook), address_of(g_runtime_observed_pcs),
        address_of(g_runtime_observed_pc_count), address_of(g_runtime_dispatch_observer),
        address_of(g_runtime_ram_code_view), address_of(g_runtime_ram_code_ram_view),
        address_of(g_runtime_ram_code_ram),
        // call-return stack
        address_of(runtime_call_push_return), address_of(runtime_call_should_return),
        address_of(runtime_call_cancel_return), address_of(runtime_call_stack_depth),
        address_of(runtime_call_stack_floor), address_of(runtime_call_stack_data),
        address_of(runtime_call_stack_restore), address_of(g_runtime_call_return_evictions),
        // time
        address_of(runtime_tick), address_of(runtime_mmio_catch_up), address_of(runtime_resync_horizon),
        address_of(g_runtime_vblank_starts), address_of(g_runtime_cycle_discount_shift),
        address_of(g_runtime_shadow_tick), address_of(g_runtime_shadow_cycles), address_of(g_runtime_state_epoch),
        address_of(g_tick_ctx), address_of(g_prof_scanline_count), address_of(g_prof_scanline_ns),
        // memory and costs
        address_of(bus_read_u8), address_of(bus_read_u16), address_of(bus_read_u32), address_of(bus_write_u8),
        address_of(bus_write_u16), address_of(bus_write_u32), address_of(runtime_mem_cycles),
        address_of(runtime_prefetch_stall_delta), address_of(runtime_mul_cycles),
        address_of(g_runtime_bus_read_override), address_of(g_runtime_thumb_alu_imm_override),
        // yield
        address_of(runtime_should_yield), address_of(g_runtime_break_pc), address_of(g_runtime_yield_attention),
        address_of(g_runtime_tick_floor), address_of(g_runtime_region_floor), address_of(runtime_refresh_region_floor),
        // idle loops
        address_of(runtime_idle_backedge), address_of(g_runtime_idle_site), address_of(g_runtime_idle_record),
        address_of(g_runtime_idle_epoch_slot), address_of(g_runtime_idle_acts), address_of(runtime_idle_watch),
        address_of(g_runtime_idle_recent),
        // exceptions
        address_of(runtime_swi), address_of(runtime_swi_tail), address_of(runtime_irq),
        address_of(runtime_exception_return), address_of(runtime_exception_return_refill),
        address_of(runtime_restore_cpsr_from_spsr), address_of(runtime_note_interpreted_exception_return),
        address_of(g_bios_hle_hook), address_of(g_irq_nest_depth), address_of(g_irq_iret_depth),
        address_of(g_runtime_irq_entries), address_of(g_runtime_irq_max_depth), address_of(g_runtime_irq_from_halt),
        // native regions
        address_of(runtime_native_region_begin), address_of(runtime_native_region_end),
        address_of(runtime_native_region_instruction_count), address_of(g_runtime_native_region_context),
        // traces
        address_of(runtime_trace_event), address_of(runtime_trace_reset), address_of(runtime_trace_dump_recent),
        address_of(runtime_trace_copy_recent), address_of(runtime_insn_fp), address_of(runtime_fp_reset),
        address_of(runtime_fp_count), address_of(runtime_fp_save_file), address_of(runtime_fp_save_tail_csv),
        address_of(runtime_fp_query_pc), address_of(runtime_irq_log_record), address_of(runtime_irq_log_count),
        address_of(runtime_irq_log_copy_recent), address_of(runtime_irq_log_save_file),
        address_of(runtime_swi_log_record), address_of(runtime_swi_log_save_file), address_of(g_runtime_trace_enabled),
        address_of(g_runtime_insn_trace), address_of(g_runtime_fn_entry_hook),
        // plug-ins and symbols
        address_of(gba_mod_register_function_entry_plugin), address_of(gba_mod_set_function_hook_enabled),
        address_of(gba_mod_disable_all_function_hooks), address_of(gba_mod_function_hook_enabled),
        address_of(gba_mod_function_entry), address_of(gba_mod_function_hook_hits),
        address_of(gba_symbol_register_cart), address_of(gba_symbol_register_bios),
        address_of(gba_data_symbol_register_cart), address_of(gba_symbol_lookup), address_of(gba_data_symbol_lookup),
        // self-heal entry points
        address_of(runtime_dispatch_miss), address_of(overlay_try_dispatch), address_of(runtime_bridge_interpret),
        address_of(runtime_force_interp_step), address_of(runtime_unimplemented_op), address_of(g_force_interp),
    };
    for (const void* name : names) EXPECT_NE(name, nullptr);
}

}  // namespace
