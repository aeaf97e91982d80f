// Lowered multiplies against the reference interpreter: the multiplier values that end the
// early-out count at each byte (leading ones count only when signed), flags (N and Z only, Z
// from all 64 bits), accumulation that wraps, THUMB mul counting the destination's value, code
// in the cartridge (prefetch adjustment) and in IWRAM; and each operation's cycle line as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/lower.h"
#include "armv4t/thumb_decoder.h"
#include "runtime/guest_fixture.h"
#include "runtime/lower_diff.h"

namespace {

class LowerDiffMul : public RuntimeTest {};

constexpr u32 kMultipliers[] = {0x0000'0000, 0x0000'00FF, 0x0000'FF00, 0x00FF'0000, 0x8000'0000,
                                0xFFFF'FF00, 0xFFFF'0000, 0xFF00'0000, 0xFFFF'FFFF, 0x0001'0000};

// mul, mla, umull, umlal, smull, smlal with r0/r1 as results, r2 the multiplicand and r3 the
// multiplier; S set and clear.
constexpr u32 kWords[] = {0xE000'0392, 0xE020'1392, 0xE081'0392, 0xE0A1'0392, 0xE0C1'0392, 0xE0E1'0392};

TEST_F(LowerDiffMul, EarlyOutFlagsAndAccumulation) {
    std::vector<lower_diff::Case> cases;
    u64 seed = 1;
    for (const u32 word : kWords) {
        for (const u32 s : {0u, 1u << 20}) {
            for (const u32 pc : {0x0800'0100u, 0x0300'0100u}) {
                const armv4t::Instr in = armv4t::ArmDecoder::decode(word | s, pc);
                for (const u32 m : kMultipliers) {
                    for (const u32 other : {0u, 1u, 0x8000'0001u, 0xFFFF'FFFFu}) {
                        ArmCpuState st{};
                        st.cpsr = ARM_MODE_SYS | ARM_PSR_I | ARM_PSR_C | (seed & 1 ? ARM_PSR_V : 0u);
                        st.R[0] = 0xFFFF'FFFFu;  // RdLo: the accumulator's low word wraps
                        st.R[1] = other;
                        st.R[2] = other ^ 0x5555'5555u;
                        st.R[3] = m;
                        cases.push_back({in, st, seed++});
                    }
                }
            }
        }
    }
    // RdLo and RdHi the same register: the high word stays.
    ArmCpuState same{};
    same.cpsr = ARM_MODE_SYS;
    same.R[2] = 0x1234'5678;
    same.R[3] = 0x9ABC'DEF0;
    cases.push_back({armv4t::ArmDecoder::decode(0xE081'1392, 0x0800'0100), same, seed++});  // umull r1, r1, r2, r3
    // THUMB mul counts the destination's value before the multiply.
    for (const u32 m : kMultipliers) {
        ArmCpuState st{};
        st.cpsr = ARM_MODE_USR | ARM_PSR_T;
        st.R[1] = m;
        st.R[2] = 0x0000'0003;
        cases.push_back({armv4t::ThumbDecoder::decode(0x4351, 0x0800'0100), st, seed++});  // muls r1, r2
    }
    lower_diff::expect_agreement(cases);
}

TEST_F(LowerDiffMul, CycleLineOfEachOperation) {
    const char* const expected[] = {
        "    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[3], 1u, 0u);\n",
        "    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[3], 1u, 1u);\n",
        "    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[3], 0u, 1u);\n",
        "    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[3], 0u, 2u);\n",
        "    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[3], 1u, 1u);\n",
        "    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[3], 1u, 2u);\n",
    };
    for (std::size_t i = 0; i < std::size(kWords); ++i) {
        const std::string text =
            armv4t::emit_reference_instr(armv4t::ArmDecoder::decode(kWords[i], 0x0300'0100), {}, nullptr);
        EXPECT_NE(text.find(expected[i]), std::string::npos) << text;
        EXPECT_NE(text.find("    _cyc_03000100 += _mw_03000100;\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime_prefetch_adjust"), std::string::npos) << "no adjustment outside the cartridge";
    }
    const std::string rom = armv4t::emit_reference_instr(armv4t::ArmDecoder::decode(kWords[0], 0x0800'0100), {}, nullptr);
    EXPECT_NE(rom.find("    _cyc_08000100 += runtime_prefetch_adjust(_mw_08000100, 0u, 0x08000100u, 0u);\n"),
              std::string::npos)
        << rom;
    const std::string thumb = armv4t::emit_reference_instr(armv4t::ThumbDecoder::decode(0x4351, 0x0800'0100), {}, nullptr);
    EXPECT_NE(thumb.find("runtime_mul_cycles(g_cpu.R[1], 1u, 0u);\n"), std::string::npos) << thumb;
}

}  // namespace
