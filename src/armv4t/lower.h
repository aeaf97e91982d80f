// Instruction lowering: one decoded guest instruction becomes the C statements of the
// generated-code form that perform it. The reference lowering owns the per-instruction frame
// and dispatches to one lowering per instruction family (lower_alu.cpp beside interp_alu.cpp,
// and so on). Pure text transformations: no state between calls, any thread.
#pragma once

#include <string>

#include "armv4t/instr.h"
#include "armv4t/lower_context.h"

namespace armv4t {

// The text of one instruction: program-counter store, yield and trace checks, cycle charge,
// condition block and the effect itself. `no_lowering`, when given, is set when the text stops
// at run time in `runtime_unimplemented_op` because no lowering exists for the shape.
// Throws std::invalid_argument on a context that cannot be honoured for this instruction.
std::string emit_reference_instr(const Instr& in, const CodegenCtx& ctx, bool* no_lowering);

// Helpers the family lowerings share.

// The value read from register r: R15 is the instruction address + 8 (ARM) or + 4 (THUMB).
std::string read_reg_expr(u32 r, const Instr& in, const CodegenCtx& ctx);
// Charges the pipeline refill after a jump to a target known only at run time.
std::string dynamic_refill_stmt(const Instr& in, const std::string& target,
                                const std::string& thumb_text, const std::string& indent);
// True in a mode with an SPSR (not user, not system).
inline constexpr const char* kPrivilegedTest =
    "((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)";

// The second operand of data processing, lowered apart because its carry-out feeds the flags
// of the logical operations.
struct Op2Code {
    std::string statements;  // lines to write before the value is used; may be empty
    std::string value;       // expression of the 32-bit operand
    std::string carry;       // expression of the shifter carry-out, 0 or 1
};

Op2Code emit_op2(const Instr& in, const CodegenCtx& ctx, const std::string& indent);

// Appends the lowering of and ... mvn; false for any other operation.
bool emit_data_processing(std::string& out, const Instr& in, const CodegenCtx& ctx,
                          const std::string& indent);

}  // namespace armv4t
