// Shared by the bridge and the forced step: fetching, decoding and judging one interpreted
// instruction, and the strict-static refusal.
#pragma once

#include "armv4t/bus.h"
#include "armv4t/instr.h"
#include "armv4t/interpreter.h"
#include "common/types.h"

namespace vantle {

// Prints the refusal, dumps the recent trace and aborts (no crash log).
[[noreturn]] void reject_strict_interpreter(u32 pc, const char* what);

const char* step_failure_name(armv4t::StepStatus status);
bool step_failed(armv4t::StepStatus status);
armv4t::Instr fetch_decode(armv4t::Bus& fetch_bus, u32 pc, bool thumb);
// ARM BL or the second half of a THUMB BL pair: a call whose return address is in LR.
bool is_linking_branch(const armv4t::Instr& in);

}  // namespace vantle
