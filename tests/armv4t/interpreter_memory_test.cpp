// Single loads and stores and the swaps: addressing, write-back, misaligned accesses and R15.
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace armv4t::test {
namespace {

// Words at kRam: 0x44332211, 0x88776655, 0xCCBBAA99, then zeros.
Cpu memory_cpu() {
    // The bytes rise from 0x11 at kRam to 0xCC at kRam + 11, so a loaded value shows which address
    // was read and how it was rotated. Each caller gets a Cpu of its own, so one case cannot
    // disturb the next.
    Cpu cpu;
    cpu.put_word(kRam + 0, 0x4433'2211);
    cpu.put_word(kRam + 4, 0x8877'6655);
    cpu.put_word(kRam + 8, 0xCCBB'AA99);
    // A marker in the usual destination: a load that never writes R0 leaves it behind, and the
    // case that loads into R1 checks that R0 still holds it.
    cpu.s.R[0] = 0xDEAD;
    return cpu;
}

struct LoadCase {
    const char* what;
    bool thumb;
    u32 word;
    u32 pc;
    u32 r1, r2;
    u32 r0_after, r1_after;
};

// A misaligned LDR reads the word around the address and rotates it right by 8 bits per byte of
// offset: at kRam + 7 that is 0x88776655 rotated by 24, giving 0x77665588. An odd LDRH rotates the
// zero-extended halfword, 0x2211 by 8 giving 0x11000022. The THUMB pc-relative case rounds kRam +
// 6 down to kRam + 4, then adds its offset of 4 and reads the word at kRam + 8.
constexpr LoadCase kLoads[] = {
    {"ldr aligned", false, 0xE591'0000, kRom, kRam, 0, 0x4433'2211, kRam},
    {"ldr misaligned rotates the word", false, 0xE591'0000, kRom, kRam + 1, 0, 0x1144'3322,
     kRam + 1},
    {"ldr misaligned by 3", false, 0xE591'0000, kRom, kRam + 7, 0, 0x7766'5588, kRam + 7},
    {"ldrb", false, 0xE5D1'0000, kRom, kRam + 7, 0, 0x88, kRam + 7},
    {"ldrsb sign-extends", false, 0xE1D1'00D0, kRom, kRam + 7, 0, 0xFFFF'FF88, kRam + 7},
    {"ldrh even", false, 0xE1D1'00B0, kRom, kRam, 0, 0x2211, kRam},
    {"ldrh odd rotates the halfword by a byte", false, 0xE1D1'00B0, kRom, kRam + 1, 0, 0x1100'0022,
     kRam + 1},
    {"ldrsh even", false, 0xE1D1'00F0, kRom, kRam + 6, 0, 0xFFFF'8877, kRam + 6},
    {"ldrsh odd sign-extends the byte", false, 0xE1D1'00F0, kRom, kRam + 7, 0, 0xFFFF'FF88,
     kRam + 7},
    {"pre-indexed with write-back", false, 0xE5B1'0004, kRom, kRam, 0, 0x8877'6655, kRam + 4},
    {"post-indexed writes back", false, 0xE491'0004, kRom, kRam, 0, 0x4433'2211, kRam + 4},
    {"register offset subtracted, no write-back", false, 0xE711'0002, kRom, kRam + 8, 4,
     0x8877'6655, kRam + 8},
    {"register offset lsl #2", false, 0xE791'0102, kRom, kRam, 2, 0xCCBB'AA99, kRam},
    {"register offset lsr #32 is 0", false, 0xE791'0022, kRom, kRam, 0xFFFF'FFFF, 0x4433'2211,
     kRam},
    {"load into the base keeps the loaded value", false, 0xE5B1'1004, kRom, kRam, 0, 0xDEAD,
     0x8877'6655},
    {"ARM pc-relative reads pc + 8", false, 0xE51F'0008, kRam + 4, 0, 0, 0x8877'6655, 0},
    {"THUMB pc-relative aligns pc + 4", true, 0x4801, kRam + 2, 0, 0, 0xCCBB'AA99, 0},
    {"THUMB ldrb register offset", true, 0x5C88, kRom, kRam, 5, 0x66, kRam},
    {"THUMB ldrsh register offset, odd", true, 0x5E88, kRom, kRam, 7, 0xFFFF'FF88, kRam},
};

TEST(InterpMemory, Loads) {
    for (const auto& c : kLoads) {
        SCOPED_TRACE(c.what);
        Cpu cpu = memory_cpu();
        cpu.s.R[1] = c.r1;
        cpu.s.R[2] = c.r2;
        const StepStatus st =
            c.thumb ? cpu.thumb(static_cast<u16>(c.word), c.pc) : cpu.arm(c.word, c.pc);
        EXPECT_EQ(st, StepStatus::executed);
        EXPECT_EQ(cpu.s.R[0], c.r0_after);
        EXPECT_EQ(cpu.s.R[1], c.r1_after);
        // No case here loads R15, so the pc must move on by exactly the instruction's size.
        EXPECT_EQ(cpu.s.R[15], c.pc + (c.thumb ? 2 : 4));
    }
}

struct StoreCase {
    const char* what;
    bool thumb;
    u32 word;
    u32 r1;
    u32 r1_after;
    u32 at;      // word address checked
    u32 stored;  // its value afterwards
};

// R0 = 0xA1B2C3D4; memory is zero.
constexpr StoreCase kStores[] = {
    {"str misaligned drops the low bits", false, 0xE581'0000, kRam + 3, kRam + 3, kRam,
     0xA1B2'C3D4},
    {"strh odd drops bit 0", false, 0xE1C1'00B0, kRam + 5, kRam + 5, kRam + 4, 0x0000'C3D4},
    {"strb writes one byte", false, 0xE5C1'0000, kRam + 6, kRam + 6, kRam + 4, 0x00D4'0000},
    {"str pc stores pc + 12", false, 0xE581'F000, kRam, kRam, kRam, kRom + 12},
    {"str base with write-back stores the old base", false, 0xE5A1'1004, kRam, kRam + 4, kRam + 4,
     kRam},
    {"post-indexed down", false, 0xE401'0004, kRam + 8, kRam + 4, kRam + 8, 0xA1B2'C3D4},
    {"THUMB strh immediate offset", true, 0x8048, kRam, kRam, kRam, 0xC3D4'0000},
};

// Each case starts from zeroed memory, so a narrow store shows its byte lane in the checked word:
// STRB at kRam + 6 puts 0xD4 in bits 16 to 23 of the word at kRam + 4, giving 0x00D40000.
TEST(InterpMemory, Stores) {
    for (const auto& c : kStores) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.s.R[0] = 0xA1B2'C3D4;
        cpu.s.R[1] = c.r1;
        const StepStatus st = c.thumb ? cpu.thumb(static_cast<u16>(c.word)) : cpu.arm(c.word);
        EXPECT_EQ(st, StepStatus::executed);
        EXPECT_EQ(cpu.word_at(c.at), c.stored);
        EXPECT_EQ(cpu.s.R[1], c.r1_after);
        // ORs together the other words of the first 32 bytes, so one nonzero word among them is
        // enough to fail the check and catch a store that spilled over or went to the wrong
        // address.
        u32 others = 0;
        for (u32 a = kRam; a < kRam + 0x20; a += 4)
            if (a != c.at) others |= cpu.word_at(a);
        EXPECT_EQ(others, 0u) << "nothing else written";
    }
}

// ARMv4T loads into R15 do not change the instruction set; the low bits go.
TEST(InterpMemory, LoadIntoR15Branches) {
    Cpu cpu = memory_cpu();
    // Bit 0 is set on purpose: a load that switched to THUMB on it would show in the state checks
    // below. Clearing the two low bits turns 0x08000123 into 0x08000120.
    cpu.put_word(kRam, 0x0800'0123);
    cpu.s.R[1] = kRam;
    EXPECT_EQ(cpu.arm(0xE591'F000), StepStatus::branched);  // LDR PC, [R1]
    EXPECT_EQ(cpu.s.R[15], 0x0800'0120u);
    EXPECT_EQ(cpu.s.thumb, 0);
    EXPECT_EQ(cpu.s.cpsr.t, 0u);
}

// The read and the write treat a misaligned address differently. At kRam + 5, SWP returns
// 0x88776655 rotated right by 8, which is 0x55887766, yet stores the whole register at kRam + 4.
// Where Rd and Rm are the same register, its old value must be taken before the loaded one
// overwrites it.
TEST(InterpMemory, Swaps) {
    struct SwapCase {
        const char* what;
        u32 word;
        u32 address;
        u32 rd_after;
        u32 memory_after;  // the word at kRam + 4
    };
    // R0 = 0xDEAD, R2 = 0xA1B2C3D4; the word at kRam + 4 is 0x88776655.
    constexpr SwapCase kCases[] = {
        {"swp aligned", 0xE101'0092, kRam + 4, 0x8877'6655, 0xA1B2'C3D4},
        {"swp misaligned: read rotated, write aligned", 0xE101'0092, kRam + 5, 0x5588'7766,
         0xA1B2'C3D4},
        {"swpb", 0xE141'0092, kRam + 5, 0x66, 0x8877'D455},
        {"swp rd = rm stores the old register", 0xE101'0090, kRam + 4, 0x8877'6655, 0xDEAD},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu = memory_cpu();
        cpu.s.R[1] = c.address;
        cpu.s.R[2] = 0xA1B2'C3D4;
        EXPECT_EQ(cpu.arm(c.word), StepStatus::executed);
        EXPECT_EQ(cpu.s.R[0], c.rd_after);
        EXPECT_EQ(cpu.word_at(kRam + 4), c.memory_after);
        EXPECT_EQ(cpu.s.R[1], c.address);
    }
}

}  // namespace
}  // namespace armv4t::test
