// The timing tables that the reference interpreter, the runtime's multiply-cycle entry and the
// code emitter share, so that interpreted and generated code charge the same cycles.
// Pure functions on the hot paths of all three: no allocation, no failure.
#pragma once

#include "armv4t/instr.h"

namespace armv4t {

// Base cycles of an operation before wait states: 3 for taken-branch forms and swi, 2 for
// loads, ldm and swaps, 1 for everything else (values above the operation list included).
int instr_cycle_base(IrOp op) noexcept;

// Whether the fetch after the instruction is non-sequential: single transfers, ldm, stm and
// the multiplies. Branches pay their refill separately and answer false.
bool next_fetch_nonsequential(IrOp op) noexcept;

// base + the number of significant bytes (1-4) of the multiplier operand, read as signed
// (leading bytes all zero or all one stop early) or unsigned (leading zero bytes only).
int mul_wait_cycles(u32 operand, bool is_signed, u32 base) noexcept;

}  // namespace armv4t
