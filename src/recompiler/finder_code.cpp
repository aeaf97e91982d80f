// Code tests of the finder: before a word that may be a code address becomes a seed, these
// ask whether the bytes there decode as plausible code or open a function. They run for every
// candidate pointer of an image, so they read a handful of instructions and allocate nothing.
#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "recompiler/function_finder.h"

namespace vantle {

using armv4t::Instr;
using armv4t::IrOp;

namespace {

constexpr u32 kThoroughInstructions = 6;
constexpr u32 kRamLeafSpan = 64;

bool is_low_reg(u8 reg) { return reg <= 3; }

// ALU operations a RAM leaf may use on R0-R3.
bool leaf_alu_allowed(const Instr& in) {
    switch (in.op) {
    case IrOp::and_: case IrOp::eor: case IrOp::sub: case IrOp::rsb: case IrOp::add:
    case IrOp::adc: case IrOp::sbc: case IrOp::orr: case IrOp::bic:
        if (!is_low_reg(in.rn)) return false;
        break;
    case IrOp::mov: case IrOp::mvn:
        break;
    default:
        return false;
    }
    if (!is_low_reg(in.rd)) return false;
    if (!in.op2.is_reg) return true;
    return is_low_reg(in.op2.rm) && (!in.op2.shift_by_reg || is_low_reg(in.op2.shift_amount));
}

bool leaf_transfer_allowed(const Instr& in, bool& is_store) {
    if (!armv4t::is_single_transfer(in.op)) return false;
    if (in.mem_base != 15 && !is_low_reg(in.mem_base)) return false;
    if (in.offset_is_reg && !is_low_reg(in.offset_rm)) return false;
    if (in.writeback) return false;
    const bool store = in.op == IrOp::str || in.op == IrOp::strb || in.op == IrOp::strh;
    if (!store && !is_low_reg(in.rd)) return false;
    is_store = is_store || store;
    return true;
}

}  // namespace

bool FunctionFinder::looks_like_code(u32 addr, CpuMode mode, bool thorough) const {
    const u32 step = instruction_size(mode);
    if (addr % step != 0) return false;
    if (!can_read_at(addr, step) || addr_in_data_range(addr)) return false;
    const u32 wanted = thorough ? kThoroughInstructions : 1;
    u32 decoded = 0;
    for (u64 at = addr; decoded < wanted; at += step) {
        if (at > 0xFFFF'FFFFu || !can_read_at(static_cast<u32>(at), step)) return decoded > 0;
        const u32 pc = static_cast<u32>(at);
        const Instr in = is_thumb(mode) ? armv4t::ThumbDecoder::decode(read_u16(pc), pc)
                                        : armv4t::ArmDecoder::decode(read_u32(pc), pc);
        if (in.undefined) return false;
        ++decoded;
    }
    return true;
}

bool FunctionFinder::is_arm_func_prologue(u32 addr) const {
    for (u32 i = 0; i < 2; ++i) {
        const u32 pc = addr + 4 * i;
        if (!can_read_at(pc, 4)) return false;
        const Instr in = armv4t::ArmDecoder::decode(read_u32(pc), pc);
        // A full-descending push that saves the link register.
        if (in.op == IrOp::stm && !in.block_load && in.block_base == 13 && in.block_pre &&
            !in.block_up && in.block_writeback && (in.reg_list & (1u << 14)) != 0)
            return true;
    }
    return false;
}

bool FunctionFinder::is_thumb_func_prologue(u32 addr) const {
    // 0xB5xx is PUSH with LR in the list.
    return can_read_at(addr, 2) && (read_u16(addr) >> 8) == 0xB5;
}

bool FunctionFinder::is_thumb_ram_leaf(u32 addr, u32* ram_addr) const {
    if (!looks_like_code(addr, CpuMode::thumb, false)) return false;
    const Instr first = armv4t::ThumbDecoder::decode(read_u16(addr), addr);
    if (first.op != IrOp::ldr || first.mem_base != 15 || first.offset_is_reg || first.writeback ||
        !is_low_reg(first.rd))
        return false;
    const u32 literal = ((addr + 4) & ~3u) + first.offset_imm;
    if (!can_read_at(literal, 4)) return false;
    const u32 value = read_u32(literal);
    if (value < 0x0200'0000u || value > 0x03FF'FFFFu) return false;

    bool stored = false;
    for (u64 at = u64{addr} + 2; at < u64{addr} + kRamLeafSpan; at += 2) {
        const u32 pc = static_cast<u32>(at);
        if (at >= ram_code_hi || !can_read_at(pc, 2) || addr_in_data_range(pc)) return false;
        const Instr in = armv4t::ThumbDecoder::decode(read_u16(pc), pc);
        if (in.undefined) return false;
        if (in.op == IrOp::bx && in.rm == 14) {
            if (stored && ram_addr != nullptr) *ram_addr = value;
            return stored;
        }
        if (in.writes_pc || in.is_call) return false;
        if (!leaf_alu_allowed(in) && !leaf_transfer_allowed(in, stored)) return false;
    }
    return false;
}

}  // namespace vantle
