// C++ side of the runtime shared by its source files: banking helpers and the handle kept
// by runtime_init. Generated code never includes this; it sees only runtime.h.
#pragma once

#include "common/types.h"
#include "runtime/runtime.h"

namespace vantle {

// Bank of a mode value: FIQ 1, IRQ 2, SVC 3, ABT 4, UND 5; USR, SYS and invalid values 0.
u32 bank_index(u32 mode);

// True for USR and SYS, the two modes without an SPSR.
constexpr bool mode_has_no_spsr(u32 mode) {
    return mode < 32 && ((0x80010000u >> mode) & 1u) != 0;
}

// Moves R8-R14 between the live registers and the bank slots when the mode changes from
// old_mode to new_mode. Callers decide whether the banks differ.
void bank_switch(ArmCpuState& cpu, u32 old_mode, u32 new_mode);

namespace runtime_arm {
extern void* g_bus_handle;
}

}  // namespace vantle
