// tests/runtime/generated_form_test.cpp: hand-written functions in the generated-code form run
// through the runtime as generated code does: yield tests, ticks, bus accesses, calls through
// the call-return stack, the resume protocol and chains of tail transfers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/guest_fixture.h"

namespace {

using fixture::entered_names;
using fixture::g_entered;

class RuntimeGeneratedForm : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        runtime_select_native_program(&fixture::kProgram);
        console = std::make_unique<Console>();
        g_cpu.cpsr = ARM_MODE_USR | ARM_PSR_T;
        g_cpu.R[1] = 0x03000010;
        g_cpu.R[2] = fixture::kFormTarget | 1;
        bus_write_u32(0x03000010, 41);
    }
    void TearDown() override {
        console.reset();
        RuntimeTest::TearDown();
    }
    std::unique_ptr<Console> console;
};

TEST_F(RuntimeGeneratedForm, RunsLoadStoreCallAndExchangeJump) {
    const u64 start = g_runtime_cycles;
    runtime_dispatch(fixture::kForm);
    EXPECT_EQ(entered_names(), (std::vector<std::string>{"form_0400", "form_callee", "form_target"}));
    EXPECT_EQ(bus_read_u32(0x03000010), 42u);
    EXPECT_EQ(g_cpu.R[0], 142u) << "the callee ran on the stored value and came back";
    EXPECT_EQ(g_cpu.R[15], fixture::kFormTarget);
    EXPECT_EQ(g_cpu.R[14], 0x0800040Bu);
    EXPECT_EQ(runtime_call_stack_depth(), 0u);
    EXPECT_EQ(g_runtime_cycles - start, 3u + 1 + 2 + 4 + 1 + 3 + 3);
}

TEST_F(RuntimeGeneratedForm, MidFunctionEntryResumesAtItsLabel) {
    g_cpu.R[0] = 7;
    runtime_dispatch(0x08000406);
    ASSERT_FALSE(g_entered.empty());
    EXPECT_EQ(g_entered[0].resume_pc, 0x08000406u);
    EXPECT_EQ(g_runtime_resume_pc, 0u) << "the function took the label";
    EXPECT_EQ(bus_read_u32(0x03000010), 41u) << "the instructions before the label did not run";
    EXPECT_EQ(g_cpu.R[0], 107u);
}

TEST_F(RuntimeGeneratedForm, YieldUnwindsAndTheHostLoopResumesAtR15) {
    // A break point makes the guest frames return at that instruction...
    g_runtime_break_pc = 0x08000404;
    runtime_dispatch(fixture::kForm);
    EXPECT_EQ(entered_names(), std::vector<std::string>{"form_0400"});
    EXPECT_EQ(g_cpu.R[15], 0x08000404u);
    EXPECT_EQ(bus_read_u32(0x03000010), 41u) << "the store has not run";
    // ...and dispatching R[15] again continues there, through the mid-function entry.
    g_runtime_break_pc = 0;
    runtime_dispatch(g_cpu.R[15]);
    EXPECT_EQ(bus_read_u32(0x03000010), 42u);
    EXPECT_EQ(entered_names(), (std::vector<std::string>{"form_0400", "form_0400", "form_callee", "form_target"}));
    EXPECT_EQ(g_entered[1].resume_pc, 0x08000404u);
}

TEST_F(RuntimeGeneratedForm, GuestReturnToTheNativeCallerEndsTheFunction) {
    // The caller of form_0400 called it from 0x08000F00; its bx r2 is that return.
    g_cpu.R[2] = 0x08000F05;
    runtime_call_push_return(0x08000F04);
    runtime_dispatch(fixture::kForm);
    EXPECT_EQ(entered_names(), (std::vector<std::string>{"form_0400", "form_callee"}));
    EXPECT_EQ(g_cpu.R[15], 0x08000F04u);
    EXPECT_EQ(runtime_call_stack_depth(), 0u);
}

// Two functions ending in `return runtime_dispatch(other)`: a million transfers must not grow
// the host stack, or a long guest jump chain would overflow it.
TEST(RuntimeDispatchChain, TailTransfersRunOnABoundedStack) {
    reset_runtime();
    runtime_select_native_program(&fixture::kProgram);
    fixture::g_chain_left = 1'000'000;
    fixture::g_chain_low = 0;
    fixture::g_chain_high = 0;
    runtime_dispatch(fixture::kPing);
    EXPECT_EQ(fixture::g_chain_left, 0u);
    EXPECT_LT(fixture::g_chain_high - fixture::g_chain_low, 4096u)
        << "frames of the chain spread over " << (fixture::g_chain_high - fixture::g_chain_low) << " bytes";
    reset_runtime();
}

}  // namespace
