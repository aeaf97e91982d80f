// Properties every decoded record has: decoding is pure, fields outside an operation's group
// stay zero, undefined records carry nothing but their identity, and the THUMB halfwords that
// are undefined are exactly the unallocated ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/instr_expect.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {
namespace {

// Sweeps all THUMB halfwords and a long pseudo-random run of ARM words through the decoders,
// decoding each word twice. Both sweeps hand the record to invariants_hold, which uses the two
// group checks to catch fields set by an operation that has no use for them. The sweeps then
// compare identity and condition, and for THUMB the undefined set, with values worked out from the
// word alone. A last test compares one instruction across the two states.
bool memory_group_clear(const Instr& r) {
    return r.mem_base == 0 && r.pre_index == 0 && r.up == 0 && r.writeback == 0 &&
           r.byte_access == 0 && r.offset_is_reg == 0 && r.offset_imm == 0 && r.offset_rm == 0 &&
           r.offset_shift == 0 && r.offset_shift_amount == 0;
}

bool block_group_clear(const Instr& r) {
    return r.block_base == 0 && r.block_pre == 0 && r.block_up == 0 && r.block_user == 0 &&
           r.block_writeback == 0 && r.block_load == 0 && r.reg_list == 0;
}

::testing::AssertionResult invariants_hold(const Instr& r) {
    auto fail = [&r](const char* why) {
        return ::testing::AssertionFailure() << why << ": " << ::testing::PrintToString(r);
    };
    // Fails in both directions: op 0 without the flag, and the flag left on a real operation.
    if ((r.op == IrOp::undefined) != (r.undefined != 0)) return fail("op 0 iff undefined");
    if (r.undefined) {
        // Rebuilds the one record an undefined word may give and compares it whole, so a field
        // filled in before the word was found undefined fails here.
        Instr identity{};
        identity.pc = r.pc;
        identity.thumb = r.thumb;
        identity.raw = r.raw;
        identity.cond = r.cond;
        identity.undefined = 1;
        return r == identity ? ::testing::AssertionSuccess() : fail("undefined carries more");
    }
    if (op_number(r.op) >= kIrOpCount || r.op == IrOp::blx) return fail("op never decoded");
    if (!is_single_transfer(r.op) && !memory_group_clear(r)) return fail("memory fields");
    if (!is_block_transfer(r.op) && !block_group_clear(r)) return fail("block fields");
    // bl_lo is not in this set: its target must stay zero, and what it carries may sit in aux_imm
    // instead.
    const bool branch = r.op == IrOp::b || r.op == IrOp::bl || r.op == IrOp::bl_hi;
    if (!branch && r.target != 0) return fail("target outside branches");
    if (r.op != IrOp::swi && r.op != IrOp::bl_lo && r.aux_imm != 0) return fail("aux_imm");
    const bool flow = r.is_call || r.is_return || r.indirect || r.pc_from_data || r.link ||
                      r.exchange;
    if (flow && !r.writes_pc) return fail("flow flag without writes_pc");
    return ::testing::AssertionSuccess();
}

// The unallocated THUMB space: 0xB1-0xB3, 0xB6-0xBB and 0xBE-0xBF in the miscellaneous
// group, and the 0xE800-0xEFFF long-branch suffix.
bool thumb_unallocated(u16 hw) {
    const unsigned top = hw >> 8;
    return (top >= 0xB1 && top <= 0xB3) || (top >= 0xB6 && top <= 0xBB) ||
           (top >= 0xBE && top <= 0xBF) ||
           (hw >= 0xE800 && hw <= 0xEFFF);
}

TEST(DecoderProperties, EveryThumbHalfwordDecodesPurely) {
    int undefined = 0;
    for (u32 h = 0; h <= 0xFFFF; ++h) {
        const auto hw = static_cast<u16>(h);
        const u32 pc = 0x0800'0000 + 2 * h;
        const Instr a = ThumbDecoder::decode(hw, pc);
        const Instr b = ThumbDecoder::decode(hw, pc);
        ASSERT_EQ(a, b);
        // Equality has already passed, so this adds any padding bytes, which must also match.
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "halfword 0x" << std::hex << h;
        ASSERT_TRUE(invariants_hold(a));
        ASSERT_EQ(a.thumb, 1);
        ASSERT_EQ(a.raw, h);
        ASSERT_EQ(a.pc, pc);
        ASSERT_EQ(a.undefined != 0, thumb_unallocated(hw)) << "halfword 0x" << std::hex << h;
        // 0xDF is SWI and has no condition field. 0xD0 gives condition 0 (eq); 0xDE gives 14,
        // which is Cond::always on either path.
        const bool cond_branch = (hw & 0xF000) == 0xD000 && (hw >> 8) != 0xDF;
        ASSERT_EQ(a.cond, cond_branch ? static_cast<Cond>((hw >> 8) & 0xF) : Cond::always);
        undefined += a.undefined;
    }
    // Eleven top bytes (3 + 6 + 2) of 256 halfwords each, plus the 0x800 suffixes: 2816 + 2048 =
    // 4864.
    EXPECT_EQ(undefined, 11 * 256 + 0x800);
}

TEST(DecoderProperties, SampledArmWordsDecodePurely) {
    u32 word = 0x9E37'79B9;
    for (int i = 0; i < 300'000; ++i) {
        word = word * 1'664'525u + 1'013'904'223u;
        const u32 pc = word & ~3u;
        const Instr a = ArmDecoder::decode(word, pc);
        const Instr b = ArmDecoder::decode(word, pc);
        ASSERT_EQ(a, b);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "word 0x" << std::hex << word;
        ASSERT_TRUE(invariants_hold(a));
        ASSERT_EQ(a.thumb, 0);
        ASSERT_EQ(a.raw, word);
        ASSERT_EQ(a.pc, pc);
        ASSERT_EQ(a.cond, static_cast<Cond>(word >> 28));
    }
}

TEST(DecoderProperties, ThumbAndArmShareOneForm) {
    // ADD R0, PC, #8 in either state: one operation, one operand layout.
    Instr thumb = ThumbDecoder::decode(0xA002, 0x0800'0000);
    const Instr arm = ArmDecoder::decode(0xE28F'0008, 0x0800'0000);
    EXPECT_TRUE(decodes_as(arm, "op=add rn=15 op2=#8"));
    // State and raw word must differ between the encodings, so they are levelled first; every
    // other compared field has to agree, with the THUMB immediate 2 already scaled to 8.
    thumb.thumb = arm.thumb;
    thumb.raw = arm.raw;
    EXPECT_EQ(thumb, arm);
}

}  // namespace
}  // namespace armv4t
