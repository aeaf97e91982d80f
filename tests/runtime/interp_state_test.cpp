// Conversion between the runtime's register file and the interpreter's.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "runtime/interp_state.h"

namespace {

// Every word of the register file distinct, so a misplaced copy shows.
ArmCpuState tagged_cpu(u32 cpsr) {
    static_assert(sizeof(ArmCpuState) % sizeof(u32) == 0);
    u32 words[sizeof(ArmCpuState) / sizeof(u32)];
    for (std::size_t i = 0; i < std::size(words); ++i)
        words[i] = 0x1000'0000u + static_cast<u32>(i);
    ArmCpuState cpu{};
    std::memcpy(&cpu, words, sizeof cpu);
    cpu.cpsr = cpsr;
    return cpu;
}

TEST(InterpStateConversion, RoundTripChangesOnlyUnimplementedStatusBits) {
    constexpr u32 kStatuses[] = {
        0x0000'001F,                        // SYS, no flags
        0xF000'00FF,                        // every implemented bit
        0xA000'0033,                        // N C, THUMB, SVC
        0x0FFF'FF10,                        // USR with every unimplemented bit set
        0xFFFF'FFFF,
    };
    for (u32 cpsr : kStatuses) {
        SCOPED_TRACE(testing::Message() << std::hex << cpsr);
        const ArmCpuState in = tagged_cpu(cpsr);
        armv4t::CPUState s;
        vantle::load_arm_cpu_into_interp(in, s);
        ArmCpuState out{};
        vantle::store_interp_into_arm_cpu(s, out);

        ArmCpuState expected = in;
        expected.cpsr = cpsr & 0xF000'00FFu;
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
        EXPECT_EQ(out.cpsr, expected.cpsr);
        EXPECT_EQ(s.thumb, (cpsr >> 5) & 1u);
    }
}

TEST(InterpStateConversion, FieldsLandInTheirInterpreterSlots) {
    const ArmCpuState in = tagged_cpu(0x9000'00D2);  // N V, I F, IRQ
    armv4t::CPUState s;
    vantle::load_arm_cpu_into_interp(in, s);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.R[i], in.R[i]);
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(s.SP[b], in.bank_sp[b]);
        EXPECT_EQ(s.LR[b], in.bank_lr[b]);
        EXPECT_EQ(s.SPSR[b], in.bank_spsr[b]);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.usr_r8_r12[i], in.usr_r8_r12[i]);
        EXPECT_EQ(s.fiq_r8_r12[i], in.fiq_r8_r12[i]);
    }
    EXPECT_TRUE(s.cpsr.n && !s.cpsr.z && !s.cpsr.c && s.cpsr.v);
    EXPECT_TRUE(s.cpsr.i && s.cpsr.f && !s.cpsr.t);
    EXPECT_EQ(s.cpsr.mode, u32{armv4t::kModeIrq});
    EXPECT_EQ(s.thumb, 0);
}

// The status field is the truth: a stale `thumb` byte is not stored.
TEST(InterpStateConversion, StoreTakesTFromTheStatus) {
    armv4t::CPUState s;
    s.cpsr.mode = armv4t::kModeSys;
    s.cpsr.t = 0;
    s.thumb = 1;
    ArmCpuState out{};
    vantle::store_interp_into_arm_cpu(s, out);
    EXPECT_EQ(out.cpsr, 0x1Fu);
}

}  // namespace
