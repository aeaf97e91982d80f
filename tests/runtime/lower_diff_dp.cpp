// Lowered data processing against the reference interpreter, built with tcc and with g++ -O2:
// the product of operations and operand forms, conditions over a table of flags, THUMB
// encodings, the decode corpus and seeded random instructions, and a lowering broken on
// purpose to show that the harness reports what it should.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "runtime/guest_fixture.h"
#include "runtime/lower_diff.h"

namespace {

using armv4t::Instr;
using armv4t::IrOp;

constexpr u32 kModes[] = {ARM_MODE_USR, ARM_MODE_SYS, ARM_MODE_IRQ, ARM_MODE_SVC,
                          ARM_MODE_FIQ, ARM_MODE_ABT, ARM_MODE_UND};
constexpr u32 kShiftAmounts[] = {0, 1, 31, 32, 33, 255};

// Random registers, banks and saved statuses; the status gets the given flags and mode.
ArmCpuState random_state(std::mt19937& rng, u32 flags, u32 mode, bool thumb) {
    ArmCpuState s{};
    auto word = [&] { return static_cast<u32>(rng()); };
    for (u32& r : s.R) r = word();
    for (int i = 0; i < 6; ++i) {
        s.bank_sp[i] = word();
        s.bank_lr[i] = word();
        s.bank_spsr[i] = (word() & 0xF0000000u) | kModes[word() % std::size(kModes)];
    }
    for (int i = 0; i < 5; ++i) {
        s.usr_r8_r12[i] = word();
        s.fiq_r8_r12[i] = word();
    }
    s.cpsr = (flags & 0xF0000000u) | mode | (thumb ? ARM_PSR_T : 0u) | ARM_PSR_I;
    return s;
}

// What the harness can run: everything but a data-processing write of R15, which leaves the
// function through dispatch.
bool runnable(const Instr& in) {
    return armv4t::is_data_processing(in.op) && !in.undefined &&
           (in.rd != 15 || armv4t::is_compare(in.op));
}

class LowerDiff : public RuntimeTest {
protected:
    // Seeds name the case: the generator restarts from it for every instruction.
    lower_diff::Case make_case(const Instr& in, u64 seed, u32 mode = 0, bool fixed_flags = false,
                               u32 flags = 0) {
        std::mt19937 rng(static_cast<u32>(seed));
        const u32 chosen_mode = mode ? mode : kModes[rng() % std::size(kModes)];
        const u32 chosen_flags = fixed_flags ? flags : static_cast<u32>(rng());
        return {in, random_state(rng, chosen_flags, chosen_mode, in.thumb != 0), seed};
    }
};

constexpr u32 kArmPc = 0x0300'0100;  // IWRAM
constexpr u32 kRomPc = 0x0800'0100;  // cartridge: fetch waits from the table

// Second-operand fields (bits 0-11) with the immediate bit 25.
struct Operand {
    u32 bits;
    bool shift_by_register;
};
constexpr Operand kOperands[] = {
    {0x0200'00FF, false},  // immediate, rotation 0
    {0x0200'020F, false},  // immediate rotated, bit 31 set
    {0x0200'0E3F, false},  // immediate rotated, bit 31 clear
    {0x0000'0002, false},  // r2
    {0x0000'0282, false},  // r2, lsl #5
    {0x0000'0022, false},  // r2, lsr #32
    {0x0000'03A2, false},  // r2, lsr #7
    {0x0000'0042, false},  // r2, asr #32
    {0x0000'01C2, false},  // r2, asr #3
    {0x0000'0262, false},  // r2, ror #4
    {0x0000'0062, false},  // r2, rrx
    {0x0000'000F, false},  // pc
    {0x0000'0312, true},   // r2, lsl r3
    {0x0000'0332, true},   // r2, lsr r3
    {0x0000'0352, true},   // r2, asr r3
    {0x0000'0372, true},   // r2, ror r3
    {0x0000'031F, true},   // pc, lsl r3
    {0x0000'0F12, true},   // r2, lsl pc
};

TEST_F(LowerDiff, OperationsByOperandForms) {
    std::vector<lower_diff::Case> cases;
    u64 seed = 1;
    for (u32 opcode = 0; opcode < 16; ++opcode) {
        const bool compare = opcode >= 8 && opcode <= 11;
        for (u32 s = compare ? 1 : 0; s < 2; ++s) {
            for (const Operand& o : kOperands) {
                for (u32 rn : {1u, 15u}) {
                    const u32 rd = compare && rn == 1 ? 15u : 0u;  // compares also with rd 15
                    const u32 word = 0xE000'0000u | (opcode << 21) | (s << 20) | (rn << 16) |
                                     (rd << 12) | o.bits;
                    for (u32 pc : {kArmPc, kRomPc}) {
                        const Instr in = armv4t::ArmDecoder::decode(word, pc);
                        if (!runnable(in)) continue;
                        if (!o.shift_by_register) {
                            cases.push_back(make_case(in, seed++));
                            continue;
                        }
                        for (u32 amount : kShiftAmounts) {
                            lower_diff::Case c = make_case(in, seed++);
                            c.start.R[3] = (c.start.R[3] & ~0xFFu) | amount;
                            cases.push_back(c);
                        }
                    }
                }
            }
        }
    }
    lower_diff::expect_agreement(cases);
}

TEST_F(LowerDiff, ConditionsOverFlags) {
    std::vector<lower_diff::Case> cases;
    u64 seed = 5000;
    for (u32 cond = 0; cond < 16; ++cond) {  // NV included
        for (u32 flags = 0; flags < 16; ++flags) {
            const Instr in = armv4t::ArmDecoder::decode((cond << 28) | 0x0091'0312u, kRomPc);  // addss r0, r1, r2, lsl r3
            cases.push_back(make_case(in, seed++, ARM_MODE_USR, true, flags << 28));
        }
    }
    lower_diff::expect_agreement(cases);
}

TEST_F(LowerDiff, ThumbEncodings) {
    std::vector<lower_diff::Case> cases;
    u64 seed = 10000;
    for (u32 hw = 0; hw < 0x4800; hw += 29) {
        for (u32 pc : {kArmPc, kRomPc}) {
            const Instr in = armv4t::ThumbDecoder::decode(static_cast<u16>(hw), pc);
            if (runnable(in)) cases.push_back(make_case(in, seed++));
        }
    }
    lower_diff::expect_agreement(cases);
}

std::vector<u8> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST_F(LowerDiff, DecodeCorpusDataProcessing) {
    const std::vector<u8> arm = read_file(std::string(VANTLE_DECODE_CORPUS_DIR) + "/corpus_arm.bin");
    const std::vector<u8> thumb = read_file(std::string(VANTLE_DECODE_CORPUS_DIR) + "/corpus_thumb.bin");
    ASSERT_FALSE(arm.empty());
    ASSERT_FALSE(thumb.empty());
    std::vector<lower_diff::Case> cases;
    u64 seed = 20000;
    for (std::size_t i = 0; i + 4 <= arm.size(); i += 4) {
        const u32 word = arm[i] | (arm[i + 1] << 8) | (arm[i + 2] << 16) | (u32{arm[i + 3]} << 24);
        const Instr in = armv4t::ArmDecoder::decode(word, kRomPc + static_cast<u32>(i));
        if (runnable(in)) cases.push_back(make_case(in, seed++));
    }
    for (std::size_t i = 0; i + 2 <= thumb.size(); i += 2) {
        const u32 hw = thumb[i] | (thumb[i + 1] << 8);
        const Instr in = armv4t::ThumbDecoder::decode(static_cast<u16>(hw), kRomPc + static_cast<u32>(i));
        if (runnable(in)) cases.push_back(make_case(in, seed++));
    }
    lower_diff::expect_agreement(cases);
}

// VANTLE_LOWER_DIFF_COUNT raises the count for long runs.
TEST_F(LowerDiff, SeededRandomInstructions) {
    u32 count = 3000;
    if (const char* env = std::getenv("VANTLE_LOWER_DIFF_COUNT")) count = static_cast<u32>(std::strtoul(env, nullptr, 10));
    std::vector<lower_diff::Case> cases;
    std::mt19937 words(0x19);
    u64 seed = 100000;
    while (cases.size() < count) {
        u32 word = static_cast<u32>(words()) & 0x03FF'FFFFu;  // data-processing class
        word |= (static_cast<u32>(words()) % 15u) << 28;       // any condition but NV
        const Instr in = armv4t::ArmDecoder::decode(word, (words() & 1) ? kArmPc : kRomPc);
        if (runnable(in)) cases.push_back(make_case(in, seed++));
    }
    lower_diff::expect_agreement(cases);
}

// Straight-line streams in ROM, IWRAM and EWRAM, each a few starting just before a VBlank so
// that the lowered function yields mid-stream and is re-dispatched. Some streams end in a
// data-processing write of R15 to one of the two addresses where a stop function waits.
TEST_F(LowerDiff, SeededRandomStreams) {
    u32 count = 3000;
    if (const char* env = std::getenv("VANTLE_LOWER_DIFF_COUNT")) count = static_cast<u32>(std::strtoul(env, nullptr, 10));
    constexpr u32 kBases[] = {0x0800'0200, 0x0300'0400, 0x0200'0400};
    constexpr u32 kVblankCycles = 160 * 1232;
    std::mt19937 rng(0x1919);
    std::vector<lower_diff::Stream> streams;
    u32 instructions = 0;
    for (u64 seed = 300000; instructions < count; ++seed) {
        lower_diff::Stream st;
        st.seed = seed;
        st.base = kBases[seed % std::size(kBases)];
        while (st.code.size() < 16) {
            u32 word = (static_cast<u32>(rng()) & 0x03FF'FFFFu) | ((static_cast<u32>(rng()) % 15u) << 28);
            const Instr in = armv4t::ArmDecoder::decode(word, st.base);
            if (runnable(in)) st.code.push_back(word);
        }
        if (seed % 4 == 1) {
            // add pc, pc, #0 (to end + 4) or sub pc, pc, #4 (to the end), under any condition
            const u32 cond = (static_cast<u32>(rng()) % 15u) << 28;
            st.code.push_back(cond | ((seed & 8) ? 0x028F'F000u : 0x024F'F004u));
        }
        st.start = random_state(rng, static_cast<u32>(rng()), kModes[rng() % std::size(kModes)], false);
        if (seed % 8 == 3) {
            // Frames are presented only outside exception modes.
            st.start.cpsr = (st.start.cpsr & ~0x1Fu) | ((seed & 16) ? ARM_MODE_USR : ARM_MODE_SYS);
            st.lead_cycles = kVblankCycles - 4 - static_cast<u32>(rng() % 8);
            st.expect_yield = true;
        }
        instructions += static_cast<u32>(st.code.size());
        streams.push_back(std::move(st));
    }
    lower_diff::expect_stream_agreement(streams);
}

TEST_F(LowerDiff, BrokenCarryIsReported) {
    const Instr ands = armv4t::ArmDecoder::decode(0xE011'0002, kArmPc);  // ands r0, r1, r2
    lower_diff::Case c = make_case(ands, 77, ARM_MODE_USR, true, 0);
    const auto flip_carry = [](const Instr&, std::string text) {
        const std::string call = "arm_set_nzc_logic(";
        const std::size_t at = text.find(call);
        if (at == std::string::npos) return text;
        const std::size_t end = text.find(");", at);
        text.replace(end, 2, " ^ 1u);");
        return text;
    };
    lower_diff::Stream stream;
    stream.code = {0xE011'0002, 0xE3A0'3001};  // ands r0, r1, r2; mov r3, #1
    stream.base = kArmPc;
    stream.start = c.start;
    stream.seed = 78;
    for (const lower_diff::Compiler& compiler : lower_diff::compilers()) {
        SCOPED_TRACE(compiler.name);
        const std::vector<std::string> found = lower_diff::run(compiler, {c}, flip_carry);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], std::string(compiler.name) +
                                ", seed 77: 03000100 A ands r0,r1,r2: C flag (lowered 1, interpreter 0)");
        const std::vector<std::string> in_stream = lower_diff::run_streams(compiler, {stream}, flip_carry);
        ASSERT_EQ(in_stream.size(), 1u);
        EXPECT_EQ(in_stream[0], std::string(compiler.name) +
                                    ", seed 78: 03000100 A ands r0,r1,r2: C flag (lowered 1, interpreter 0)");
    }
}

}  // namespace
