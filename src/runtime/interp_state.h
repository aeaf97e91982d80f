// Conversion between the runtime's guest register file (ArmCpuState) and the reference
// interpreter's (armv4t::CPUState). The self-heal bridge and the forced-interpretation step
// load g_cpu before interpreting and store it back before every call into the runtime.
#pragma once

#include "armv4t/cpu_state.h"
#include "runtime/runtime.h"

namespace vantle {

// Registers and banks copied in order; the status unpacked; `thumb` = T.
void load_arm_cpu_into_interp(const ArmCpuState& cpu, armv4t::CPUState& s) noexcept;

// Registers and banks copied in order; the status packed from its fields, so the bits this
// processor does not implement (8-27) come back zero. `thumb` is not stored: cpsr.t is.
void store_interp_into_arm_cpu(const armv4t::CPUState& s, ArmCpuState& cpu) noexcept;

// The store above for R0-R15 and the status only, for a step that left the banks and the
// saved statuses as they were.
void store_interp_registers_into_arm_cpu(const armv4t::CPUState& s, ArmCpuState& cpu) noexcept;

}  // namespace vantle
