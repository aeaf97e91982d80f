// form_protocol, the inline yield test alone: below 0x4000 it always asks the runtime, which
// latches the BIOS open-bus value there; above, it asks only at the break address or while the
// runtime's attention word is up.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/guest_fixture.h"
// Last: its names replace the runtime calls below with the inline paths.
#include "runtime/generated_code.h"

namespace {

class FormProtocolInlineYield : public RuntimeTest {};

TEST_F(FormProtocolInlineYield, AsksTheRuntimeInTheBiosAtTheBreakAddressAndOnAttention) {
    Console console;
    g_cpu.cpsr = ARM_MODE_SYS | ARM_PSR_T;
    g_cpu.R[15] = 0x08000000;
    ASSERT_EQ(runtime_should_yield(), 0);  // takes the full path once: nothing is pending now
    EXPECT_EQ(g_runtime_yield_attention, 0u);

    console.bus->bios_open_bus = 0;
    g_cpu.R[15] = 0x00000100;
    EXPECT_EQ(runtime_should_yield(), 0);
    EXPECT_EQ(console.bus->bios_open_bus, console.bus->prefetch_word(0x100, true)) << "latched below 0x4000";

    g_cpu.R[15] = 0x08000010;
    g_runtime_break_pc = 0x08000010;
    EXPECT_EQ(runtime_should_yield(), 1) << "the break address";
    g_runtime_break_pc = 0;
    EXPECT_EQ(runtime_should_yield(), 0);

    console.io.halted = true;
    runtime_resync_horizon();  // the host changed the console: the word goes up
    EXPECT_EQ(runtime_should_yield(), 1) << "halted";
    console.io.halted = false;
    runtime_resync_horizon();
    EXPECT_EQ(runtime_should_yield(), 0);
}

}  // namespace
