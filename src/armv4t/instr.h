// The one decoded form of a guest ARM or THUMB instruction. The two decoders fill it; the
// instruction text, the cycle tables, the reference interpreter and the code emitter read it.
// A THUMB instruction is expressed as the ARM operation it performs. Plain values, any thread.
#pragma once

#include <type_traits>

#include "common/types.h"

namespace armv4t {

// The ARM condition field. THUMB instructions carry `always`, except the conditional branch.
enum class Cond : u8 { eq, ne, cs, cc, mi, pl, vs, vc, hi, ls, ge, lt, gt, le, always, nv };

// The operation. The numbers are fixed: the text and cycle tables are indexed by them and the
// emitter switches on ranges of them. 1-16 are the ARM data-processing opcodes plus one.
// `blx` has a number and a name, but neither decoder produces it. `bl_hi` and `bl_lo` are the
// two halves of the THUMB long branch with link, each a complete instruction of its own.
enum class IrOp : u16 {
    undefined = 0,
    and_ = 1, eor, sub, rsb, add, adc, sbc, rsc, tst, teq, cmp, cmn, orr, mov, bic, mvn,
    b = 17, bl, bx, blx, bl_hi, bl_lo,
    ldr = 23, str, ldrb, strb, ldrh, strh, ldrsb, ldrsh,
    ldm = 31, stm,
    swp = 33, swpb,
    mul = 35, mla, umull, umlal, smull, smlal,
    swi = 41, mrs, msr,
};
inline constexpr u16 kIrOpCount = 44;  // one past the highest operation number
static_assert(static_cast<u16>(IrOp::msr) + 1 == kIrOpCount);

constexpr u16 op_number(IrOp op) { return static_cast<u16>(op); }
constexpr bool is_data_processing(IrOp op) { return op_number(op) >= 1 && op_number(op) <= 16; }
constexpr bool is_compare(IrOp op) {  // tst, teq, cmp, cmn: flags only, no destination
    return op_number(op) >= 9 && op_number(op) <= 12;
}
constexpr bool is_single_transfer(IrOp op) { return op_number(op) >= 23 && op_number(op) <= 30; }
constexpr bool is_block_transfer(IrOp op) { return op == IrOp::ldm || op == IrOp::stm; }
constexpr bool is_multiply(IrOp op) { return op_number(op) >= 35 && op_number(op) <= 40; }

// Shift kinds of `Op2::shift` and `Instr::offset_shift`.
enum ShiftKind : u8 { kShiftLsl = 0, kShiftLsr = 1, kShiftAsr = 2, kShiftRor = 3, kShiftRrx = 4 };

// `Op2::imm_carry` when the immediate leaves the carry flag as it is.
inline constexpr u32 kCarryUnchanged = 2;

// The shifter operand of data processing, also the source of MSR. Stored forms: an immediate
// LSR or ASR by 0 means by 32; an immediate ROR by 0 is RRX (kind 4, amount 0); LSL by 0 is a
// plain register.
struct Op2 {
    u8 is_reg = 0;         // 1: register operand; 0: immediate
    u8 pad0_[3] = {};      // explicit padding, always zero, so records compare bytewise
    u32 imm = 0;           // already rotated (ARM) or zero-extended (THUMB)
    u32 imm_carry = 0;     // carry out of the immediate: 0, 1, or kCarryUnchanged
    u8 rm = 0;             // register to be shifted
    u8 shift = 0;          // ShiftKind
    u8 shift_by_reg = 0;   // 1: the amount is the low byte of register `shift_amount`
    u8 shift_amount = 0;   // 0-31, or the number of the register holding the amount

    friend bool operator==(const Op2&, const Op2&) = default;
};

// Every field a decoder does not set is zero, so two decodings of one word compare equal both
// field by field and byte by byte (the padding is spelled out and stays zero).
struct Instr {
    u32 pc = 0;            // guest address of the instruction
    u8 thumb = 0;          // 1 for a THUMB instruction
    u8 pad0_[3] = {};
    u32 raw = 0;           // the encoding (THUMB: the halfword, zero-extended)
    Cond cond = Cond::eq;
    u8 pad1_ = 0;
    IrOp op = IrOp::undefined;
    u8 set_flags = 0;      // S: the operation updates the condition flags
    u8 rd = 0;             // destination; RdHi of long multiplies
    u8 rn = 0;             // first operand, swap address, accumulator; RdLo of long multiplies
    u8 rs = 0;             // multiplier register
    u8 rm = 0;             // multiplicand, swap source, BX target
    u8 pad2_[3] = {};
    Op2 op2;               // second operand of data processing; source of MSR

    // Single loads and stores (ops 23-30).
    u8 mem_base = 0;
    u8 pre_index = 0;      // P: offset applied before the access
    u8 up = 0;             // U: offset added (1) or subtracted (0)
    u8 writeback = 0;      // base written back: P = 0 or W = 1
    u8 byte_access = 0;    // the encoding's byte bit (ARM bit 22, THUMB register-offset bit 10)
    u8 offset_is_reg = 0;
    u8 pad3_[2] = {};
    u32 offset_imm = 0;    // already scaled for THUMB
    u8 offset_rm = 0;
    u8 offset_shift = 0;   // ShiftKind
    u8 offset_shift_amount = 0;

    // Block transfers (ops 31-32).
    u8 block_base = 0;     // 13 for PUSH and POP
    u8 block_pre = 0;
    u8 block_up = 0;
    u8 block_user = 0;     // S: user-bank transfer, or exception return when R15 is loaded
    u8 block_writeback = 0;
    u8 block_load = 0;
    u8 pad4_ = 0;
    u16 reg_list = 0;      // bit n = Rn

    u32 target = 0;        // branch target; for bl_hi the partial target pc + 4 + (offset << 12)
    u8 link = 0;           // the branch writes LR
    u8 exchange = 0;       // the branch may change instruction set (BX)
    u8 pad5_[2] = {};
    u32 aux_imm = 0;       // SWI comment field, or the bl_lo offset (11-bit field x 2)
    u8 psr_mask = 0;       // MSR fields: bit 0 c, bit 1 x, bit 2 s, bit 3 f
    u8 use_spsr = 0;       // MRS/MSR address the SPSR

    // Control flow.
    u8 writes_pc = 0;      // the instruction can change the flow of control
    u8 is_call = 0;        // BL or a BL half
    u8 is_return = 0;      // BX LR, or a block load of R15
    u8 indirect = 0;       // the target is computed at run time
    u8 pc_from_data = 0;   // R15 written by data processing, a load or LDM
    u8 undefined = 0;      // the encoding is undefined for this decoder

    friend bool operator==(const Instr&, const Instr&) = default;
};

static_assert(sizeof(Op2) == 16 && sizeof(Instr) == 84, "padding must stay spelled out");
static_assert(std::has_unique_object_representations_v<Instr>);
static_assert(std::is_trivially_copyable_v<Instr>);

}  // namespace armv4t
