// tests/runtime/context_banks_test.cpp: a hookless console switch copies the banked registers
// back only when something wrote them since the restore; every writer must say so
// (src/runtime/contexts.cpp and the writers in cpu_state.cpp, exceptions.cpp, interp_state.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "armv4t/cpu_state.h"
#include "runtime/guest_fixture.h"
#include "runtime/interp_state.h"

namespace {

using vantle::RuntimeArmContext;

// A console in `mode` whose every banked word is distinct.
RuntimeArmContext console_in(u32 mode) {
    RuntimeArmContext c;
    for (u32 i = 0; i < 16; ++i) c.cpu.R[i] = 0x1000 + i;
    c.cpu.R[15] = 0x08000100;
    c.cpu.cpsr = mode;
    for (u32 i = 0; i < 6; ++i) {
        c.cpu.bank_sp[i] = 0x03007000 + 0x10 * i;
        c.cpu.bank_lr[i] = 0x08001000 + 0x10 * i;
        c.cpu.bank_spsr[i] = ARM_MODE_SYS | (i << 28);
    }
    for (u32 i = 0; i < 5; ++i) {
        c.cpu.usr_r8_r12[i] = 0x2000 + i;
        c.cpu.fiq_r8_r12[i] = 0x3000 + i;
    }
    return c;
}

bool same_cpu(const ArmCpuState& a, const ArmCpuState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class RuntimeContextBanks : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        vantle::runtime_session_execution(true);
        vantle::runtime_session_hookless_run(true);
    }
    void TearDown() override {
        vantle::runtime_session_hookless_run(false);
        vantle::runtime_session_execution(false);
        RuntimeTest::TearDown();
    }
};

struct BankWriteCase {
    const char* what;
    u32 mode;
    std::function<void()> write;
};

// Each case changes at least one banked word of g_cpu between a hookless restore and the
// capture of the same console; a writer that forgets its mark leaves the old word in the
// context (and a debug build stops at the capture's check).
const BankWriteCase kBankWrites[] = {
    {"MSR into IRQ mode", ARM_MODE_SYS, [] { ::runtime_msr_cpsr(ARM_MODE_IRQ, 1); }},
    {"MSR into FIQ mode (R8-R12 swap)", ARM_MODE_SYS, [] { ::runtime_msr_cpsr(ARM_MODE_FIQ, 1); }},
    {"MSR to SPSR", ARM_MODE_IRQ, [] { ::runtime_msr_spsr(0xF000001F, 0x9); }},
    {"user R13 from IRQ mode", ARM_MODE_IRQ, [] { ::runtime_write_user_reg(13, 0x03007C00); }},
    {"user R9 from FIQ mode", ARM_MODE_FIQ, [] { ::runtime_write_user_reg(9, 0x99); }},
    {"status back from SPSR", ARM_MODE_IRQ, [] { ::runtime_restore_cpsr_from_spsr(); }},
    {"interpreter's register file stored",
     ARM_MODE_SYS,
     [] {
         armv4t::CPUState s;
         vantle::load_arm_cpu_into_interp(g_cpu, s);
         s.SP[2] = 0x03007E00;
         s.SPSR[3] = ARM_MODE_USR;
         vantle::store_interp_into_arm_cpu(s, g_cpu);
     }},
};

TEST_F(RuntimeContextBanks, CaptureAfterAnyBankWriteHoldsTheWrittenWords) {
    for (const BankWriteCase& c : kBankWrites) {
        SCOPED_TRACE(c.what);
        RuntimeArmContext console = console_in(c.mode);
        const ArmCpuState before = console.cpu;
        vantle::runtime_restore_valid_arm_context(console);
        c.write();
        ASSERT_FALSE(same_cpu(g_cpu, before)) << "the case wrote nothing";
        vantle::runtime_capture_arm_context(console);
        EXPECT_TRUE(same_cpu(console.cpu, g_cpu));
    }
}

// With no banked write the capture still takes every unbanked change, and a capture into any
// other context than the one restored copies the whole register file.
TEST_F(RuntimeContextBanks, CaptureWithoutBankWritesTakesTheRestAndOnlyItsOwnBanks) {
    RuntimeArmContext console = console_in(ARM_MODE_SYS);
    vantle::runtime_restore_valid_arm_context(console);
    g_cpu.R[3] = 0x33;
    g_cpu.R[15] = 0x08000200;
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_Z;
    vantle::runtime_capture_arm_context(console);
    EXPECT_TRUE(same_cpu(console.cpu, g_cpu));

    RuntimeArmContext other = console_in(ARM_MODE_IRQ);
    for (u32& word : other.cpu.bank_sp) word = 0;
    vantle::runtime_restore_valid_arm_context(console);
    vantle::runtime_capture_arm_context(other);
    EXPECT_TRUE(same_cpu(other.cpu, g_cpu));

    // The mark is spent by a capture: a second capture of the same context after a write
    // made outside any console switch copies the banks too.
    vantle::runtime_restore_valid_arm_context(console);
    vantle::runtime_capture_arm_context(console);
    g_cpu.bank_lr[1] = 0x0800ABCD;
    vantle::runtime_capture_arm_context(console);
    EXPECT_EQ(console.cpu.bank_lr[1], 0x0800ABCDu);
}

}  // namespace
