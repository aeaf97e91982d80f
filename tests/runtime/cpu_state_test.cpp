/*
 * Checks the runtime's model of the ARM register banks, status registers, register-specified
 * shifts, flag helpers and condition codes, which work on the global g_cpu. The fixture refills
 * g_cpu before each test, so a value found in a bank can be traced to the register or setup line
 * it came from. The banking tests choose a starting mode with set_mode, which swaps no banks, and
 * let runtime_msr_cpsr do the switch that moves registers between the live file and the banks.
 */
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace {

// Each test starts from a known register file: every register tagged with its number.
class CpuStateTest : public testing::Test {
protected:
    void SetUp() override {
        // Clearing the whole structure empties the banks too: R13 starts as 0x10D but every
        // bank_sp as 0, so a save that never happened cannot pass.
        g_cpu = {};
        for (u32 i = 0; i < 16; ++i) g_cpu.R[i] = 0x100 + i;
    }
    void TearDown() override { g_cpu = {}; }
    static void set_mode(u32 mode) { g_cpu.cpsr = (g_cpu.cpsr & ~ARM_PSR_MODE) | mode; }
};

TEST_F(CpuStateTest, UserModeMsrChangesOnlyTheFlags) {
    set_mode(ARM_MODE_USR);
    const u32 before = g_cpu.cpsr;
    // Field mask 1 selects the control byte, and 0x1F would mean SYS mode; user mode may not write
    // that byte, so nothing changes.
    runtime_msr_cpsr(0x0000001F, 1);
    EXPECT_EQ(g_cpu.cpsr, before);
    runtime_msr_cpsr(0xF00000DF, 0xF);
    EXPECT_EQ(g_cpu.cpsr, 0xF0000000u | ARM_MODE_USR);
}

TEST_F(CpuStateTest, MsrSwitchesBanksBetweenModes) {
    set_mode(ARM_MODE_SVC);
    g_cpu.bank_sp[0] = 0x03007F00;
    g_cpu.bank_lr[0] = 0x08000123;
    // Leaving SVC saves the live 0x10D and 0x10E into bank 3, then entering SYS loads R13 and R14
    // from bank 0.
    runtime_msr_cpsr(ARM_MODE_SYS, 1);
    EXPECT_EQ(g_cpu.bank_sp[3], 0x10Du);
    EXPECT_EQ(g_cpu.bank_lr[3], 0x10Eu);
    EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
    EXPECT_EQ(g_cpu.R[14], 0x08000123u);
    EXPECT_EQ(g_cpu.R[12], 0x10Cu) << "R8-R12 stay between non-FIQ modes";

    // SYS and USR share bank 0: no switch.
    g_cpu.R[13] = 0xAAAA;
    // R13 now differs from its bank 0 slot, so a needless save or load would alter one of the two
    // values checked next.
    runtime_msr_cpsr(ARM_MODE_USR, 1);
    EXPECT_EQ(g_cpu.R[13], 0xAAAAu);
    EXPECT_EQ(g_cpu.bank_sp[0], 0x03007F00u);
}

TEST_F(CpuStateTest, FiqRoundTripRestoresR8ToR12) {
    set_mode(ARM_MODE_SYS);
    for (u32 i = 0; i < 5; ++i) g_cpu.fiq_r8_r12[i] = 0xF00 + i;
    runtime_msr_cpsr(ARM_MODE_FIQ, 1);
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(g_cpu.R[8 + i], 0xF00 + i);
    EXPECT_EQ(g_cpu.usr_r8_r12[0], 0x108u);

    // Writing the user R8 while in FIQ reaches the saved copy, not the live register.
    runtime_write_user_reg(8, 0xDEAD);
    EXPECT_EQ(g_cpu.usr_r8_r12[0], 0xDEADu);
    EXPECT_EQ(g_cpu.R[8], 0xF00u);
    EXPECT_EQ(runtime_read_user_reg(8), 0xDEADu);
    EXPECT_EQ(runtime_read_user_reg(13), g_cpu.bank_sp[0]);

    // Leaving FIQ must save this current value, not the 0xF01 that was loaded on entry.
    g_cpu.R[9] = 0xF99;
    runtime_msr_cpsr(ARM_MODE_SYS, 1);
    EXPECT_EQ(g_cpu.R[8], 0xDEADu);
    for (u32 i = 1; i < 5; ++i) EXPECT_EQ(g_cpu.R[8 + i], 0x108 + i);
    EXPECT_EQ(g_cpu.fiq_r8_r12[1], 0xF99u);
}

TEST_F(CpuStateTest, SpsrAccessByMode) {
    struct Case {
        u32 mode;
        bool has_spsr;
    };
    const Case cases[] = {{ARM_MODE_USR, false}, {ARM_MODE_SYS, false}, {ARM_MODE_IRQ, true},
                          {ARM_MODE_UND, true},  {0x14, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The SPSR stored by the case before must be gone, since modes without an SPSR expect 0
        // here.
        SetUp();
        set_mode(c.mode);
        // Mask 0x9 selects the flag byte and the control byte; 0xF000001F has no bits elsewhere,
        // so a mode with an SPSR stores it whole.
        runtime_msr_spsr(0xF000001F, 0x9);
        const u32 bank = vantle::bank_index(c.mode);
        EXPECT_EQ(g_cpu.bank_spsr[bank], c.has_spsr ? 0xF000001Fu : 0u);
        EXPECT_EQ(runtime_mrs_spsr(), g_cpu.bank_spsr[bank]);
    }
}

TEST_F(CpuStateTest, UserRegistersFromPrivilegedModes) {
    set_mode(ARM_MODE_IRQ);
    g_cpu.bank_sp[0] = 0x1111;
    g_cpu.bank_lr[0] = 0x2222;
    EXPECT_EQ(runtime_read_user_reg(13), 0x1111u);
    EXPECT_EQ(runtime_read_user_reg(14), 0x2222u);
    EXPECT_EQ(runtime_read_user_reg(15), 0x10Fu);
    runtime_write_user_reg(14, 0x3333);
    EXPECT_EQ(g_cpu.bank_lr[0], 0x3333u);
    EXPECT_EQ(g_cpu.R[14], 0x10Eu);
    // Nothing is swapped, so R13 is still 0x10D while bank 0 holds 0x1111; SYS must read the live
    // register.
    set_mode(ARM_MODE_SYS);
    EXPECT_EQ(runtime_read_user_reg(13), 0x10Du);
}

TEST_F(CpuStateTest, ShiftsByRegister) {
    struct Case {
        const char* what;
        u32 (*shift)(u32, u32, int);
        u32 value, amount, result;
        int carry;  // -1: unchanged
    };
    // The carry is the last bit shifted out. ROR 36 acts as ROR 4: 0x1F becomes 0xF0000001 and C
    // takes its bit 31, which is 1.
    const Case cases[] = {
        {"LSL 0 keeps C", arm_shift_lsl, 0x80000001, 0, 0x80000001, -1},
        {"LSL 1", arm_shift_lsl, 0x80000001, 1, 0x00000002, 1},
        {"LSL 32: C = bit 0", arm_shift_lsl, 0x00000001, 32, 0, 1},
        {"LSL 33", arm_shift_lsl, 0xFFFFFFFF, 33, 0, 0},
        {"LSR 32: C = bit 31", arm_shift_lsr, 0x80000000, 32, 0, 1},
        {"LSR 4", arm_shift_lsr, 0x0000001F, 4, 0x1, 1},
        {"LSR 40", arm_shift_lsr, 0xFFFFFFFF, 40, 0, 0},
        {"ASR 31", arm_shift_asr, 0x80000000, 31, 0xFFFFFFFF, 0},
        {"ASR 100 of a negative value", arm_shift_asr, 0x80000000, 100, 0xFFFFFFFF, 1},
        {"ASR 32 of a positive value", arm_shift_asr, 0x7FFFFFFF, 32, 0, 0},
        {"ROR 32 keeps the value, C = bit 31", arm_shift_ror, 0x80000001, 32, 0x80000001, 1},
        {"ROR 36 is ROR 4", arm_shift_ror, 0x0000001F, 36, 0xF0000001, 1},
        {"ROR 0 keeps C", arm_shift_ror, 0x1, 0, 0x1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both starting values are needed to tell a carry left unchanged from one that was written
        // with the same value by chance.
        for (u32 carry_before : {0u, ARM_PSR_C}) {
            g_cpu.cpsr = carry_before;
            EXPECT_EQ(c.shift(c.value, c.amount, 1), c.result);
            const u32 expect = c.carry < 0 ? carry_before : (c.carry ? ARM_PSR_C : 0u);
            EXPECT_EQ(g_cpu.cpsr & ARM_PSR_C, expect);
            g_cpu.cpsr = carry_before;
            c.shift(c.value, c.amount, 0);
            EXPECT_EQ(g_cpu.cpsr & ARM_PSR_C, carry_before) << "set_carry 0 never writes C";
        }
    }
}

TEST_F(CpuStateTest, ArithmeticFlags) {
    struct Case {
        const char* what;
        u32 nzcv;
        void (*run)();
        u32 before = 0;  // flags set before the operation
    };
    // For subtraction C means no borrow: 5 - 5 sets it, 1 - 2 clears it. The helpers get the
    // operands and the finished result, and sbc takes off one more when the carry passed in is 0.
    const Case cases[] = {
        {"5 - 5: Z and C", ARM_PSR_Z | ARM_PSR_C, [] { arm_set_nzcv_sub(5, 5, 0); }},
        {"0x7FFFFFFF + 1: N and V", ARM_PSR_N | ARM_PSR_V, [] { arm_set_nzcv_add(0x7FFFFFFF, 1, 0x80000000); }},
        {"0xFFFFFFFF + 1: Z and C", ARM_PSR_Z | ARM_PSR_C, [] { arm_set_nzcv_add(0xFFFFFFFF, 1, 0); }},
        {"adc with carry overflows", ARM_PSR_Z | ARM_PSR_C, [] { arm_set_nzcv_adc(0xFFFFFFFF, 0, 1, 0); }},
        {"1 - 2 borrows", ARM_PSR_N, [] { arm_set_nzcv_sub(1, 2, 0xFFFFFFFF); }},
        {"0x80000000 - 1: V", ARM_PSR_C | ARM_PSR_V, [] { arm_set_nzcv_sub(0x80000000, 1, 0x7FFFFFFF); }},
        {"sbc 0 - 0 without carry borrows", ARM_PSR_N, [] { arm_set_nzcv_sbc(0, 0, 0, 0xFFFFFFFF); }},
        {"sbc 0 - 0 with carry", ARM_PSR_Z | ARM_PSR_C, [] { arm_set_nzcv_sbc(0, 0, 1, 0); }},
        {"logic keeps V", ARM_PSR_V | ARM_PSR_C, [] { arm_set_nzc_logic(1, 1); }, ARM_PSR_V},
        {"nz keeps C and V", ARM_PSR_Z | ARM_PSR_C | ARM_PSR_V, [] { arm_set_nz(0); }, ARM_PSR_C | ARM_PSR_V},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_cpu.cpsr = c.before | ARM_MODE_SYS;
        c.run();
        EXPECT_EQ(g_cpu.cpsr & 0xF0000000u, c.nzcv);
        EXPECT_EQ(g_cpu.cpsr & ARM_PSR_MODE, ARM_MODE_SYS);
    }
}

TEST_F(CpuStateTest, ConditionCodes) {
    const u32 N = ARM_PSR_N, Z = ARM_PSR_Z, C = ARM_PSR_C, V = ARM_PSR_V;
    struct Case {
        u32 cond;
        u32 flags;
        int passes;
    };
    // Most conditions appear with flags that pass and flags that fail. Condition 0xC needs Z clear
    // and N equal to V, 0xE passes with no flags, and 0xF fails even with all four.
    const Case cases[] = {
        {0x0, Z, 1},     {0x1, Z, 0},     {0x2, C, 1},     {0x3, C, 0},     {0x4, N, 1},     {0x5, N, 0},
        {0x6, V, 1},     {0x7, V, 0},     {0x8, C, 1},     {0x8, C | Z, 0}, {0x9, Z, 1},     {0x9, C, 0},
        {0xA, N | V, 1}, {0xA, N, 0},     {0xB, N, 1},     {0xC, N | V, 1}, {0xC, Z, 0},     {0xD, Z, 1},
        {0xD, V, 1},     {0xE, 0, 1},     {0xF, 0, 0},     {0xF, N | Z | C | V, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cond " << c.cond << " flags " << std::hex << c.flags);
        g_cpu.cpsr = c.flags;
        EXPECT_EQ(arm_cond_passes(c.cond), c.passes);
    }
}

}  // namespace
