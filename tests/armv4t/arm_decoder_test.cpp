// ARM decoder: the encodings whose meaning turns on the order of the tests, and the class
// operations called directly.
#include <gtest/gtest.h>

#include "armv4t/arm_decoder.h"
#include "armv4t/instr_expect.h"

namespace armv4t {
namespace {

// Checks the ARM decoder against tables that give a word, its address and the record text it must
// decode to. check_cases sends each row through ArmDecoder::decode and compares the result with
// decodes_as. The tables put encodings that differ by few bits side by side, so a decoder that
// tries its patterns in the wrong order reports the wrong operation. The last two tests bypass
// decode and call single class operations and the operand decoder directly.
struct ArmCase {
    const char* what;
    u32 word;
    u32 pc;
    const char* fields;
};

// The address of the instruction itself, not the value read from R15, which is 8 higher in ARM
// state.
constexpr u32 kPc = 0x0800'0000;

// A target is pc + 8 plus the signed 24-bit offset times 4. Offset 0xFFFFFE is -2, so -8 + 8 leads
// back to the branch; 0xFFFFFD is -3, so from address 0 it gives -4, which wraps to 0xFFFFFFFC.
constexpr ArmCase kBranchCases[] = {
    {"BX LR is a return", 0xE12F'FF1E, kPc,
     "op=bx rm=14 exchange writes_pc indirect is_return"},
    {"BX R0 is indirect but no return", 0xE12F'FF10, kPc, "op=bx exchange writes_pc indirect"},
    {"B +0 lands two words ahead", 0xEA00'0000, kPc, "op=b target=0x08000008 writes_pc"},
    {"B -2 branches to itself", 0xEAFF'FFFE, kPc, "op=b target=0x08000000 writes_pc"},
    {"BL at the bottom of memory wraps", 0xEBFF'FFFD, 0x0000'0000,
     "op=bl target=0xfffffffc link is_call writes_pc"},
    {"condition nv is decoded like any other", 0xFA00'0000, kPc,
     "op=b cond=nv target=0x08000008 writes_pc"},
};

// Bits 16-19 give psr_mask, so 0xE129 yields 9. MRS and MSR use the compare opcodes with S clear;
// bit 20 alone makes 0xE110'0000 a TST.
constexpr ArmCase kPsrCases[] = {
    {"MRS R0, CPSR", 0xE10F'0000, kPc, "op=mrs"},
    {"MRS R0, SPSR", 0xE14F'0000, kPc, "op=mrs use_spsr"},
    {"MSR CPSR_fc, R0", 0xE129'F000, kPc, "op=msr psr_mask=9 op2=r0"},
    {"MSR CPSR_f, #0xF0000000 (0x0F ror 4)", 0xE328'F20F, kPc,
     "op=msr psr_mask=8 op2=#0xf0000000 op2.imm_carry=1"},
    {"TST with S set is data processing, not MRS", 0xE110'0000, kPc,
     "op=tst set_flags op2=r0"},
    {"MSR register form ignores the shift bits", 0xE129'F060, kPc, "op=msr psr_mask=9 op2=r0"},
};

// Every word here has bits 4 and 7 set, and bits 5-6 are SH: 0x90 is 0, 0xB0 is 1, 0xD0 is 2 and
// 0xF0 is 3. SH = 0 is left for multiplies and swaps, and is undefined when neither pattern fits.
// The STRH row shares bits 20-27 with MRS, so the halfword test has to come before the status
// register one.
constexpr ArmCase kMultiplySpaceCases[] = {
    {"MUL R0, R0, R0", 0xE000'0090, kPc, "op=mul"},
    {"SWP R0, R0, [R0]", 0xE100'0090, kPc, "op=swp"},
    {"SWPB", 0xE140'0090, kPc, "op=swpb"},
    {"LDRSH R0, [R0, R0]!", 0xE1B0'00F0, kPc,
     "op=ldrsh pre_index up writeback offset=r0"},
    {"1001 with bits 23-27 = 00011 falls to the halfword rule, SH = 0", 0xE1A0'0090, kPc,
     "undefined"},
    {"1001 with bits 20-21 = 11 is no swap, falls to SH = 0", 0xE130'0090, kPc, "undefined"},
    {"store with SH = 2 is undefined", 0xE000'00D0, kPc, "undefined"},
    {"store with SH = 3 is undefined", 0xE000'00F0, kPc, "undefined"},
    {"STRH in the PSR-transfer opcodes stays a transfer", 0xE100'00B0, kPc,
     "op=strh pre_index offset=r0"},
    {"halfword load into R15 changes the flow", 0xE1D0'F0B0, kPc,
     "op=ldrh rd=15 pre_index up writes_pc indirect pc_from_data"},
};

// An undefined word still carries its condition from the top four bits: 6 is vs, 5 is pl, 0 is eq.
// Loading R15 changes the flow and storing it does not. Only the block loads count as returns
// here, and the empty-list row shows that the base need not be SP.
constexpr ArmCase kTransferCases[] = {
    {"single-transfer space with I and bit 4 set", 0xE7F0'00F0, kPc, "undefined"},
    {"same space under condition vs keeps its condition", 0x6600'0010, kPc,
     "undefined cond=vs"},
    {"coprocessor data operation keeps its condition", 0x5E00'0000, kPc, "undefined cond=pl"},
    {"coprocessor load under eq", 0x0C00'0000, kPc, "undefined cond=eq"},
    {"LDR PC is an indirect jump", 0xE59F'F004, kPc,
     "op=ldr rd=15 mem_base=15 pre_index up offset_imm=4 writes_pc indirect pc_from_data"},
    {"STR PC is no jump", 0xE58F'F004, kPc, "op=str rd=15 mem_base=15 pre_index up offset_imm=4"},
    {"LDMIA SP!, {R4, PC} returns", 0xE8BD'8010, kPc,
     "op=ldm block_base=13 block_up block_writeback block_load reg_list={r4,r15} "
     "writes_pc is_return indirect pc_from_data"},
    {"STMDB SP!, {R4, LR} has no flow flags", 0xE92D'4010, kPc,
     "op=stm block_base=13 block_pre block_writeback reg_list={r4,r14}"},
    {"LDM with an empty list loads R15", 0xE890'0000, kPc,
     "op=ldm block_up block_load writes_pc is_return indirect pc_from_data"},
};

// A compare writes no register, so Rd = 15 means nothing for the flow. 0xCFF turns 0xFF right by 2
// * 12 = 24 bits into 0xFF00. Amount 0 with an immediate ROR means RRX, but with a register amount
// it stays ROR. LSR #0 keeps amount 0 in the record, although the architecture reads it as 32.
constexpr ArmCase kDataProcessingCases[] = {
    {"CMP with Rd = 15 has no flow flags", 0xE350'F000, kPc, "op=cmp set_flags rd=15 op2=#0"},
    {"MOVS PC, LR writes the pc from data", 0xE1B0'F00E, kPc,
     "op=mov set_flags rd=15 op2=r14 writes_pc indirect pc_from_data"},
    {"ADD R0, PC, #8 reads the pc", 0xE28F'0008, kPc, "op=add rn=15 op2=#8"},
    {"rotation 0 leaves the carry alone", 0xE3A0'00FF, kPc, "op=mov op2=#0xff"},
    {"rotated immediate with bit 31 clear gives carry 0", 0xE3A0'0CFF, kPc,
     "op=mov op2=#0xff00 op2.imm_carry=0"},
    {"ROR #0 is RRX", 0xE1A0'0061, kPc, "op=mov op2=r1,rrx"},
    {"LSR #0 is stored as amount 0", 0xE1A0'0021, kPc, "op=mov op2=r1,lsr#0"},
    {"ROR by register 0 stays ROR", 0xE1A0'0071, kPc, "op=mov op2=r1,ror,r0"},
    {"MOV keeps whatever bits 16-19 hold", 0xE1A5'0001, kPc, "op=mov rn=5 op2=r1"},
};

// Taking the array by reference keeps its length, so the loop covers the whole table. EXPECT lets
// the remaining rows run after a failure.
template <std::size_t N>
void check_cases(const ArmCase (&cases)[N]) {
    for (const ArmCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(decodes_as(ArmDecoder::decode(c.word, c.pc), c.fields));
    }
}

TEST(ArmDecoder, BranchesAndTheirTargets) { check_cases(kBranchCases); }
TEST(ArmDecoder, StatusRegisterTransfers) { check_cases(kPsrCases); }
TEST(ArmDecoder, MultiplySwapAndHalfwordSpace) { check_cases(kMultiplySpaceCases); }
TEST(ArmDecoder, TransfersAndUndefinedSpace) { check_cases(kTransferCases); }
TEST(ArmDecoder, DataProcessingOperands) { check_cases(kDataProcessingCases); }

TEST(ArmDecoder, ClassOperationsFillTheCommonFields) {
    // Called directly, a class operation still gives pc, raw and cond for any word.
    const Instr swi = ArmDecoder::decode_software_interrupt(0x1F00'00AB, 0x100);
    // The top digit 1 is ne, and the low 24 bits are the comment field, here 0xab.
    EXPECT_TRUE(decodes_as(swi, "op=swi cond=ne aux_imm=0xab"));
    const Instr undef = ArmDecoder::decode_undefined(0x4123'4567, 0x200);
    EXPECT_TRUE(decodes_as(undef, "undefined cond=mi"));
    // The single-transfer operation refuses the I-and-bit-4 space itself.
    EXPECT_TRUE(decodes_as(ArmDecoder::decode_single_data_transfer(0xE7F0'00F0, kPc), "undefined"));
}

TEST(ArmDecoder, DecodeOp2RotatesImmediates) {
    struct Op2Case {
        const char* what;
        u32 word;
        u32 imm;
        u32 carry;
    };
    // The rotation is twice bits 8-11, and a rotated immediate's carry is bit 31 of the result.
    // 0x102 turns 2 right by 2 into 0x80000000, carry 1; 0xFFF turns 0xFF right by 30 into 0x3FC,
    // carry 0. Without rotation the carry is marked unchanged, which differs from both.
    constexpr Op2Case kCases[] = {
        {"no rotation", 0x0200'00FF, 0xFF, kCarryUnchanged},
        {"rotate by 2 puts bit 1 at bit 31", 0x0200'0102, 0x8000'0000, 1},
        {"rotate by 30", 0x0200'0FFF, 0x3FC, 0},
        {"rotate by 8 wraps the low bits to the top", 0x0200'04F1, 0xF100'0000, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Op2 o = ArmDecoder::decode_op2(c.word);
        EXPECT_EQ(o.is_reg, 0);
        EXPECT_EQ(o.imm, c.imm);
        EXPECT_EQ(o.imm_carry, c.carry);
    }
}

}  // namespace
}  // namespace armv4t
