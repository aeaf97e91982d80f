/*
 * Renders a decoded record as one line of text. format_ir writes the address, instruction set,
 * mnemonic, condition and flag suffix, then append_operands chooses a layout by operation class.
 * The helpers build the line in the caller's string, mostly through append, and read the fields as
 * the decoders filled them, so the text shows decoded values rather than encoded ones.
 */
#include "armv4t/format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace armv4t {

namespace {

// Indexed by op_number, so the order must follow IrOp. If kIrOpCount grows without a new name
// here, the last slot is a null pointer.
constexpr const char* kOpNames[kIrOpCount] = {
    "UND",   "and",   "eor",   "sub",   "rsb",   "add",   "adc",   "sbc",   "rsc",
    "tst",   "teq",   "cmp",   "cmn",   "orr",   "mov",   "bic",   "mvn",   "b",
    "bl",    "bx",    "blx",   "bl.hi", "bl.lo", "ldr",   "str",   "ldrb",  "strb",
    "ldrh",  "strh",  "ldrsb", "ldrsh", "ldm",   "stm",   "swp",   "swpb",  "mul",
    "mla",   "umull", "umlal", "smull", "smlal", "swi",   "mrs",   "msr",
};

// Index 14, the always condition, is empty so that unconditional instructions show no suffix.
constexpr const char* kCondTexts[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                        "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};

constexpr const char* kShiftNames[5] = {"lsl", "lsr", "asr", "ror", "rrx"};

// Formats one piece into a small local buffer and appends it.
[[gnu::format(printf, 2, 3)]] void append(std::string& out, const char* format, ...) {
    char piece[64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted to write, so a 70-character piece is cut to the 63
    // that fit; a negative result is an error and adds nothing.
    if (n > 0) out.append(piece, std::min(static_cast<std::size_t>(n), sizeof piece - 1));
}

unsigned num(u8 value) { return value; }

void append_shifter(std::string& out, const Op2& o) {
    if (!o.is_reg) {
        append(out, "#0x%x", o.imm);
        return;
    }
    append(out, "r%u", num(o.rm));
    // Only lsl #0 is left out; other shifts are printed even when their amount is 0.
    if (o.shift == kShiftLsl && !o.shift_by_reg && o.shift_amount == 0) return;  // plain register
    out += ',';
    out += o.shift <= kShiftRrx ? kShiftNames[o.shift] : "?";
    if (o.shift == kShiftRrx) return;
    if (o.shift_by_reg)
        append(out, " r%u", num(o.shift_amount));
    else
        append(out, " #%u", num(o.shift_amount));
}

void append_data_processing(std::string& out, const Instr& in) {
    if (is_compare(in.op))
        append(out, "r%u,", num(in.rn));
    else if (in.op == IrOp::mov || in.op == IrOp::mvn)
        append(out, "r%u,", num(in.rd));
    else
        append(out, "r%u,r%u,", num(in.rd), num(in.rn));
    append_shifter(out, in.op2);
}

// The offset register's shift is not shown.
void append_addressing(std::string& out, const Instr& in) {
    append(out, "r%u,[r%u", num(in.rd), num(in.mem_base));
    // The bracket's place shows the indexing: [r1],#0x4 is post-indexed and [r1,#0x4] pre-indexed.
    // A zero immediate is left out.
    if (!in.pre_index) out += ']';
    if (in.offset_is_reg)
        append(out, ",%sr%u", in.up ? "+" : "-", num(in.offset_rm));
    else if (in.offset_imm != 0)
        append(out, ",#%s0x%x", in.up ? "" : "-", in.offset_imm);
    if (in.pre_index) {
        out += ']';
        if (in.writeback) out += '!';
    }
}

void append_block(std::string& out, const Instr& in) {
    append(out, "r%u%s%s,{", num(in.block_base), in.block_writeback ? "!" : "",
           in.block_user ? "^" : "");
    bool first = true;
    // The list 0x8010 prints as {r4,r15} and an empty list as {}.
    for (unsigned reg = 0; reg < 16; ++reg) {
        if (((in.reg_list >> reg) & 1u) == 0) continue;
        append(out, first ? "r%u" : ",r%u", reg);
        first = false;
    }
    out += '}';
}

void append_msr(std::string& out, const Instr& in) {
    out += in.use_spsr ? "spsr_" : "cpsr_";
    constexpr char kFields[4] = {'c', 'x', 's', 'f'};
    // Lowest bit first, so a mask of 9 gives cpsr_cf.
    for (int f = 0; f < 4; ++f)
        if ((in.psr_mask >> f) & 1) out += kFields[f];
    out += ',';
    if (in.op2.is_reg)
        append(out, "r%u", num(in.op2.rm));
    else
        append(out, "#0x%x", in.op2.imm);
}

void append_operands(std::string& out, const Instr& in) {
    const IrOp op = in.op;
    if (is_data_processing(op)) return append_data_processing(out, in);
    if (is_single_transfer(op)) return append_addressing(out, in);
    if (is_block_transfer(op)) return append_block(out, in);
    switch (op) {
    case IrOp::b:
    case IrOp::bl:
    case IrOp::bl_hi:
    case IrOp::bl_lo: return append(out, "0x%08x", in.target);
    case IrOp::bx:
    case IrOp::blx: return append(out, "r%u", num(in.rm));
    case IrOp::mul: return append(out, "r%u,r%u,r%u", num(in.rd), num(in.rm), num(in.rs));
    // rn is the value added to the product, so it comes last.
    case IrOp::mla:
        return append(out, "r%u,r%u,r%u,r%u", num(in.rd), num(in.rm), num(in.rs), num(in.rn));
    case IrOp::swi: return append(out, "#0x%x", in.aux_imm);
    case IrOp::mrs: return append(out, "r%u,%s", num(in.rd), in.use_spsr ? "spsr" : "cpsr");
    case IrOp::msr: return append_msr(out, in);
    default: return append(out, "raw=0x%08x", in.raw);  // swaps, long multiplies, unknown
    }
}

}  // namespace

const char* ir_op_name(IrOp op) noexcept {
    // An operation number past the table gives a question mark instead of reading outside it.
    return op_number(op) < kIrOpCount ? kOpNames[op_number(op)] : "?";
}

const char* cond_text(Cond cond) noexcept {
    const auto n = static_cast<u8>(cond);
    return n < 16 ? kCondTexts[n] : "??";
}

std::string format_ir(const Instr& in) {
    std::string out;
    out.reserve(48);
    // The word 0xE0810002 at 0x08000000 prints as 08000000 A add r0,r1,r2.
    append(out, "%08x %s %s%s%s ", in.pc, in.thumb ? "T" : "A", ir_op_name(in.op),
           cond_text(in.cond), in.set_flags ? "s" : "");
    // Tested first because an undefined record has no operand fields to show.
    if (in.undefined)
        append(out, "raw=0x%08x", in.raw);
    else
        append_operands(out, in);
    return out;
}

}  // namespace armv4t
