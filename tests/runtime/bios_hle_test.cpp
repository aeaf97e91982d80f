// BIOS call emulation: the results and cycle counts of each handled call on its edge values,
// the float calls against values worked by hand from their formulas, the calls it declines,
// and the cartridge start state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/bios_hle.h"
#include "runtime/guest_fixture.h"

namespace {

constexpr u32 kData = 0x02000000;
constexpr u32 kOut = 0x02001000;

class BiosHle : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        console = std::make_unique<Console>();
        gba::bios_hle_set_mode(gba::kBiosHle);
    }
    void TearDown() override {
        gba::bios_hle_set_mode(gba::kBiosLle);
        console.reset();
        RuntimeTest::TearDown();
    }
    // Runs one call; returns the cycles it charged, or -1 when it was declined.
    long long call(u32 swi, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0) {
        g_cpu.R[0] = r0, g_cpu.R[1] = r1, g_cpu.R[2] = r2, g_cpu.R[3] = r3;
        const u64 before = g_runtime_cycles;
        if (!g_bios_hle_hook(swi, 0x08)) return -1;
        return static_cast<long long>(g_runtime_cycles - before);
    }
    void put32(u32 address, u32 value) { bus_write_u32(address, value); }
    void put16(u32 address, u32 value) { bus_write_u16(address, value); }
    void put8(u32 address, u32 value) { bus_write_u8(address, value); }
    u32 get32(u32 address) { return bus_read_u32(address); }
    u32 get16(u32 address) { return bus_read_u16(address); }
    u32 get8(u32 address) { return bus_read_u8(address); }

    std::unique_ptr<Console> console;
};

struct RegCase {
    const char* what;
    u32 swi, r0, r1;
    u32 out0, out1, out3;
    long long cycles;
};

const RegCase kIntegerCalls[] = {
    {"Div 7 / -2", 0x06, 7, 0xFFFFFFFE, 0xFFFFFFFD, 1, 3, 24},
    {"Div by zero, negative", 0x06, 0xFFFFFFFB, 0, 0xFFFFFFFF, 0xFFFFFFFB, 1, 427},
    {"Div by zero, positive: 32 - 29 leading zeros", 0x06, 5, 0, 1, 5, 1, 13 * 3 + 11},
    {"Div 0 by zero", 0x06, 0, 0, 1, 0, 1, 24},
    {"Div most negative by -1", 0x06, 0x80000000, 0xFFFFFFFF, 0x80000000, 0, 0x80000000, 24},
    {"Div most negative by 1", 0x06, 0x80000000, 1, 0x80000000, 0, 0x80000000, 13 * 31 + 11},
    {"Div 100 / 7: 29 - 25 leading zeros", 0x06, 100, 7, 14, 2, 14, 13 * 4 + 11},
    {"Div -100 / 7: remainder takes the numerator's sign", 0x06, 0xFFFFFF9C, 7, 0xFFFFFFF2, 0xFFFFFFFE, 14,
     13 * 29 + 11},
    {"DivArm swaps the operands", 0x07, 0, 0xFFFFFFFB, 0xFFFFFFFF, 0xFFFFFFFB, 1, 427},
    {"ArcTan 0", 0x09, 0, 0, 0, 0, 0xA2F9, 45},
    {"ArcTan2 x=0 y=-1", 0x0A, 0, 0xFFFFFFFF, 0xC000, 0xFFFFFFFF, 0x170, 11},
    {"ArcTan2 x=1 y=0", 0x0A, 1, 0, 0, 0, 0x170, 11},
    {"ArcTan2 x=-1 y=0", 0x0A, 0xFFFFFFFF, 0, 0x8000, 0, 0x170, 11},
    {"ArcTan2 x=0 y=5", 0x0A, 0, 5, 0x4000, 5, 0x170, 11},
};

TEST_F(BiosHle, IntegerCallsOnEdgeValues) {
    for (const auto& c : kIntegerCalls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call(c.swi, c.r0, c.r1), c.cycles);
        EXPECT_EQ(g_cpu.R[0], c.out0);
        EXPECT_EQ(g_cpu.R[1], c.out1);
        EXPECT_EQ(g_cpu.R[3], c.out3);
    }
}

TEST_F(BiosHle, SqrtResultsAndCycles) {
    struct Case {
        u32 value, root;
    };
    EXPECT_EQ(call(0x08, 0, 77), 53);
    EXPECT_EQ(g_cpu.R[0], 0u);
    EXPECT_EQ(g_cpu.R[1], 77u);  // untouched
    for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{99, 9}, Case{100, 10},
                         Case{0x7FFFFFFF, 46340}, Case{0x80000000, 46340}, Case{0xFFFFFFFF, 0xFFFF},
                         Case{0xFFFE0001, 0xFFFF}, Case{0xFFFE0000, 0xFFFE}}) {
        SCOPED_TRACE(c.value);
        EXPECT_GT(call(0x08, c.value), 0);
        EXPECT_EQ(g_cpu.R[0], c.root);
    }
    // Sqrt(1): the set-up step only (15), one rounding pass (6 + 5) and one division step (8).
    EXPECT_EQ(call(0x08, 1), 15 + 6 + 5 + 8);
}

TEST_F(BiosHle, ArcTanAtTheExtremes) {
    // Products wrap and shifts are arithmetic; the most negative input must not be undefined.
    for (u32 x : {0x00004000u, 0xFFFFC000u, 0x7FFFFFFFu, 0x80000000u}) {
        SCOPED_TRACE(x);
        EXPECT_GE(call(0x09, x), 45);
        EXPECT_LE(call(0x09, x), 37 + 8 * 4);
        EXPECT_EQ(g_cpu.R[0], static_cast<u32>(static_cast<s32>(static_cast<s16>(g_cpu.R[0]))));
    }
    // 1.0 in 1.14 fixed point: atan(1) = pi/4, which is 0x2000 of the half turn 0x8000.
    call(0x09, 0x4000);
    EXPECT_NEAR(static_cast<double>(static_cast<s32>(g_cpu.R[0])), 0x2000, 8);
    // Every quadrant of ArcTan2, including the most negative coordinates.
    for (u32 x : {1u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
        for (u32 y : {1u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
            EXPECT_GT(call(0x0A, x, y), 0);
            EXPECT_EQ(g_cpu.R[3], 0x170u);
        }
    }
    call(0x0A, 100, 100);  // 45 degrees
    EXPECT_NEAR(static_cast<double>(g_cpu.R[0]), 0x2000, 8);
    call(0x0A, 0xFFFFFF9C, 0xFFFFFF9C);  // -135 degrees = 0xA000
    EXPECT_NEAR(static_cast<double>(g_cpu.R[0]), 0xA000, 8);
}

TEST_F(BiosHle, CpuSetCopiesAndFills) {
    put32(kData, 0xCAFEF00D);
    EXPECT_EQ(call(0x0B, kData, kOut, 0x05000004), 18);
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(get32(kOut + 4 * k), 0xCAFEF00Du);
    EXPECT_EQ(get32(kOut + 16), 0u);
    EXPECT_EQ(g_cpu.R[2], 0x05000004u);  // registers unchanged
    put16(kData + 2, 0x1234);
    EXPECT_EQ(call(0x0B, kData, kOut + 0x100, 2), 14);  // two halfwords
    EXPECT_EQ(get32(kOut + 0x100), 0x1234F00Du);
}

TEST_F(BiosHle, CpuFastSetWorksInBlocksOfEight) {
    EXPECT_EQ(call(0x0C, 0x02000002, kOut, 1), -1);  // misaligned: declined
    for (u32 k = 0; k < 16; ++k) put32(kData + 4 * k, 0x100 + k);
    EXPECT_EQ(call(0x0C, kData, kOut, 1), 2 * 8 + 10);
    for (u32 k = 0; k < 8; ++k) EXPECT_EQ(get32(kOut + 4 * k), 0x100 + k);
    EXPECT_EQ(g_cpu.R[0], kData + 32);
    EXPECT_EQ(g_cpu.R[1], kOut + 32);
    EXPECT_EQ(g_cpu.R[3], 0x101u);
    EXPECT_EQ(call(0x0C, kData, kOut + 0x100, (1u << 24) | 9), 2 * 16 + 10);  // fill, 2 blocks
    EXPECT_EQ(get32(kOut + 0x100 + 60), 0x100u);
    EXPECT_EQ(g_cpu.R[0], kData);
}

TEST_F(BiosHle, ChecksumAndSoundBias) {
    EXPECT_EQ(call(0x0D), 45);
    EXPECT_EQ(g_cpu.R[0], 0xBAAE187Fu);
    EXPECT_EQ(g_cpu.R[1], 1u);
    EXPECT_EQ(g_cpu.R[3], 0x4000u);
    EXPECT_EQ(call(0x19, 1), 45);
    EXPECT_EQ(get16(0x04000088), 0x200u);
    call(0x19, 0);
    EXPECT_EQ(get16(0x04000088), 0u);
}

// Worked from the formulas: with angle 0 the matrix is the scale; a quarter turn (angle byte
// 0x40) puts the scale on the sine terms, with a cosine of about -4.4e-8 that truncates to 0.
TEST_F(BiosHle, AffineSetsGoldenValues) {
    put32(kData, 0x1000);       // source centre x 16.0
    put32(kData + 4, 0x800);    // source centre y 8.0
    put16(kData + 8, 120);      // display centre x
    put16(kData + 10, 80);      // display centre y
    put16(kData + 12, 0x200);   // scale x 2.0
    put16(kData + 14, 0x100);   // scale y 1.0
    put16(kData + 16, 0x4000);  // a quarter turn
    put16(kData + 20 + 12, 0x100);  // second entry: identity at angle 0
    put16(kData + 20 + 14, 0x100);
    EXPECT_EQ(call(0x0E, kData, kOut, 2), 130);
    EXPECT_EQ(get16(kOut), 0u);           // pa = 2 cos
    EXPECT_EQ(get16(kOut + 2), 0xFE00u);  // pb = -2 sin = -2.0
    EXPECT_EQ(get16(kOut + 4), 0x100u);   // pc = sin
    EXPECT_EQ(get16(kOut + 6), 0u);       // pd
    // x0 = (16 - (120 * pa + 80 * -2)) * 256 = 176 * 256 (pa's -8.7e-8 * 120 vanishes).
    EXPECT_EQ(get32(kOut + 8), 176u * 256);
    // y0 = (8 - (120 * 1 + 80 * pd)) * 256 = -112 * 256.
    EXPECT_EQ(get32(kOut + 12), static_cast<u32>(-112 * 256));
    EXPECT_EQ(get16(kOut + 16), 0x100u);
    EXPECT_EQ(get16(kOut + 22), 0x100u);
    EXPECT_EQ(call(0x0E, kData, kOut, 0xFFFFFFFF), 10);  // a negative count does nothing

    // A start position past the 32-bit range converts to the most negative value, not to
    // whatever an unchecked float conversion gives.
    put32(kData + 0x60, 0x7FFFFFFF);
    put32(kData + 0x64, 0);
    put16(kData + 0x68, 0x8000);  // display x -32768
    put16(kData + 0x6A, 0);
    put16(kData + 0x6C, 0x7FFF);  // scale x ~128
    put16(kData + 0x6E, 0x100);
    put16(kData + 0x70, 0);
    call(0x0E, kData + 0x60, kOut + 0x80, 1);
    EXPECT_EQ(get16(kOut + 0x80), 0x7FFFu);  // pa = 127.996 * 256
    EXPECT_EQ(get32(kOut + 0x88), 0x80000000u);

    put16(kData + 0x40, 0x80);    // scale x 0.5
    put16(kData + 0x42, 0x300);   // scale y 3.0
    put16(kData + 0x44, 0x8000);  // a half turn
    EXPECT_EQ(call(0x0F, kData + 0x40, kOut + 0x40, 1, 8), 50);
    EXPECT_EQ(get16(kOut + 0x40), 0xFF80u);   // pa = -0.5
    EXPECT_EQ(get16(kOut + 0x48), 0u);        // pb = -0.5 sin(pi) ~ 4e-8 * 128 -> 0
    EXPECT_EQ(get16(kOut + 0x50), 0u);        // pc = 3 sin(pi) ~ -2.6e-7 * 256 -> 0
    EXPECT_EQ(get16(kOut + 0x58), 0xFD00u);   // pd = -3.0
}

TEST_F(BiosHle, MidiKeyToFrequency) {
    put32(kData + 4, 0x00800000);  // 8,388,608
    // Key 180 with no adjustment divides by 2^0.
    EXPECT_EQ(call(0x1F, kData, 180, 0), 45);  // key 180: 2^0
    EXPECT_EQ(g_cpu.R[0], 0x00800000u);
    EXPECT_EQ(g_cpu.R[1], 180u);
    call(0x1F, kData, 168, 0);  // one octave down: half
    EXPECT_EQ(g_cpu.R[0], 0x00400000u);
    call(0x1F, kData, 0, 0);  // 2^15 below
    EXPECT_EQ(g_cpu.R[0], 256u);
    call(0x1F, kData, 180 + 24, 0);  // two octaves up
    EXPECT_EQ(g_cpu.R[0], 0x02000000u);
    // A key so high the result leaves the 64-bit range: the conversion's out-of-range value.
    put32(kData + 4, 0xFFFFFFFF);
    call(0x1F, kData, 0xFFFFFFFF, 0);
    EXPECT_EQ(g_cpu.R[0], 0u);  // low half of 0x8000000000000000
}

TEST_F(BiosHle, BitUnPack) {
    put8(kData, 0xB1);  // units 1, 0, 3, 2 at two bits each
    put16(kData + 0x10, 1);
    put8(kData + 0x12, 2);
    put8(kData + 0x13, 8);
    put32(kData + 0x14, 0x10);
    EXPECT_EQ(call(0x10, kData, kOut, kData + 0x10), 45);
    EXPECT_EQ(get32(kOut), 0x12130011u);  // zero unit stays 0
    EXPECT_EQ(g_cpu.R[0], kData + 1);
    EXPECT_EQ(g_cpu.R[1], kOut + 4);
    put32(kData + 0x14, 0x80000010);  // zero units get the offset too
    call(0x10, kData, kOut, kData + 0x10);
    EXPECT_EQ(get32(kOut), 0x12131011u);
    put8(kData + 0x12, 3);  // a source width of 3 does nothing
    EXPECT_EQ(call(0x10, kData, kOut + 0x20, kData + 0x10), 45);
    EXPECT_EQ(g_cpu.R[0], kData);
    EXPECT_EQ(get32(kOut + 0x20), 0u);
}

TEST_F(BiosHle, Lz77) {
    // Size 1, flag byte 0, one literal.
    put32(kData, 0x00000110);
    put8(kData + 4, 0x00);
    put8(kData + 5, 0x5A);
    EXPECT_EQ(call(0x11, kData, kOut), 20 + 14 + 32);
    EXPECT_EQ(get8(kOut), 0x5Au);
    EXPECT_EQ(get8(kOut + 1), 0u);
    EXPECT_EQ(g_cpu.R[0], kData + 6);
    EXPECT_EQ(g_cpu.R[1], kOut + 1);
    // Size 8: "AB" then a back-reference of 6 at distance 2 -> "ABABABAB".
    put32(kData + 0x20, 0x00000810);
    put8(kData + 0x24, 0x20);  // token 3 is a back-reference
    put8(kData + 0x25, 'A');
    put8(kData + 0x26, 'B');
    put8(kData + 0x27, 0x30);  // length 3 + 3, distance ((0 << 8) | 1) + 1
    put8(kData + 0x28, 0x01);
    for (bool vram : {false, true}) {
        SCOPED_TRACE(vram);
        const u32 out = vram ? 0x06000000 : kOut + 0x40;
        const long long cycles = call(vram ? 0x12 : 0x11, kData + 0x20, out);
        EXPECT_EQ(cycles, vram ? 20 + 14 + 64 + 14 * 3 + 74 : 20 + 14 + 64 + 10 * 3 + 62);
        EXPECT_EQ(get32(out), 0x42414241u);
        EXPECT_EQ(get32(out + 4), 0x42414241u);
        EXPECT_EQ(g_cpu.R[3], 0u);
    }
}

TEST_F(BiosHle, RunLengthAndUnfilters) {
    // Size 5: a run of 3 x 0x77, then 2 literals.
    put32(kData, 0x00000530);
    put8(kData + 4, 0x80);
    put8(kData + 5, 0x77);
    put8(kData + 6, 0x01);
    put8(kData + 7, 0x11);
    put8(kData + 8, 0x22);
    for (u32 k = 0; k < 8; ++k) put8(kOut + k, 0xEE);
    EXPECT_EQ(call(0x14, kData, kOut), 45);
    EXPECT_EQ(get32(kOut), 0x11777777u);
    EXPECT_EQ(get32(kOut + 4), 0x00000022u);  // 3 zero bytes pad the output to a word
    EXPECT_EQ(g_cpu.R[1], kOut + 8);

    // Diff8: 1, +1, +1, +254 -> 1, 2, 3, 1.
    put32(kData + 0x20, 0x00000481);
    put32(kData + 0x24, 0xFE010101);
    call(0x16, kData + 0x20, kOut + 0x20);
    EXPECT_EQ(get32(kOut + 0x20), 0x01030201u);
    EXPECT_EQ(g_cpu.R[0], kData + 0x28);
    EXPECT_EQ(g_cpu.R[1], kOut + 0x24);
    call(0x17, kData + 0x20, 0x06000100);
    EXPECT_EQ(get32(0x06000100), 0x01030201u);
    // Diff16 of 3 bytes covers 2 halfwords: 5, 5 + 0xFFFF = 4.
    put32(kData + 0x40, 0x00000382);
    put32(kData + 0x44, 0xFFFF0005);
    call(0x18, kData + 0x40, kOut + 0x40);
    EXPECT_EQ(get32(kOut + 0x40), 0x00040005u);
    EXPECT_EQ(g_cpu.R[0], kData + 0x48);
    EXPECT_EQ(g_cpu.R[1], kOut + 0x44);
}

TEST_F(BiosHle, Huffman) {
    // 8-bit symbols, size 4; a root whose two children are leaves 'a' (bit 0) and 'b' (bit 1).
    put32(kData, 0x00000428);
    put8(kData + 4, 1);     // tree size: 2 * 1 + 2 bytes of table
    put8(kData + 5, 0xC0);  // root: both children leaves, offset 0 -> children at +2 and +3 of 0x..04
    put8(kData + 6, 'a');
    put8(kData + 7, 'b');
    put32(kData + 8, 0x50000000);  // bits 0101: "abab"
    EXPECT_EQ(call(0x13, kData, kOut), 45);
    EXPECT_EQ(get32(kOut), 0x62616261u);
    EXPECT_EQ(g_cpu.R[0], kData + 12);
    EXPECT_EQ(g_cpu.R[1], kOut + 4);
    put32(kData, 0x00000421);  // a symbol width of 1 does nothing
    EXPECT_EQ(call(0x13, kData, kOut + 8), 45);
    EXPECT_EQ(g_cpu.R[0], kData);
}

TEST_F(BiosHle, DeclinedCallsAndModes) {
    for (u32 swi : {0x00u, 0x02u, 0x05u, 0x1Au, 0x1Eu, 0x20u, 0xFFu}) EXPECT_EQ(call(swi), -1) << swi;
    EXPECT_STREQ(gba::bios_hle_mode_name(gba::bios_hle_mode()), "HLE (with LLE fallback)");
    gba::bios_hle_set_mode(gba::kBiosLle);
    EXPECT_EQ(g_bios_hle_hook, nullptr);
    EXPECT_STREQ(gba::bios_hle_mode_name(gba::kBiosLle), "LLE (recompiled BIOS)");
    EXPECT_STREQ(gba::bios_hle_mode_name(static_cast<gba::BiosHleMode>(7)), "unknown");
    EXPECT_FALSE(gba::bios_native_math_enabled());
}

TEST_F(BiosHle, BootSkipState) {
    g_cpu.R[5] = 99;
    g_cpu.bank_spsr[vantle::bank_index(ARM_MODE_IRQ)] = 0x1234;
    gba::bios_hle_boot_skip(0x08000000);
    EXPECT_EQ(g_cpu.R[5], 0u);
    EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
    EXPECT_EQ(g_cpu.R[15], 0x08000000u);
    EXPECT_EQ(g_cpu.cpsr, 0x1Fu);
    EXPECT_EQ(g_cpu.bank_sp[vantle::bank_index(ARM_MODE_IRQ)], 0x03007FA0u);
    EXPECT_EQ(g_cpu.bank_sp[vantle::bank_index(ARM_MODE_SVC)], 0x03007FE0u);
    EXPECT_EQ(g_cpu.bank_spsr[vantle::bank_index(ARM_MODE_IRQ)], 0x1234u);  // left alone
    EXPECT_EQ(get32(0x03007FFC), 0u);
    for (u32 offset : {0x20u, 0x26u, 0x30u, 0x36u}) EXPECT_EQ(console->io.read16(offset), 0x100u) << offset;
    EXPECT_EQ(console->io.read16(0x22), 0u);
}

}  // namespace
