// The runtime table every overlay receives from its "overlay_init": the program's side of the
// overlay header's GbaOverlayCallbacks, typed after the runtime's own declarations so that a
// signature change there fails this build rather than an overlay at run time.
#pragma once

#include <cstddef>

#include "common/types.h"
#include "runtime/runtime.h"

namespace vantle {

struct GbaOverlayCallbacks {
    u32 version;
    u32 version_high;
    ArmCpuState* cpu;
    decltype(&g_runtime_insn_trace) insn_trace;
    u64* cycles;
    u32* break_pc;
    decltype(&bus_read_u32) read_u32;
    decltype(&bus_read_u16) read_u16;
    decltype(&bus_read_u8) read_u8;
    decltype(&bus_write_u32) write_u32;
    decltype(&bus_write_u16) write_u16;
    decltype(&bus_write_u8) write_u8;
    decltype(&arm_cond_passes) cond_passes;
    decltype(&arm_shift_lsl) shift_lsl;
    decltype(&arm_shift_lsr) shift_lsr;
    decltype(&arm_shift_asr) shift_asr;
    decltype(&arm_shift_ror) shift_ror;
    decltype(&arm_set_nz) set_nz;
    decltype(&arm_set_nzc_logic) set_nzc_logic;
    decltype(&arm_set_nzcv_add) set_nzcv_add;
    decltype(&arm_set_nzcv_adc) set_nzcv_adc;
    decltype(&arm_set_nzcv_sub) set_nzcv_sub;
    decltype(&arm_set_nzcv_sbc) set_nzcv_sbc;
    decltype(&runtime_dispatch) dispatch;
    decltype(&runtime_dispatch_with_exchange) dispatch_with_exchange;
    decltype(&runtime_call_push_return) call_push_return;
    decltype(&runtime_call_should_return) call_should_return;
    decltype(&runtime_call_cancel_return) call_cancel_return;
    decltype(&runtime_tick) tick;
    int (*should_yield)();
    decltype(&runtime_mem_cycles) mem_cycles;
    decltype(&runtime_mul_cycles) mul_cycles;
    decltype(&runtime_swi) swi;
    decltype(&runtime_irq) irq;
    decltype(&runtime_mrs_cpsr) mrs_cpsr;
    decltype(&runtime_mrs_spsr) mrs_spsr;
    decltype(&runtime_msr_cpsr) msr_cpsr;
    decltype(&runtime_msr_spsr) msr_spsr;
    decltype(&runtime_read_user_reg) read_user_reg;
    decltype(&runtime_write_user_reg) write_user_reg;
    decltype(&runtime_exception_return) exception_return;
    decltype(&runtime_restore_cpsr_from_spsr) restore_cpsr_from_spsr;
    decltype(&runtime_insn_fp) insn_fp;
    decltype(&runtime_trace_event) trace_event;
    decltype(&runtime_unimplemented_op) unimplemented_op;
    decltype(&g_runtime_fn_entry_hook) fn_entry_hook;
    decltype(&runtime_idle_backedge) idle_backedge;
    decltype(&gba_mod_function_entry) mod_function_entry;
    decltype(&g_runtime_trace_enabled) trace_enabled;
    RuntimeWaitTable* waits;
    decltype(&runtime_exception_return_refill) exception_return_refill;
    decltype(&runtime_prefetch_stall_delta) prefetch_stall_delta;
    u32* resume_pc;
    u32* native_ram_base;
};

static_assert(sizeof(GbaOverlayCallbacks) == 424, "53 slots of 8 bytes");
static_assert(offsetof(GbaOverlayCallbacks, cpu) == 8);
static_assert(offsetof(GbaOverlayCallbacks, dispatch) == 176);
static_assert(offsetof(GbaOverlayCallbacks, should_yield) == 224);
static_assert(offsetof(GbaOverlayCallbacks, fn_entry_hook) == 352);
static_assert(offsetof(GbaOverlayCallbacks, waits) == 384);
static_assert(offsetof(GbaOverlayCallbacks, native_ram_base) == 416);

// The table filled with the runtime's globals and functions; slot 52 is the calling thread's
// RAM base.
GbaOverlayCallbacks make_overlay_callbacks();

}  // namespace vantle
