// THUMB decoder: the halfwords whose records carry the control-flow flags, the long-branch
// halves, and the format boundaries.
#include <gtest/gtest.h>

#include <span>

#include "armv4t/instr_expect.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

// One halfword and the field text its decoded record must match. Rows leave some plain values
// unsaid: MOVS R0, R0 names op2=r0 but no rd, and an unconditional branch names no cond.
struct ThumbCase {
    const char* what;
    u16 halfword;
    const char* fields;
};

// The target fields in the tables are worked out from this address, so changing it means
// recomputing them.
constexpr u32 kPc = 0x0800'0000;

// Expectations rather than assertions keep the loop going after a mismatch, and the trace names
// the row that failed.
void check_cases(std::span<const ThumbCase> cases) {
    for (const ThumbCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(decodes_as(ThumbDecoder::decode(c.halfword, kPc), c.fields));
    }
}

// Writing R15 is not enough for is_return: MOV PC, LR gets pc_from_data instead, while BX LR and
// block loads that reach R15 do count. An empty load list still loads R15, so those rows keep the
// return flags although they name no reg_list.
constexpr ThumbCase kFlowCases[] = {
    {"BX LR is a return", 0x4770, "op=bx rm=14 exchange writes_pc indirect is_return"},
    {"MOV PC, LR writes the pc from data but is no return", 0x46F7,
     "op=mov rd=15 rn=15 op2=r14 writes_pc indirect pc_from_data"},
    {"ADD PC, R0 writes the pc from data", 0x4487,
     "op=add rd=15 rn=15 op2=r0 writes_pc indirect pc_from_data"},
    {"CMP PC, R0 compares without a destination", 0x4587, "op=cmp set_flags rn=15 op2=r0"},
    {"PUSH {R4, LR}", 0xB510, "op=stm block_base=13 block_pre block_writeback reg_list={r4,r14}"},
    {"POP {R4, PC} returns", 0xBD10,
     "op=ldm block_base=13 block_up block_writeback block_load reg_list={r4,r15} "
     "writes_pc is_return indirect pc_from_data"},
    {"POP {} loads R15 alone", 0xBC00,
     "op=ldm block_base=13 block_up block_writeback block_load "
     "writes_pc is_return indirect pc_from_data"},
    {"LDMIA R0!, {} loads R15 alone", 0xC800,
     "op=ldm block_up block_writeback block_load writes_pc is_return indirect pc_from_data"},
    {"STMIA R0!, {} stores and goes on", 0xC000, "op=stm block_up block_writeback"},
};

// Offsets count from the instruction address plus 4. 0xD080 holds -128, doubled to -256, so the
// target is 0x08000004 - 0x100 = 0x07ffff04; 0xE7FE holds -2, whose -4 cancels the 4. A first BL
// half shifts its field by 12 instead, and the second carries only its doubled field, 0x7FF * 2 =
// 0xffe.
constexpr ThumbCase kBranchCases[] = {
    {"BL first half at +0", 0xF000, "op=bl.hi target=0x08000004 link writes_pc is_call"},
    {"BL second half with offset 0", 0xF800, "op=bl.lo link writes_pc is_call"},
    {"BL first half at -1 reaches back 4096", 0xF7FF,
     "op=bl.hi target=0x07fff004 link writes_pc is_call"},
    {"BL second half doubles its field", 0xFFFF, "op=bl.lo aux_imm=0xffe link writes_pc is_call"},
    {"SWI 5 carries condition always", 0xDF05, "op=swi aux_imm=5"},
    {"condition 14 is a branch, here to itself", 0xDEFE, "op=b target=0x08000000 writes_pc"},
    {"BEQ -128 halfwords", 0xD080, "op=b cond=eq target=0x07ffff04 writes_pc"},
    {"B to itself", 0xE7FE, "op=b target=0x08000000 writes_pc"},
};

// Immediates are recorded in bytes: 31 words become 124, 31 halfwords 62, and 0x7F words off SP
// 0x1fc. Bit 7 of the SP form picks subtraction, so the amount stays positive.
constexpr ThumbCase kOperandCases[] = {
    {"0x0000 is MOVS R0, R0 with a plain register", 0x0000, "op=mov set_flags op2=r0"},
    {"MUL R0, R1: Rd times Rs", 0x4348, "op=mul set_flags rm=0 rs=1"},
    {"NEG R0, R0 is RSB with immediate 0", 0x4240, "op=rsb set_flags op2=#0"},
    {"SUB SP, #0x1FC", 0xB0FF, "op=sub rd=13 rn=13 op2=#0x1fc"},
    {"ADD SP, #0", 0xB000, "op=add rd=13 rn=13 op2=#0"},
    {"format 9 LDRB keeps byte_access 0", 0x7808, "op=ldrb mem_base=1 pre_index up"},
    {"format 7 LDRB sets byte_access", 0x5C08,
     "op=ldrb mem_base=1 pre_index up byte_access offset=r0"},
    {"format 9 LDR scales by 4", 0x6FFF, "op=ldr rd=7 mem_base=7 pre_index up offset_imm=124"},
    {"format 10 LDRH scales by 2", 0x8FFF, "op=ldrh rd=7 mem_base=7 pre_index up offset_imm=62"},
};

// These sit right beside defined formats, where a decode mask that is one bit too loose would
// claim them.
constexpr ThumbCase kUndefinedCases[] = {
    {"0xB100, next to ADD SP", 0xB100, "undefined"},
    {"0xB3FF", 0xB3FF, "undefined"},
    {"0xB600, next to PUSH", 0xB600, "undefined"},
    {"0xBBFF, next to POP", 0xBBFF, "undefined"},
    {"0xBE00, after POP {.., PC}", 0xBE00, "undefined"},
    {"0xBFFF", 0xBFFF, "undefined"},
    {"0xE800, after B", 0xE800, "undefined"},
    {"0xEFFF, before BL", 0xEFFF, "undefined"},
};

TEST(ThumbDecoder, ControlFlowFlags) { check_cases(kFlowCases); }
TEST(ThumbDecoder, BranchesAndLongBranchHalves) { check_cases(kBranchCases); }
TEST(ThumbDecoder, OperandsMapOntoArmFields) { check_cases(kOperandCases); }
TEST(ThumbDecoder, UndefinedRangesAtTheirEdges) { check_cases(kUndefinedCases); }

TEST(ThumbDecoder, FormatOperationsAgreeWithDecode) {
    // A format operation called directly gives the record decode gives.
    EXPECT_EQ(ThumbDecoder::fmt2_add_sub(0x1C48, kPc), ThumbDecoder::decode(0x1C48, kPc));
    EXPECT_EQ(ThumbDecoder::fmt19_long_branch(0xF800, kPc), ThumbDecoder::decode(0xF800, kPc));
    // Format 1 handed the format 2 space refuses it rather than inventing a shift kind.
    EXPECT_TRUE(decodes_as(ThumbDecoder::fmt1_shift_imm(0x1800, kPc), "undefined"));
    // Through the THUMB encoding 0x1234 is a valid shift, ASR R4, R6, #8, so the refusal comes
    // from the operation called, not from the halfword.
    EXPECT_TRUE(decodes_as(ThumbDecoder::undefined(0x1234, kPc), "undefined"));
}

}  // namespace
}  // namespace armv4t
