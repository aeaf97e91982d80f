/*
 * Turns one ARM word and its address into a complete Instr record. decode asks route for a rule:
 * twelve key bits pick a starting index from kArmRouteStarts, and the search goes on from there
 * until a rule's fixed bits match. That rule's handler starts from base_record and fills in the
 * fields of its class, sharing helpers for addressing, shifts and writes to R15. Both tables are
 * compile-time constants, so the result depends on the two arguments alone.
 */
#include "armv4t/arm_decoder.h"

namespace armv4t {

using bits::bit;
using bits::field;
using bits::reg4;

namespace {

// pc, thumb, raw and cond: what every record carries, whatever its class.
Instr base_record(u32 word, u32 pc) noexcept {
    Instr r{};
    r.pc = pc;
    r.raw = word;
    r.cond = static_cast<Cond>(word >> 28);
    return r;
}

// Relies on IrOp keeping each family consecutive and in encoding order; inserting an operation in
// the middle shifts the results without a compile error.
IrOp op_at(u32 first, u32 offset) noexcept { return static_cast<IrOp>(first + offset); }

// Register offsets of single transfers use the immediate-shift forms of the shifter operand.
void set_shifted_offset(Instr& r, u32 word) noexcept {
    r.offset_is_reg = 1;
    r.offset_rm = reg4(word, 0);
    r.offset_shift = static_cast<u8>(field(word, 5, 2));
    r.offset_shift_amount = static_cast<u8>(field(word, 7, 5));
    // The seven bits are the amount (7-11) above the shift type (5-6), so this matches type ROR
    // with amount 0. LSR and ASR with amount 0 are stored as written.
    if (field(word, 5, 7) == 0b0000011) {  // ROR #0 is RRX
        r.offset_shift = kShiftRrx;
        r.offset_shift_amount = 0;
    }
}

// P, U, W, Rn, Rd: shared by the word/byte and the halfword/signed transfers.
void set_transfer_addressing(Instr& r, u32 word) noexcept {
    r.rd = reg4(word, 12);
    r.mem_base = reg4(word, 16);
    r.pre_index = bit(word, 24);
    r.up = bit(word, 23);
    // Post-indexing always updates the base, so W matters only when P is set.
    r.writeback = (!r.pre_index || bit(word, 21)) ? 1 : 0;
}

// Loads into R15 change the flow of control, whatever their width.
void mark_load_into_pc(Instr& r, u32 word) noexcept {
    if (bit(word, 20) && r.rd == 15) mark_pc_from_data(r);
}

constexpr auto rule = decode_rule<u32>;

// Precedence order: the first rule whose fixed bits match claims the word. Later rules are the
// general forms that the earlier ones carve their encodings out of. Bits are grouped by four:
// condition, bits 27-24, 23-20, 19-16, 15-12, 11-8, 7-4, 3-0.
constexpr std::array kArmRules = {
    rule("cccc 0001 0010 1111 1111 1111 0001 mmmm", "branch and exchange",
         &ArmDecoder::decode_branch_exchange),
    rule("cccc 101L oooo oooo oooo oooo oooo oooo", "branch", &ArmDecoder::decode_branch),
    rule("cccc 1111 iiii iiii iiii iiii iiii iiii", "software interrupt",
         &ArmDecoder::decode_software_interrupt),
    rule("cccc 100P USWL nnnn rrrr rrrr rrrr rrrr", "block data transfer",
         &ArmDecoder::decode_block_data_transfer),
    rule("cccc 011P UBWL nnnn dddd aaaa att1 mmmm", "register-offset transfer with bit 4",
         &ArmDecoder::decode_undefined),
    rule("cccc 01IP UBWL nnnn dddd oooo oooo oooo", "single data transfer",
         &ArmDecoder::decode_single_data_transfer),
    rule("cccc 0000 0xAS dddd nnnn ssss 1001 mmmm", "multiply", &ArmDecoder::decode_multiply),
    rule("cccc 0000 1UAS hhhh llll ssss 1001 mmmm", "multiply long",
         &ArmDecoder::decode_multiply_long),
    rule("cccc 0001 0B00 nnnn dddd xxxx 1001 mmmm", "swap", &ArmDecoder::decode_swap),
    rule("cccc 000P UIWL nnnn dddd iiii 1SH1 iiii", "halfword and signed transfer",
         &ArmDecoder::decode_halfword_transfer),
    rule("cccc 00I1 0RM0 ffff dddd oooo oooo oooo", "status register transfer",
         &ArmDecoder::decode_psr_transfer),
    rule("cccc 00Io oooS nnnn dddd oooo oooo oooo", "data processing",
         &ArmDecoder::decode_data_processing),
    rule("cccc 11xx xxxx xxxx xxxx xxxx xxxx xxxx", "coprocessor space",
         &ArmDecoder::decode_undefined),
};
// A dropped or extra letter would move every bit written before it, so a wrong length stops the
// build.
static_assert(patterns_have_width(kArmRules));

// Bits 27-20 and 7-4 separate every class but BX, which also tests bits 8-19.
constexpr u32 kKeyMask = 0x0FF0'00F0;
// Bits 27-20 become key bits 11-4 and bits 7-4 become key bits 3-0: 0xE12FFF1E gives 0x121.
constexpr u32 arm_key(u32 word) { return ((word >> 16) & 0xFF0) | ((word >> 4) & 0xF); }
constexpr u32 arm_key_word(u32 key) { return ((key & 0xFF0) << 16) | ((key & 0xF) << 4); }
// Each entry is the first rule that agrees with the key. The rules before it disagree on a key
// bit, so starting there cannot skip a match.
constexpr auto kArmRouteStarts = route_starts<4096>(kArmRules, kKeyMask, arm_key_word);

}  // namespace

std::span<const ArmDecoder::Rule> ArmDecoder::rules() noexcept { return kArmRules; }

std::size_t ArmDecoder::route(u32 word) noexcept {
    return route_from(kArmRules, kArmRouteStarts[arm_key(word)], word);
}

Instr ArmDecoder::decode(u32 word, u32 pc) noexcept {
    const std::size_t i = route(word);
    return i < kArmRules.size() ? kArmRules[i].decode(word, pc) : decode_undefined(word, pc);
}

Op2 ArmDecoder::decode_op2(u32 word) noexcept {
    Op2 o{};
    if (bit(word, 25)) {
        // The four-bit field counts steps of two, giving 0 to 30. The low bits 0x4FF mean 0xFF
        // rotated right by 8, which is 0xFF000000 with carry 1.
        const u32 rotate = 2 * field(word, 8, 4);
        const u32 imm8 = field(word, 0, 8);
        // Zero rotation is split off because a left shift by 32 is undefined in C++.
        o.imm = rotate == 0 ? imm8 : (imm8 >> rotate) | (imm8 << (32 - rotate));
        o.imm_carry = rotate == 0 ? kCarryUnchanged : o.imm >> 31;
        return o;
    }
    o.is_reg = 1;
    o.rm = reg4(word, 0);
    o.shift = static_cast<u8>(field(word, 5, 2));
    if (bit(word, 4)) {
        o.shift_by_reg = 1;
        o.shift_amount = reg4(word, 8);
    } else {
        o.shift_amount = static_cast<u8>(field(word, 7, 5));
        if (o.shift == kShiftRor && o.shift_amount == 0) o.shift = kShiftRrx;
    }
    return o;
}

Instr ArmDecoder::decode_data_processing(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    // The sixteen opcodes sit at IrOp 1 to 16 in encoding order, so opcode 4 becomes 5, add.
    r.op = op_at(1, field(word, 21, 4));
    // Compares without S encode the status register transfers, which an earlier rule claims, so
    // through decode a compare arrives here with S set.
    r.set_flags = bit(word, 20);
    r.rn = reg4(word, 16);
    r.rd = reg4(word, 12);
    r.op2 = decode_op2(word);
    if (r.rd == 15 && !is_compare(r.op)) mark_pc_from_data(r);
    return r;
}

Instr ArmDecoder::decode_branch(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    const u8 link = bit(word, 24);
    r.op = link ? IrOp::bl : IrOp::b;
    // R15 reads as the instruction's address plus 8, and the offset counts words. An offset field
    // of 0xFFFFFE extends to -2, or -8 bytes, so that branch targets itself.
    r.target = pc + 8 + (bits::sign_extend(field(word, 0, 24), 24) << 2);
    r.link = link;
    r.is_call = link;
    r.writes_pc = 1;
    return r;
}

Instr ArmDecoder::decode_branch_exchange(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    r.op = IrOp::bx;
    r.rm = reg4(word, 0);
    r.exchange = 1;
    r.writes_pc = 1;
    r.indirect = 1;
    r.is_return = r.rm == 14 ? 1 : 0;
    return r;
}

Instr ArmDecoder::decode_single_data_transfer(u32 word, u32 pc) noexcept {
    // The table already routes these words to decode_undefined; the test covers direct calls to
    // this handler.
    if (bit(word, 25) && bit(word, 4)) return decode_undefined(word, pc);
    Instr r = base_record(word, pc);
    const u8 byte = bit(word, 22);
    // Numbers 23 to 26 are ldr, str, ldrb, strb: a byte store adds 2 + 1 and gives 26.
    r.op = op_at(23, 2u * byte + (1u - bit(word, 20)));
    set_transfer_addressing(r, word);
    r.byte_access = byte;
    // Bit 25 has the opposite sense to data processing: set means a register offset.
    if (bit(word, 25))
        set_shifted_offset(r, word);
    else
        r.offset_imm = field(word, 0, 12);
    mark_load_into_pc(r, word);
    return r;
}

Instr ArmDecoder::decode_halfword_transfer(u32 word, u32 pc) noexcept {
    // Indexed by L (bit 20) and SH (bits 5-6); SH = 0 and signed stores are not transfers.
    constexpr IrOp kOps[2][4] = {
        {IrOp::undefined, IrOp::strh, IrOp::undefined, IrOp::undefined},
        {IrOp::undefined, IrOp::ldrh, IrOp::ldrsb, IrOp::ldrsh},
    };
    const IrOp op = kOps[bit(word, 20)][field(word, 5, 2)];
    if (op == IrOp::undefined) return decode_undefined(word, pc);
    Instr r = base_record(word, pc);
    r.op = op;
    set_transfer_addressing(r, word);
    if (bit(word, 22)) {
        r.offset_imm = (field(word, 8, 4) << 4) | field(word, 0, 4);
    } else {
        r.offset_is_reg = 1;
        r.offset_rm = reg4(word, 0);
    }
    mark_load_into_pc(r, word);
    return r;
}

Instr ArmDecoder::decode_block_data_transfer(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    r.block_load = bit(word, 20);
    r.op = r.block_load ? IrOp::ldm : IrOp::stm;
    r.block_base = reg4(word, 16);
    r.block_pre = bit(word, 24);
    r.block_up = bit(word, 23);
    r.block_user = bit(word, 22);
    r.block_writeback = bit(word, 21);
    r.reg_list = static_cast<u16>(field(word, 0, 16));
    // Reads block_load and reg_list, so it has to come after both are set.
    mark_block_load_flow(r);
    return r;
}

Instr ArmDecoder::decode_swap(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    r.op = bit(word, 22) ? IrOp::swpb : IrOp::swp;
    r.rn = reg4(word, 16);
    r.rd = reg4(word, 12);
    r.rm = reg4(word, 0);
    return r;
}

Instr ArmDecoder::decode_multiply(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    r.op = bit(word, 21) ? IrOp::mla : IrOp::mul;
    r.set_flags = bit(word, 20);
    // Multiplies keep Rd in bits 16-19 and Rn in bits 12-15, the reverse of data processing. mul
    // fills rn too, although only mla adds it.
    r.rd = reg4(word, 16);
    r.rn = reg4(word, 12);
    r.rs = reg4(word, 8);
    r.rm = reg4(word, 0);
    return r;
}

Instr ArmDecoder::decode_multiply_long(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    // Bit 22 selects signed and bit 21 accumulate, so a field of 2 gives 39, smull.
    r.op = op_at(37, field(word, 21, 2));  // umull, umlal, smull, smlal
    r.set_flags = bit(word, 20);
    r.rd = reg4(word, 16);  // RdHi
    r.rn = reg4(word, 12);  // RdLo
    r.rs = reg4(word, 8);
    r.rm = reg4(word, 0);
    return r;
}

Instr ArmDecoder::decode_psr_transfer(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    r.use_spsr = bit(word, 22);
    if (!bit(word, 21)) {
        r.op = IrOp::mrs;
        r.rd = reg4(word, 12);
        return r;
    }
    r.op = IrOp::msr;
    r.psr_mask = static_cast<u8>(field(word, 16, 4));
    if (bit(word, 25)) {
        r.op2 = decode_op2(word);
    } else {
        // decode_op2 is bypassed because the register form takes no shift; bits 4-11 are not read.
        r.op2.is_reg = 1;
        r.op2.rm = reg4(word, 0);
    }
    return r;
}

Instr ArmDecoder::decode_software_interrupt(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    r.op = IrOp::swi;
    r.aux_imm = field(word, 0, 24);
    return r;
}

Instr ArmDecoder::decode_undefined(u32 word, u32 pc) noexcept {
    Instr r = base_record(word, pc);
    // Fields outside base_record keep their initial values, so readers must test this flag first.
    r.undefined = 1;
    return r;
}

}  // namespace armv4t
