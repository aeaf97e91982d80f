// Instruction lowering: one decoded guest instruction becomes the C statements of the
// generated-code form that perform it. The reference lowering owns the per-instruction frame
// and dispatches to one lowering per instruction family (lower_alu.cpp beside interp_alu.cpp,
// and so on). Pure text transformations: no state between calls, any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "armv4t/instr.h"
#include "armv4t/lower_context.h"

namespace armv4t {

// The text of one instruction: program-counter store, yield and trace checks, cycle charge,
// condition block and the effect itself. `no_lowering`, when given, is set when the text stops
// at run time in `runtime_unimplemented_op` because no lowering exists for the shape.
// Throws std::invalid_argument on a context that cannot be honoured for this instruction.
std::string emit_reference_instr(const Instr& in, const CodegenCtx& ctx, bool* no_lowering);

// The yield test before an instruction, naming the state it runs in (the runtime's inline test
// then reads no status word for its slice answer).
std::string yield_test_line(const Instr& in);

// Gated runs: straight runs of cartridge instructions that touch nothing but registers and
// the flags, going on past conditional branches and ending at the first unconditional one. In
// session execution, once the first instruction's yield test passed with the slice's quick
// answers in force, the rest of the run can run a copy without yield tests that leaves for the
// ordinary text where the clock reaches the quick deadline or a branch inside it is taken:
// until then each skipped test would have passed the same way.
struct GatedRun {
    u32 first = 0;
    u32 count = 0;  // instructions, 2 or more
};
// Instructions that may stand anywhere in a run but at its end: register-only data
// processing the session's quick slice test passes, with nothing out of line in its text.
bool gated_run_member(const Instr& in, const CodegenCtx& ctx);
// Instructions that may end a run: members, and branches (not calls) the quick test passes.
bool gated_run_end(const Instr& in, const CodegenCtx& ctx);
// Branches a run goes on past where not taken: the conditional ones of those that may end it.
bool gated_run_passes(const Instr& in, const CodegenCtx& ctx);
// The runs of a block's instructions (in address order, one after another); none holds an
// address of `breaks` but at its first instruction (where a native region block stands, say).
std::vector<GatedRun> gated_runs(const std::vector<Instr>& instructions, const CodegenCtx& ctx,
                                 const std::set<u32>& breaks);
// The yield and trace tests of an instruction; at a run's entry (`ctx.gate_head`) the gate
// follows, going on in the copy at GS_<address>.
std::string gated_test_lines(const Instr& in, const CodegenCtx& ctx);
// Whether the instruction `index` of a run of `count` is an entry of its copy: the first, and
// each later one but the last (a resume or a jump may land there), whose gate counts the tests
// after it.
bool gated_entry(u32 index, u32 count);
// The label the ordinary text gives an address where a run's gated copy goes on: a later
// instruction of the run (where the copy leaves once the clock has reached the deadline) and
// the address after its last (where the copy ends). It stands where the address's own label
// would, before any region block there.
std::string gated_label(u32 address);
// The gated copy's text of the instruction `index` (0: the first) of a run of `count`, from
// its ordinary text (`lowered`, made without the gate). The copy begins at the first's label;
// a branch before the run's last instruction gives back the later tests where taken. The last
// instruction's text ends the copy with the later entries' labels.
std::string gated_copy_text(const Instr& in, const std::string& lowered, u32 index, u32 count,
                            const CodegenCtx& ctx);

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

// Appends a single load or store (ldr ... ldrsh); false for any other operation.
bool emit_memory(std::string& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);
// Appends an ldm or stm.
void emit_block_transfer(std::string& out, const Instr& in, const CodegenCtx& ctx,
                         const std::string& indent);
// Appends a swp or swpb.
void emit_swap(std::string& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);
// The value a block store writes for R15.
std::string stm_pc_store_value(const Instr& in, const CodegenCtx& ctx);

// Appends a multiply (mul ... smlal); false for any other operation.
bool emit_multiply(std::string& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);

// Appends b, bl, bx, bl.hi or bl.lo; false for any other operation.
bool emit_branch(std::string& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);
// A branch at `address` to a target known now: a goto inside the block, a call (with `link`,
// returning to `return_address`), a tail call by name or a dispatch.
std::string emit_direct_branch(u32 target, u32 address, bool link, u32 return_address, bool thumb,
                               const CodegenCtx& ctx, const std::string& indent);

// The texts of a list of instructions emitted under one context.
struct EmittedBlock {
    std::string text;
    u8 has_unsupported = 0;  // some instruction has no lowering and stops at run time
    u64 instruction_count = 0;
};

// The one entry into instruction lowering. Outside native regions the text is the reference
// lowering's; inside one (a run of straight-line cartridge code lowered against a local copy
// of the registers) the instruction must pass a gate, and the text loses its yield and trace
// lines and calls the region's own copies of the runtime's functions.
class ArmCodegen {
public:
    // Throws std::invalid_argument for an instruction a native region cannot hold.
    static std::string emit_instr(const Instr& in, const CodegenCtx& ctx, bool* no_lowering);
    static EmittedBlock emit_block(const std::vector<Instr>& instructions, const CodegenCtx& ctx);
    static bool supports_native_region(const Instr& in);
    // A conditional branch or exchange a region holds until it is taken.
    static bool leaves_native_region(const Instr& in);
};

// Native-region text: every identifier that names a runtime function or table the region
// keeps its own copy of is replaced by the region's name for it; nothing else changes.
std::string native_region_rename(const std::string& text);

}  // namespace armv4t
