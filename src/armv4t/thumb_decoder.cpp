/*
 * Routes a THUMB halfword by its top byte to a format method, which builds the record for that one
 * instruction. decode asks route for an index into kThumbRules and calls the method held by that
 * rule. The format methods start from base_record, which zeroes the record, and set only the
 * fields their encoding gives a value, so a field left alone reads as zero. Small helpers fill the
 * operand and transfer fields that several formats share. Branch targets are computed here from
 * pc, while register and memory addresses are left as register numbers and offsets.
 */
#include "armv4t/thumb_decoder.h"

namespace armv4t {

using bits::bit;
using bits::field;
using bits::reg3;

namespace {

// pc, thumb, raw and cond (always): what every record carries.
Instr base_record(u16 halfword, u32 pc) noexcept {
    // The zero initialisation matters: methods below rely on it for whatever they leave out, such
    // as set_flags in SP arithmetic or block_pre in LDMIA.
    Instr r{};
    r.pc = pc;
    r.thumb = 1;
    r.raw = halfword;
    r.cond = Cond::always;
    return r;
}

// Shift kind and amount stay 0, the same operand that LSL #0 gives in fmt1_shift_imm: the
// register's plain value.
Op2 reg_operand(u8 rm) noexcept {
    Op2 o{};
    o.is_reg = 1;
    o.rm = rm;
    return o;
}

Op2 imm_operand(u32 imm) noexcept {
    Op2 o{};
    o.imm = imm;
    o.imm_carry = kCarryUnchanged;  // no THUMB immediate changes the carry
    return o;
}

// THUMB loads and stores are all pre-indexed, upward and without write-back.
void set_transfer(Instr& r, IrOp op, u8 rd, u8 base) noexcept {
    // The offset is left to the caller, either an immediate or a register through
    // set_reg_offset_transfer. If neither sets it, the transfer goes to the base address itself.
    r.op = op;
    r.rd = rd;
    r.mem_base = base;
    r.pre_index = 1;
    r.up = 1;
}

// Formats 7 and 8: Rd bits 0-2, base bits 3-5, unshifted offset register bits 6-8.
void set_reg_offset_transfer(Instr& r, IrOp op, u16 hw) noexcept {
    set_transfer(r, op, reg3(hw, 0), reg3(hw, 3));
    r.offset_is_reg = 1;
    r.offset_rm = reg3(hw, 6);
}

IrOp load_store_op(u8 byte, u8 load) noexcept {  // ldr, str, ldrb, strb
    // Relies on the order of IrOp: ldr, str, ldrb and strb must be consecutive and start at 23. A
    // byte store has byte 1 and load 0, so 23 + 2 + 1 = 26, strb. Inserting or moving an
    // enumerator before them silently changes the operations chosen here.
    return static_cast<IrOp>(23u + 2u * byte + (1u - load));
}

constexpr auto rule = decode_rule<u16>;

// Precedence order: the first rule whose fixed bits match claims the halfword. Every rule
// tests bits 8-15 only, so the route of a halfword is fixed by its top byte.
constexpr std::array kThumbRules = {
    rule("000 11 I o nnn sss ddd", "2 add/subtract", &ThumbDecoder::fmt2_add_sub),
    rule("000 oo iiiii sss ddd", "1 shift by immediate", &ThumbDecoder::fmt1_shift_imm),
    rule("001 oo ddd iiiiiiii", "3 immediate", &ThumbDecoder::fmt3_alu_imm),
    rule("010000 oooo sss ddd", "4 ALU", &ThumbDecoder::fmt4_alu_reg),
    rule("010001 oo h H sss ddd", "5 high registers / BX", &ThumbDecoder::fmt5_hi_reg),
    rule("01001 ddd iiiiiiii", "6 PC-relative load", &ThumbDecoder::fmt6_pc_rel_load),
    rule("0101 H S 1 ooo bbb ddd", "8 sign-extended transfer", &ThumbDecoder::fmt8_ldst_sext_reg),
    rule("0101 L B 0 ooo bbb ddd", "7 register offset", &ThumbDecoder::fmt7_ldst_reg),
    rule("011 B L iiiii bbb ddd", "9 immediate offset", &ThumbDecoder::fmt9_ldst_imm),
    rule("1000 L iiiii bbb ddd", "10 halfword immediate", &ThumbDecoder::fmt10_ldst_halfword_imm),
    rule("1001 L ddd iiiiiiii", "11 SP-relative", &ThumbDecoder::fmt11_sp_rel),
    rule("1010 S ddd iiiiiiii", "12 load address", &ThumbDecoder::fmt12_load_address),
    rule("1011 L 10 R rrrrrrrr", "14 push/pop", &ThumbDecoder::fmt14_pushpop),
    rule("1011 0000 S iiiiiii", "13 adjust SP", &ThumbDecoder::fmt13_add_sub_sp),
    rule("1011 xxxx xxxxxxxx", "miscellaneous space", &ThumbDecoder::undefined),
    rule("1100 L bbb rrrrrrrr", "15 LDMIA/STMIA", &ThumbDecoder::fmt15_multi_ldst),
    rule("1101 1111 iiiiiiii", "17 SWI", &ThumbDecoder::fmt17_swi),
    rule("1101 cccc oooooooo", "16 conditional branch", &ThumbDecoder::fmt16_cond_branch),
    rule("11100 ooooooooooo", "18 branch", &ThumbDecoder::fmt18_uncond_branch),
    rule("11101 xxxxxxxxxxx", "long branch exchange suffix", &ThumbDecoder::undefined),
    rule("1111 H ooooooooooo", "19 long branch with link", &ThumbDecoder::fmt19_long_branch),
};
static_assert(patterns_have_width(kThumbRules));
// Keeps the claim above true at build time: a new pattern with a fixed 0 or 1 in its low eight
// bits stops compilation.
static_assert([] {
    for (const auto& r : kThumbRules)
        if ((r.mask & 0x00FF) != 0) return false;
    return true;
}(), "every THUMB rule tests the top byte only");

// One starting point per top byte. The key is shifted back into place, so 0xB5 stands for 0xB500,
// matching the halfword >> 8 index that route uses.
constexpr auto kThumbRouteStarts =
    route_starts<256>(kThumbRules, u16{0xFF00}, [](u32 key) { return static_cast<u16>(key << 8); });

}  // namespace

std::span<const ThumbDecoder::Rule> ThumbDecoder::rules() noexcept { return kThumbRules; }

// Overlapping patterns are settled by table order. Top byte 0x1C fits both format 2 and format 1,
// and 0xDF fits both SWI and the conditional branch; the narrower rule stands first and wins.
// Swapping such a pair would misroute the halfword.
std::size_t ThumbDecoder::route(u16 halfword) noexcept {
    return route_from(kThumbRules, kThumbRouteStarts[halfword >> 8], halfword);
}

Instr ThumbDecoder::decode(u16 halfword, u32 pc) noexcept {
    const std::size_t i = route(halfword);
    // The bound is checked before the table is read, so an index at or past the end gives an
    // undefined record instead of an out-of-range call.
    return i < kThumbRules.size() ? kThumbRules[i].decode(halfword, pc) : undefined(halfword, pc);
}

Instr ThumbDecoder::fmt1_shift_imm(u16 hw, u32 pc) noexcept {
    const u8 kind = static_cast<u8>(field(hw, 11, 2));
    // Through decode the table has already sent these halfwords to format 2, so this check serves
    // direct callers.
    if (kind == 3) return undefined(hw, pc);  // that space is format 2
    Instr r = base_record(hw, pc);
    r.op = IrOp::mov;
    r.set_flags = 1;
    r.rd = reg3(hw, 0);
    // A shift is a MOV with a shifted operand. 0x0888 has kind 1, amount 2, source 1 and
    // destination 0, so it becomes MOVS r0, r1, LSR #2. The two kind bits are stored unchanged as
    // the shift type.
    r.op2 = reg_operand(reg3(hw, 3));
    r.op2.shift = kind;  // LSR #0 and ASR #0 stay amount 0, the stored form of #32
    r.op2.shift_amount = static_cast<u8>(field(hw, 6, 5));
    return r;
}

Instr ThumbDecoder::fmt2_add_sub(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    r.op = bit(hw, 9) ? IrOp::sub : IrOp::add;
    r.set_flags = 1;
    r.rd = reg3(hw, 0);
    r.rn = reg3(hw, 3);
    // Bits 6-8 are either a 3-bit value (0-7) or a register number, as bit 10 says. 0x1C48 has bit
    // 10 set and bit 9 clear: ADDS r0, r1, #1.
    r.op2 = bit(hw, 10) ? imm_operand(field(hw, 6, 3)) : reg_operand(reg3(hw, 6));
    return r;
}

Instr ThumbDecoder::fmt3_alu_imm(u16 hw, u32 pc) noexcept {
    constexpr IrOp kOps[4] = {IrOp::mov, IrOp::cmp, IrOp::add, IrOp::sub};
    Instr r = base_record(hw, pc);
    r.op = kOps[field(hw, 11, 2)];
    r.set_flags = 1;
    r.rd = reg3(hw, 8);
    // The encoding has one register field, which is both source and destination. CMP carries it in
    // rd as well, but it is r0-r7 here, so it cannot resemble the compare into R15 that
    // fmt5_hi_reg avoids.
    r.rn = r.rd;
    r.op2 = imm_operand(field(hw, 0, 8));
    return r;
}

Instr ThumbDecoder::fmt4_alu_reg(u16 hw, u32 pc) noexcept {
    // How each THUMB ALU operation maps onto an ARM operation and operand.
    enum class Operand : u8 { reg, shift_by_reg, negate, multiply };
    // shift is read only for shift_by_reg; the other rows hold 0 as filler.
    struct Form {
        IrOp op;
        Operand operand;
        u8 shift;
    };
    constexpr Form kForms[16] = {
        {IrOp::and_, Operand::reg, 0},                  // AND
        {IrOp::eor, Operand::reg, 0},                   // EOR
        {IrOp::mov, Operand::shift_by_reg, kShiftLsl},  // LSL
        {IrOp::mov, Operand::shift_by_reg, kShiftLsr},  // LSR
        {IrOp::mov, Operand::shift_by_reg, kShiftAsr},  // ASR
        {IrOp::adc, Operand::reg, 0},                   // ADC
        {IrOp::sbc, Operand::reg, 0},                   // SBC
        {IrOp::mov, Operand::shift_by_reg, kShiftRor},  // ROR
        {IrOp::tst, Operand::reg, 0},                   // TST
        {IrOp::rsb, Operand::negate, 0},                // NEG
        {IrOp::cmp, Operand::reg, 0},                   // CMP
        {IrOp::cmn, Operand::reg, 0},                   // CMN
        {IrOp::orr, Operand::reg, 0},                   // ORR
        {IrOp::mul, Operand::multiply, 0},              // MUL
        {IrOp::bic, Operand::reg, 0},                   // BIC
        {IrOp::mvn, Operand::reg, 0},                   // MVN
    };
    // Bits 6-9 index the table directly, so the rows must stay in encoding order. 0x4248 gives
    // index 9, NEG r0, r1, recorded as RSBS r0, r1, #0.
    const Form& form = kForms[field(hw, 6, 4)];
    const u8 low = reg3(hw, 0);
    const u8 second = reg3(hw, 3);
    Instr r = base_record(hw, pc);
    r.op = form.op;
    r.set_flags = 1;
    r.rd = low;
    r.rn = low;
    switch (form.operand) {
    case Operand::reg: r.op2 = reg_operand(second); break;
    case Operand::shift_by_reg:
        r.op2 = reg_operand(low);
        r.op2.shift = form.shift;
        r.op2.shift_by_reg = 1;
        // With shift_by_reg set, shift_amount holds the number of the register that supplies the
        // amount, not the amount itself. The value shifted is the destination's old content.
        r.op2.shift_amount = second;
        break;
    case Operand::negate:  // NEG Rd, Rs is RSB Rd, Rs, #0
        r.rn = second;
        r.op2 = imm_operand(0);
        break;
    case Operand::multiply:  // Rd = Rd * Rs
        r.rm = low;
        r.rs = second;
        break;
    }
    return r;
}

Instr ThumbDecoder::fmt5_hi_reg(u16 hw, u32 pc) noexcept {
    // The fourth bit of each register number lies apart from the other three: bit 7 extends the
    // first, bit 6 the second. 0x4770 has bit 6 set and 6 in bits 3-5, giving register 14, so it
    // is BX LR and is marked as a return.
    const u8 first = static_cast<u8>((bit(hw, 7) << 3) | reg3(hw, 0));
    const u8 second = static_cast<u8>((bit(hw, 6) << 3) | reg3(hw, 3));
    Instr r = base_record(hw, pc);
    switch (field(hw, 8, 2)) {
    // ADD and MOV in this format leave the flags alone, so set_flags stays 0; only the compare
    // sets it.
    case 0: r.op = IrOp::add; break;
    case 1:
        // A compare has no destination. Leaving rd clear keeps CMP PC, Rm from looking like
        // the ARM compare-into-R15 form, which in privileged modes leaves the flags alone.
        r.op = IrOp::cmp;
        r.set_flags = 1;
        r.rn = first;
        r.op2 = reg_operand(second);
        return r;
    case 2: r.op = IrOp::mov; break;
    default:
        r.op = IrOp::bx;
        r.rm = second;
        r.exchange = 1;
        r.writes_pc = 1;
        // The destination is known only when the register is read, so target stays 0 and must not
        // be used for this record.
        r.indirect = 1;
        r.is_return = second == 14 ? 1 : 0;
        return r;
    }
    r.rd = first;
    r.rn = first;
    r.op2 = reg_operand(second);
    // An ADD or MOV into R15 is a jump, as in 0x4687, MOV PC, r0, so it needs control-flow marks
    // that other destinations do not.
    if (first == 15) mark_pc_from_data(r);
    return r;
}

Instr ThumbDecoder::fmt6_pc_rel_load(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    // Only R15 is named as the base. The THUMB rule that this load uses pc + 4 with bit 1 cleared
    // is not applied here.
    set_transfer(r, IrOp::ldr, reg3(hw, 8), 15);
    r.offset_imm = field(hw, 0, 8) * 4;
    return r;
}

Instr ThumbDecoder::fmt7_ldst_reg(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    const u8 byte = bit(hw, 10);
    set_reg_offset_transfer(r, load_store_op(byte, bit(hw, 11)), hw);
    r.byte_access = byte;
    return r;
}

Instr ThumbDecoder::fmt8_ldst_sext_reg(u16 hw, u32 pc) noexcept {
    constexpr IrOp kOps[2][2] = {{IrOp::strh, IrOp::ldrh}, {IrOp::ldrsb, IrOp::ldrsh}};  // [S][H]
    Instr r = base_record(hw, pc);
    // Bit 10 is S and bit 11 is H. 0x5E88 has both set, so it is LDRSH r0, [r1, r2].
    set_reg_offset_transfer(r, kOps[bit(hw, 10)][bit(hw, 11)], hw);
    return r;
}

Instr ThumbDecoder::fmt9_ldst_imm(u16 hw, u32 pc) noexcept {
    const u8 byte = bit(hw, 12);
    Instr r = base_record(hw, pc);
    set_transfer(r, load_store_op(byte, bit(hw, 11)), reg3(hw, 0), reg3(hw, 3));
    // The 5-bit field counts in units of the access size: offsets 0-31 for bytes, and 0-124 in
    // steps of 4 for words.
    r.offset_imm = field(hw, 6, 5) * (byte ? 1u : 4u);
    return r;
}

Instr ThumbDecoder::fmt10_ldst_halfword_imm(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    set_transfer(r, bit(hw, 11) ? IrOp::ldrh : IrOp::strh, reg3(hw, 0), reg3(hw, 3));
    r.offset_imm = field(hw, 6, 5) * 2;
    return r;
}

Instr ThumbDecoder::fmt11_sp_rel(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    set_transfer(r, bit(hw, 11) ? IrOp::ldr : IrOp::str, reg3(hw, 8), 13);
    r.offset_imm = field(hw, 0, 8) * 4;
    return r;
}

Instr ThumbDecoder::fmt12_load_address(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    r.op = IrOp::add;
    r.rd = reg3(hw, 8);
    // As in format 6, base 15 is recorded without aligning the PC. The flags are not touched.
    r.rn = bit(hw, 11) ? 13 : 15;
    r.op2 = imm_operand(field(hw, 0, 8) * 4);
    return r;
}

Instr ThumbDecoder::fmt13_add_sub_sp(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    // Bit 7 is a sign held apart from a 7-bit magnitude, so the operation changes and the
    // immediate stays positive. 0xB082 becomes SUB SP, SP, #8.
    r.op = bit(hw, 7) ? IrOp::sub : IrOp::add;
    r.rd = 13;
    r.rn = 13;
    r.op2 = imm_operand(field(hw, 0, 7) * 4);
    return r;
}

Instr ThumbDecoder::fmt14_pushpop(u16 hw, u32 pc) noexcept {
    const u8 load = bit(hw, 11);
    Instr r = base_record(hw, pc);
    r.op = load ? IrOp::ldm : IrOp::stm;
    r.block_base = 13;
    r.block_pre = load ? 0 : 1;  // PUSH is STMDB SP!, POP is LDMIA SP!
    r.block_up = load;
    r.block_writeback = 1;
    r.block_load = load;
    r.reg_list = static_cast<u16>(field(hw, 0, 8));
    // The extra bit is outside the 8-bit list, so it is added by hand: 0xB510 gives 0x4010 (r4 and
    // LR), and 0xBD10 gives 0x8010 (r4 and PC).
    if (bit(hw, 8)) r.reg_list |= load ? 0x8000 : 0x4000;  // POP adds PC, PUSH adds LR
    // Called last, because it works from the record alone and needs the direction and the full
    // register list, PC included.
    mark_block_load_flow(r);
    return r;
}

Instr ThumbDecoder::fmt15_multi_ldst(u16 hw, u32 pc) noexcept {
    const u8 load = bit(hw, 11);
    Instr r = base_record(hw, pc);
    r.op = load ? IrOp::ldm : IrOp::stm;
    r.block_base = reg3(hw, 8);
    r.block_up = 1;
    // Set whatever the list holds; a base register that is also in the list gets no special mark
    // here.
    r.block_writeback = 1;
    r.block_load = load;
    r.reg_list = static_cast<u16>(field(hw, 0, 8));
    mark_block_load_flow(r);  // an empty list loads R15
    return r;
}

Instr ThumbDecoder::fmt16_cond_branch(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    r.op = IrOp::b;
    r.cond = static_cast<Cond>(field(hw, 8, 4));
    // The offset counts halfwords from pc + 4, reaching -256 to +254 bytes. In 0xD0FE the field is
    // -2, which doubles to -4, so the branch targets itself.
    r.target = pc + 4 + (bits::sign_extend(field(hw, 0, 8), 8) << 1);
    r.writes_pc = 1;
    return r;
}

Instr ThumbDecoder::fmt17_swi(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    r.op = IrOp::swi;
    r.aux_imm = field(hw, 0, 8);
    return r;
}

Instr ThumbDecoder::fmt18_uncond_branch(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    r.op = IrOp::b;
    // Same calculation with 11 bits, reaching -2048 to +2046 bytes from pc + 4.
    r.target = pc + 4 + (bits::sign_extend(field(hw, 0, 11), 11) << 1);
    r.writes_pc = 1;
    return r;
}

Instr ThumbDecoder::fmt19_long_branch(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    const u32 offset = field(hw, 0, 11);
    // The destination is the first half's target plus the second half's aux_imm. With 0xF001 at
    // 0x08000000 the first half gives 0x08000004 + 0x1000 = 0x08001004; a following 0xF802 adds 4,
    // giving 0x08001008. Only the upper part is sign-extended; the lower is always added as a
    // positive amount.
    if (bit(hw, 11)) {
        r.op = IrOp::bl_lo;
        r.aux_imm = offset * 2;
    } else {
        r.op = IrOp::bl_hi;
        r.target = pc + 4 + (bits::sign_extend(offset, 11) << 12);
    }
    r.link = 1;
    r.writes_pc = 1;
    r.is_call = 1;
    return r;
}

Instr ThumbDecoder::undefined(u16 hw, u32 pc) noexcept {
    Instr r = base_record(hw, pc);
    // op keeps its zero value, which means nothing here, so a consumer has to test undefined
    // before it looks at op.
    r.undefined = 1;
    return r;
}

}  // namespace armv4t
