# Runs `nm --defined-only` on the runtime library and fails unless every C-linkage name
# below is defined under its plain, unmangled name.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libvantle_runtime.a> -P check_unmangled_symbols.cmake
set(symbols
  g_cpu g_runtime_cycles g_runtime_waits
  arm_set_nz arm_set_nzc_logic arm_set_nzcv_add arm_set_nzcv_adc arm_set_nzcv_sub arm_set_nzcv_sbc
  arm_shift_lsl arm_shift_lsr arm_shift_asr arm_shift_ror arm_cond_passes
  runtime_mrs_cpsr runtime_mrs_spsr runtime_msr_cpsr runtime_msr_spsr
  runtime_read_user_reg runtime_write_user_reg runtime_init runtime_shutdown runtime_current_pc
  runtime_call_push_return runtime_call_should_return runtime_call_cancel_return
  runtime_call_stack_depth runtime_call_stack_floor runtime_call_stack_data runtime_call_stack_restore
  g_runtime_call_return_evictions
  bus_read_u8 bus_read_u16 bus_read_u32 bus_write_u8 bus_write_u16 bus_write_u32
  runtime_mem_cycles runtime_prefetch_stall_delta runtime_mul_cycles g_runtime_bus_read_override
  g_runtime_ram_code_view g_runtime_ram_code_ram_view g_runtime_ram_code_ram
  runtime_mmio_catch_up runtime_resync_horizon
  runtime_dispatch runtime_dispatch_with_exchange runtime_dispatch_tail runtime_dispatch_with_exchange_tail
  runtime_has_static_entry runtime_select_native_program runtime_register_native_ram_templates
  runtime_native_ram_instruction_matches runtime_native_ram_instruction_matches_masked runtime_native_arm_immediate
  g_runtime_resume_pc g_runtime_native_ram_base g_runtime_tail_arg g_runtime_force_interp_hook
  g_runtime_force_interp_step_active g_runtime_ram_dispatch_hook g_runtime_observed_pcs g_runtime_observed_pc_count
  g_runtime_dispatch_observer kDispatchTable kDispatchTableLen kBiosDispatchTable kBiosDispatchTableLen
  runtime_tick g_runtime_vblank_starts g_runtime_cycle_discount_shift g_runtime_shadow_tick g_runtime_shadow_cycles
  g_runtime_state_epoch g_tick_ctx g_prof_scanline_count g_prof_scanline_ns
  runtime_should_yield g_runtime_break_pc runtime_idle_backedge
  runtime_swi runtime_swi_tail runtime_irq runtime_exception_return runtime_exception_return_refill
  runtime_restore_cpsr_from_spsr runtime_note_interpreted_exception_return g_bios_hle_hook g_irq_nest_depth
  g_irq_iret_depth g_runtime_irq_entries g_runtime_irq_max_depth g_runtime_irq_from_halt
  g_runtime_thumb_alu_imm_override g_runtime_native_region_context
  runtime_native_region_begin runtime_native_region_end runtime_native_region_instruction_count
  runtime_trace_event runtime_trace_reset runtime_trace_dump_recent runtime_trace_copy_recent runtime_insn_fp
  runtime_fp_reset runtime_fp_count runtime_fp_calls runtime_fp_save_file runtime_fp_save_tail_csv runtime_fp_query_pc
  runtime_irq_log_record runtime_irq_log_count runtime_irq_log_copy_recent runtime_irq_log_save_file
  runtime_swi_log_record runtime_swi_log_save_file g_runtime_trace_enabled g_runtime_insn_trace g_runtime_fn_entry_hook
  runtime_dispatch_miss overlay_try_dispatch runtime_bridge_interpret runtime_force_interp_step
  runtime_unimplemented_op g_force_interp
  gba_mod_register_function_entry_plugin gba_mod_set_function_hook_enabled gba_mod_disable_all_function_hooks
  gba_mod_function_hook_enabled gba_mod_function_entry gba_mod_function_hook_hits gba_symbol_register_cart
  gba_symbol_register_bios gba_data_symbol_register_cart gba_symbol_lookup gba_data_symbol_lookup)

if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "NM and LIBRARY must be given")
endif()
execute_process(COMMAND "${NM}" --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()

set(missing "")
foreach(symbol IN LISTS symbols)
  # One line per symbol: address, one-letter type, name.
  if(NOT listing MATCHES "[0-9a-fA-F]+ [A-Za-z] ${symbol}\n")
    list(APPEND missing "${symbol}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not defined with C linkage in ${LIBRARY}: ${missing}")
endif()
list(LENGTH symbols count)
message(STATUS "${count} C-linkage names defined unmangled")
