// Status-register transfers: MRS, MSR field masks, the USR restriction and mode changes with
// their register banking.
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace armv4t::test {
namespace {

TEST(InterpPsr, MrsReadsPackedCpsrOrTheBankSpsr) {
    Cpu cpu;
    cpu.set_mode(kModeIrq);
    set_nzcv(cpu.s.cpsr, N | V);
    cpu.s.cpsr.i = 1;
    cpu.s.cpsr.f = 1;
    cpu.arm(0xE10F'0000);  // MRS R0, CPSR
    // The comparison covers the whole word, so it also proves that T reads as 0 and that no
    // undefined bit leaks into the result.
    EXPECT_EQ(cpu.s.R[0], N | V | kPsrI | kPsrF | kModeIrq);
    cpu.arm(0xE14F'0000);  // MRS R0, SPSR
    EXPECT_EQ(cpu.s.R[0], cpu.s.SPSR[kBankIrq]);
    cpu.set_mode(kModeSys);
    cpu.arm(0xE14F'0000);
    EXPECT_EQ(cpu.s.R[0], cpu.s.SPSR[kBankUsr]) << "modes without an SPSR read slot 0";
}

TEST(InterpPsr, MsrWritesTheSelectedBytes) {
    struct MsrCase {
        const char* what;
        u32 word;
        u32 cpsr_before;
        u32 r0;
        u32 cpsr_after;
    };
    // Bits 16 to 19 of the encoding select the bytes: 1 is control, 2 and 4 the two middle bytes,
    // 8 the flags. So 0xE129 asks for flags and control, but in USR mode the control half is
    // ignored and the mode stays USR. The immediate form rotates 0x0F right by 4, giving
    // 0xF0000000.
    constexpr MsrCase kCases[] = {
        {"USR: only the flags byte", 0xE129'F000, kModeUsr, 0xF000'001F, 0xF000'0000 | kModeUsr},
        {"USR: control byte alone changes nothing", 0xE121'F000, kModeUsr, kModeSys, kModeUsr},
        {"SYS: flags from an immediate", 0xE328'F20F, kModeSys, 0, 0xF000'0000 | kModeSys},
        {"SYS: control byte sets I and F", 0xE121'F000, kModeSys, kPsrI | kPsrF | kModeSys,
         kPsrI | kPsrF | kModeSys},
        {"x and s bytes hold no bits", 0xE126'F000, kModeSys, 0x00FF'FF00, kModeSys},
        {"flags only keeps the control byte", 0xE128'F000, kPsrI | kModeSvc, 0x6000'00FF,
         0x6000'0000 | kPsrI | kModeSvc},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        // Sets the status directly and leaves the register banks alone, which is enough because
        // only the packed status is compared afterwards.
        cpu.s.cpsr = unpack_cpsr(c.cpsr_before);
        cpu.s.R[0] = c.r0;
        EXPECT_EQ(cpu.arm(c.word), StepStatus::executed);
        EXPECT_EQ(pack_cpsr(cpu.s.cpsr), c.cpsr_after);
    }
}

TEST(InterpPsr, MsrSettingTMovesThumbAlong) {
    Cpu cpu;
    cpu.s.R[0] = kPsrT | kModeSys;
    cpu.arm(0xE121'F000);  // MSR CPSR_c, R0
    EXPECT_EQ(cpu.s.cpsr.t, 1u);
    EXPECT_EQ(cpu.s.thumb, 1);
    EXPECT_EQ(cpu.s.R[15], kRom + 4) << "advanced by the ARM instruction's size";
}

TEST(InterpPsr, ModeChangeSwitchesBanks) {
    Cpu cpu;
    cpu.set_mode(kModeSvc);
    cpu.s.R[0] = kModeSys;
    cpu.arm(0xE121'F000);  // MSR CPSR_c, R0: SVC -> SYS
    // The outgoing R13 and R14 must reach the SVC slots before the SYS values are loaded over
    // them; in the other order the SVC stack pointer would be lost and its slot would hold 0x5000.
    EXPECT_EQ(cpu.s.SP[kBankSvc], 0x10Du);
    EXPECT_EQ(cpu.s.LR[kBankSvc], 0x10Eu);
    EXPECT_EQ(cpu.s.R[13], 0x5000u);
    EXPECT_EQ(cpu.s.R[14], 0x6000u);
    EXPECT_EQ(cpu.s.R[12], 0x10Cu) << "R8-R12 shared by non-FIQ modes";

    // SYS and USR share a bank: nothing moves.
    cpu.s.R[13] = 0xAAAA;
    cpu.s.R[0] = kModeUsr;
    cpu.arm(0xE121'F000);
    EXPECT_EQ(cpu.s.cpsr.mode, kModeUsr);
    EXPECT_EQ(cpu.s.R[13], 0xAAAAu);
    // A slot is brought up to date only when its bank is left. While the bank is live, R13 holds
    // the true value, 0xAAAA, and the slot keeps the older 0x5000.
    EXPECT_EQ(cpu.s.SP[kBankUsr], 0x5000u);
}

TEST(InterpPsr, FiqRoundTripRestoresR8ToR12) {
    Cpu cpu;
    cpu.s.R[0] = kModeFiq;
    cpu.arm(0xE121'F000);  // SYS -> FIQ
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(cpu.s.R[8 + i], 0x800 + i);
        EXPECT_EQ(cpu.s.usr_r8_r12[i], 0x108 + i);
    }
    EXPECT_EQ(cpu.s.R[13], 0x5001u);
    // Changes one FIQ register while it is live, so the check of index 1 (R9) below proves that
    // leaving FIQ saves the current values and not the ones loaded on entry.
    cpu.s.R[9] = 0xF99;
    cpu.s.R[0] = kModeSys;
    cpu.arm(0xE121'F000);  // FIQ -> SYS
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(cpu.s.R[8 + i], 0x108 + i);
    EXPECT_EQ(cpu.s.fiq_r8_r12[1], 0xF99u);
    EXPECT_EQ(cpu.s.R[13], 0x10Du) << "SYS stack back";
}

TEST(InterpPsr, MsrSpsrWritesTheBankSlot) {
    struct SpsrCase {
        const char* what;
        u32 mode;
        u32 bank;
    };
    constexpr SpsrCase kCases[] = {
        {"IRQ", kModeIrq, kBankIrq},
        {"SYS: slot 0", kModeSys, kBankUsr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu;
        cpu.set_mode(c.mode);
        cpu.s.SPSR[c.bank] = 0x1234'5678;
        cpu.s.R[0] = 0xF000'0033;
        cpu.arm(0xE168'F000);  // MSR SPSR_f, R0
        // Only the top byte comes from R0, so 0x12345678 becomes 0xF0345678. The middle bytes
        // survive here, whereas the packed CPSR has no place for them.
        EXPECT_EQ(cpu.s.SPSR[c.bank], 0xF034'5678u);
        EXPECT_EQ(cpu.s.cpsr.mode, c.mode) << "the CPSR is not touched";
    }
}

}  // namespace
}  // namespace armv4t::test
