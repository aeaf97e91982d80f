// Block transfers: addressing modes, the base-in-list rules, the empty list, PUSH/POP, loads of
// R15 (branch or exception return) and the user-bank forms.
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace armv4t::test {
namespace {

constexpr u32 kBlock = kRam + 0x100;

// Every word in [kRam, kRam + 0x200) holds 0xA0000000 plus its offset.
Cpu block_cpu() {
    Cpu cpu;
    for (u32 off = 0; off < 0x200; off += 4) cpu.put_word(kRam + off, 0xA000'0000 + off);
    return cpu;
}
constexpr u32 marker(u32 address) { return 0xA000'0000 + (address - kRam); }

TEST(InterpBlock, AddressingModes) {
    struct ModeCase {
        const char* what;
        u32 word;
        u32 r0, r1, r4;
    };
    constexpr u32 b = kBlock;
    constexpr ModeCase kCases[] = {
        {"ldmia r4!, {r0, r1}", 0xE8B4'0003, marker(b), marker(b + 4), b + 8},
        {"ldmib r4!, {r0, r1}", 0xE9B4'0003, marker(b + 4), marker(b + 8), b + 8},
        {"ldmda r4!, {r0, r1}", 0xE834'0003, marker(b - 4), marker(b), b - 8},
        {"ldmdb r4!, {r0, r1}", 0xE934'0003, marker(b - 8), marker(b - 4), b - 8},
        {"ldmia r4, {r0, r1}: no write-back", 0xE894'0003, marker(b), marker(b + 4), b},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu = block_cpu();
        cpu.s.R[4] = b;
        EXPECT_EQ(cpu.arm(c.word), StepStatus::executed);
        EXPECT_EQ(cpu.s.R[0], c.r0);
        EXPECT_EQ(cpu.s.R[1], c.r1);
        EXPECT_EQ(cpu.s.R[4], c.r4);
    }
}

TEST(InterpBlock, LoadWithTheBaseInTheListKeepsTheLoadedValue) {
    Cpu cpu = block_cpu();
    cpu.s.R[0] = kBlock;
    cpu.arm(0xE8B0'0003);  // LDMIA R0!, {R0, R1}
    EXPECT_EQ(cpu.s.R[0], marker(kBlock));
    EXPECT_EQ(cpu.s.R[1], marker(kBlock + 4));
}

// The base is written back after the first transfer: listed first, it is stored unchanged;
// listed later, it is stored already moved.
TEST(InterpBlock, StoreOfTheBaseDependsOnItsPlaceInTheList) {
    struct BaseCase {
        const char* what;
        u32 word;
        u32 base_reg;
        u32 first_word, second_word;
    };
    constexpr BaseCase kCases[] = {
        {"stmia r1!, {r0, r1}: base stored moved", 0xE8A1'0003, 1, 0x100, kBlock + 8},
        {"stmia r0!, {r0, r1}: lowest register stores the old base", 0xE8A0'0003, 0, kBlock,
         0x101},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.s.R[c.base_reg] = kBlock;
        EXPECT_EQ(cpu.arm(c.word), StepStatus::executed);
        EXPECT_EQ(cpu.word_at(kBlock), c.first_word);
        EXPECT_EQ(cpu.word_at(kBlock + 4), c.second_word);
        EXPECT_EQ(cpu.s.R[c.base_reg], kBlock + 8);
    }
}

// An empty list transfers R15 alone and moves the base as sixteen registers would.
TEST(InterpBlock, EmptyList) {
    struct EmptyCase {
        const char* what;
        u32 word;
        StepStatus status;
        u32 address;  // the word transferred
        u32 r0;
    };
    constexpr u32 b = kBlock;
    constexpr EmptyCase kCases[] = {
        {"ldmia r0!, {}", 0xE8B0'0000, StepStatus::branched, b, b + 0x40},
        {"ldmdb r0!, {}", 0xE930'0000, StepStatus::branched, b - 0x40, b - 0x40},
        {"stmia r0!, {}", 0xE8A0'0000, StepStatus::executed, b, b + 0x40},
        {"stmda r0, {}: no write-back", 0xE800'0000, StepStatus::executed, b - 0x3C, b},
        {"stmib r0!, {}", 0xE9A0'0000, StepStatus::executed, b + 4, b + 0x40},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu = block_cpu();
        cpu.s.R[0] = b;
        EXPECT_EQ(cpu.arm(c.word), c.status);
        EXPECT_EQ(cpu.s.R[0], c.r0);
        if (c.status == StepStatus::branched) {
            EXPECT_EQ(cpu.s.R[15], marker(c.address));
        } else {
            EXPECT_EQ(cpu.word_at(c.address), kRom + 12);
            EXPECT_EQ(cpu.s.R[15], kRom + 4);
        }
    }
}

TEST(InterpBlock, ThumbPushAndPop) {
    Cpu cpu;
    cpu.s.R[4] = 0x44;
    cpu.s.R[13] = kBlock;
    cpu.s.R[14] = 0x0800'0321;
    EXPECT_EQ(cpu.thumb(0xB510), StepStatus::executed);  // PUSH {R4, LR}
    EXPECT_EQ(cpu.s.R[13], kBlock - 8);
    EXPECT_EQ(cpu.word_at(kBlock - 8), 0x44u);
    EXPECT_EQ(cpu.word_at(kBlock - 4), 0x0800'0321u);

    cpu.s.R[4] = 0;
    EXPECT_EQ(cpu.thumb(0xBD10), StepStatus::branched);  // POP {R4, PC}
    EXPECT_EQ(cpu.s.R[4], 0x44u);
    EXPECT_EQ(cpu.s.R[13], kBlock);
    EXPECT_EQ(cpu.s.R[15], 0x0800'0320u) << "bit 0 cleared, no change of state";
    EXPECT_EQ(cpu.s.thumb, 1);
}

TEST(InterpBlock, ArmLoadOfR15AlignsToAWord) {
    Cpu cpu = block_cpu();
    cpu.put_word(kBlock + 4, 0x0800'0123);
    cpu.s.R[13] = kBlock;
    EXPECT_EQ(cpu.arm(0xE8BD'8010), StepStatus::branched);  // LDMIA SP!, {R4, PC}
    EXPECT_EQ(cpu.s.R[4], marker(kBlock));
    EXPECT_EQ(cpu.s.R[15], 0x0800'0120u);
    EXPECT_EQ(cpu.s.R[13], kBlock + 8);
}

// LDMFD SP!, {R0, PC}^ in IRQ mode: the write-back reaches the IRQ stack before the status
// and banks are restored.
TEST(InterpBlock, LoadOfR15WithSBitReturnsFromException) {
    Cpu cpu = block_cpu();
    cpu.set_mode(kModeIrq);
    cpu.s.R[13] = kBlock;
    cpu.put_word(kBlock + 4, 0x0800'0201);
    cpu.s.SPSR[kBankIrq] = C | kPsrT | kModeUsr;
    EXPECT_EQ(cpu.arm(0xE8FD'8001), StepStatus::exception_return);
    EXPECT_EQ(cpu.s.R[0], marker(kBlock));
    EXPECT_EQ(cpu.s.R[15], 0x0800'0200u);
    EXPECT_EQ(cpu.s.cpsr.mode, kModeUsr);
    EXPECT_EQ(cpu.s.thumb, 1);
    EXPECT_EQ(nzcv(cpu.s.cpsr), C);
    EXPECT_EQ(cpu.s.SP[kBankIrq], kBlock + 8);
    EXPECT_EQ(cpu.s.R[13], 0x5000u) << "user stack live again";

    // In SYS there is no SPSR: the same instruction is an ordinary load of R15.
    Cpu sys = block_cpu();
    sys.s.R[13] = kBlock;
    EXPECT_EQ(sys.arm(0xE8FD'8001), StepStatus::branched);
    EXPECT_EQ(sys.s.cpsr.mode, kModeSys);
    EXPECT_EQ(sys.s.R[13], kBlock + 8);
}

TEST(InterpBlock, UserBankTransfers) {
    struct UserCase {
        const char* what;
        u32 mode;
    };
    constexpr UserCase kModes[] = {{"from IRQ", kModeIrq}, {"from FIQ", kModeFiq}};
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.what);
        Cpu cpu = block_cpu();
        cpu.set_mode(m.mode);
        cpu.s.R[0] = kBlock;
        cpu.arm(0xE8C0'6100);  // STMIA R0, {R8, R13, R14}^
        const bool fiq = m.mode == kModeFiq;
        EXPECT_EQ(cpu.word_at(kBlock), fiq ? 0x700u : 0x108u) << "user R8";
        EXPECT_EQ(cpu.word_at(kBlock + 4), 0x5000u) << "user R13";
        EXPECT_EQ(cpu.word_at(kBlock + 8), 0x6000u) << "user R14";

        const CPUState before = cpu.s;
        cpu.s.R[0] = kBlock + 0x20;
        cpu.arm(0xE8D0'2100);  // LDMIA R0, {R8, R13}^
        EXPECT_EQ(cpu.s.R[13], before.R[13]) << "live R13 untouched";
        EXPECT_EQ(cpu.s.SP[kBankUsr], marker(kBlock + 0x24));
        if (fiq) {
            EXPECT_EQ(cpu.s.R[8], before.R[8]);
            EXPECT_EQ(cpu.s.usr_r8_r12[0], marker(kBlock + 0x20));
        } else {
            EXPECT_EQ(cpu.s.R[8], marker(kBlock + 0x20));
        }
    }
}

TEST(InterpBlock, StoreOfR15) {
    Cpu cpu;
    cpu.s.R[0] = kBlock;
    cpu.arm(0xE880'8000);  // STMIA R0, {PC}
    EXPECT_EQ(cpu.word_at(kBlock), kRom + 12);
    cpu.s.R[0] = kBlock;
    cpu.thumb(0xC000, kRom + 2);  // STMIA R0!, {} from THUMB
    EXPECT_EQ(cpu.word_at(kBlock), kRom + 8);
    EXPECT_EQ(cpu.s.R[0], kBlock + 0x40);
}

}  // namespace
}  // namespace armv4t::test
