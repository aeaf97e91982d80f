// form_tailcall: a million direct tail calls and tail dispatches, alternating, finish on a
// thread with a 256 KiB stack: both transfers are jumps.
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>

#include "runtime/form_cases.h"
#include "runtime/guest_fixture.h"

extern "C" {
uint64_t g_form_chain_left = 0;
}

namespace {

constexpr DispatchEntry entry(u32 address, void (*fn)()) { return {address, 0, 0, {0, 0}, fn}; }

struct Chain {
    void (*start)();
    const DispatchEntry* table;
    u32 count;
};

void* run_chain(void* arg) {
    const Chain& chain = *static_cast<const Chain*>(arg);
    const RuntimeNativeProgram program = {chain.table, chain.count, nullptr, 0, nullptr, 0};
    runtime_select_native_program(&program);
    // Frames are presented in place on this thread's stack, as in normal play.
    runtime_mark_present_stack_base();
    g_cpu.R[15] = 0x08005000;
    chain.start();
    return nullptr;
}

class FormTailCall : public RuntimeTest {};

TEST_F(FormTailCall, AMillionTransfersFitASmallStack) {
    const DispatchEntry inline_table[] = {entry(0x08005000, &form_inline_afunc_08005000),
                                          entry(0x08005100, &form_inline_afunc_08005100)};
    const DispatchEntry plain_table[] = {entry(0x08005000, &form_plain_afunc_08005000),
                                         entry(0x08005100, &form_plain_afunc_08005100)};
    const Chain chains[] = {{&form_inline_afunc_08005000, inline_table, 2}, {&form_plain_afunc_08005000, plain_table, 2}};
    for (const Chain& chain : chains) {
        const auto console = std::make_unique<Console>();
        g_cpu.cpsr = ARM_MODE_USR;
        g_form_chain_left = 1'000'000;
        runtime_set_frame_present_hook([] { return false; });
        const u64 start = g_runtime_cycles;
        const u32 counted = g_runtime_service_count;
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, &run_chain, const_cast<Chain*>(&chain)), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(g_form_chain_left, 0u);
        const u32 branch = 3u + g_runtime_waits.S32[8] + g_runtime_waits.N32[8] + g_runtime_waits.S32[8];
        EXPECT_EQ(g_runtime_cycles - start, u64{999'999} * branch) << "every transfer but the last charged its branch";
        EXPECT_EQ(g_runtime_service_count - counted, 999'999u) << "each charged transfer counts for the host service";
        runtime_select_native_program(nullptr);
        runtime_set_frame_present_hook({});
    }
}

}  // namespace
