// Multiplies: products, accumulation, flags and the early-terminating multiplier's cycles
// (measured on a bus without wait states, so a multiply costs 1 + the multiplier cycles).
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace armv4t::test {
namespace {

struct MulCase {
    const char* what;
    bool thumb;
    u32 word;
    u32 r[4];
    u32 flags_in;
    u32 r0, r1;
    u32 flags_out;
    u32 cycles;
};

// ARM forms: MUL/MLA R0, R1, R2 (, R3); long forms RdLo = R0, RdHi = R1, Rm = R2, Rs = R3.
constexpr MulCase kCases[] = {
    {"mul", false, 0xE000'0291, {0, 6, 7, 0}, 0, 42, 6, 0, 2},
    {"mul by 0xFFFFFF00: one signed byte", false, 0xE000'0291, {0, 3, 0xFFFF'FF00, 0}, 0,
     0xFFFF'FD00, 3, 0, 2},
    {"muls zero keeps C and V", false, 0xE010'0291, {0, 0, 5, 0}, C | V, 0, 0, Z | C | V, 2},
    {"muls negative", false, 0xE010'0291, {0, 0xFFFF'FFFF, 1, 0}, 0, 0xFFFF'FFFF, 0xFFFF'FFFF, N,
     2},
    {"mla", false, 0xE020'3291, {0, 2, 3, 4}, 0, 10, 2, 0, 3},
    {"umull by 0xFFFFFF00: four unsigned bytes", false, 0xE081'0392, {0, 0, 2, 0xFFFF'FF00}, 0,
     0xFFFF'FE00, 1, 0, 6},
    {"umlal accumulates RdHi:RdLo", false, 0xE0A1'0392, {1, 2, 3, 4}, 0, 13, 2, 0, 4},
    {"smull negative product", false, 0xE0D1'0392, {0, 0, 0xFFFF'FFFE, 3}, 0, 0xFFFF'FFFA,
     0xFFFF'FFFF, N, 3},
    {"smlal to zero", false, 0xE0F1'0392, {0xFFFF'FFFA, 0xFFFF'FFFF, 2, 3}, N, 0, 0, Z, 4},
    {"umulls: zero low word is not Z", false, 0xE091'0392, {0, 0, 0x1'0000, 0x1'0000}, Z, 0, 1, 0,
     5},
    {"umull with RdHi = RdLo: high word wins", false, 0xE080'0392,
     {0, 0x55, 0xFFFF'FFFF, 0xFFFF'FFFF}, 0, 0xFFFF'FFFE, 0x55, 0, 6},
    {"THUMB mul counts the multiplier bytes of Rd", true, 0x4348, {0x100, 5, 0, 0}, C, 0x500, 5, C,
     3},
};

TEST(InterpMultiply, ProductsFlagsAndCycles) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        for (int i = 0; i < 4; ++i) cpu.s.R[i] = c.r[i];
        set_nzcv(cpu.s.cpsr, c.flags_in);
        const StepStatus st = c.thumb ? cpu.thumb(static_cast<u16>(c.word)) : cpu.arm(c.word);
        EXPECT_EQ(st, StepStatus::executed);
        EXPECT_EQ(cpu.s.R[0], c.r0);
        EXPECT_EQ(cpu.s.R[1], c.r1);
        EXPECT_EQ(nzcv(cpu.s.cpsr), c.flags_out);
        EXPECT_EQ(cpu.cycles, c.cycles);
    }
}

}  // namespace
}  // namespace armv4t::test
