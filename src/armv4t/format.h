// One-line assembler text of a decoded instruction, and the names of operations and conditions.
// The emitter writes the line as a comment above each lowered guest instruction; traces and the
// debug tools print it too. Pure functions, callable from any thread.
#pragma once

#include <string>

#include "armv4t/instr.h"

namespace armv4t {

// "<address> <T|A> <mnemonic><cond><s> <operands>", e.g. "08000124 T adds r0,r1,#0x1".
std::string format_ir(const Instr& in);

// "UND" for 0, the lower-case mnemonic for 1-43 ("bl.hi", "bl.lo"), "?" for any other value.
const char* ir_op_name(IrOp op) noexcept;

// "eq" ... "le", "" for always, "nv", and "??" for a value outside the field.
const char* cond_text(Cond cond) noexcept;

}  // namespace armv4t
