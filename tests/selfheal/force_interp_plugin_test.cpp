// A plug-in under forced interpretation: between plug-in entries the interpreter keeps the
// registers to itself, so the run must hand the plug-in the whole, current register file.
#include <gtest/gtest.h>

#include <vector>

#include "bridge_fixture.h"
#include "selfheal/force_interp.h"

namespace {

using namespace bridge_fixture;

constexpr u32 kAddR1_1 = 0xE2811001;  // add r1, r1, #1
constexpr u32 kFunction = kRom + 0x100;

std::vector<u32> seen_r1;
std::vector<u32> seen_lr;

// Stands in for the function: notes the caller's counter and returns to it.
int replaces_function(u32, int, ArmCpuState* cpu) {
    seen_r1.push_back(cpu->R[1]);
    seen_lr.push_back(cpu->R[14]);
    cpu->R[15] = cpu->R[14];
    return 1;
}

TEST(ForceInterpPlugin, RunHandsThePluginTheCurrentRegisters) {
    vantle::plugins_reset_for_tests();
    ASSERT_EQ(gba_mod_register_function_entry_plugin("test.forced", kFunction, 0, replaces_function), 1);
    ASSERT_EQ(gba_mod_set_function_hook_enabled("test.forced", 1), 1);
    {
        Console console;
        // loop: add r1, r1, #1; bl function; b loop. The function's own body would count r0.
        console.put(kRom, kAddR1_1);
        console.put(kRom + 4, branch(kRom + 4, kFunction, true));
        console.put(kRom + 8, branch(kRom + 8, kRom));
        console.put(kFunction, kAddR0_1);
        console.put(kFunction + 4, kBxLr);
        console.start_at(kRom, 0);
        g_cpu.cpsr = 0x9F;  // system mode, interrupts masked
        g_force_interp = 1;
        seen_r1.clear();
        seen_lr.clear();
        vantle::force_interp_run(console.ppu->frame_counter);
        g_force_interp = 0;

        ASSERT_GT(seen_r1.size(), 1000u) << "a frame holds many loop rounds";
        for (size_t k = 0; k < seen_r1.size(); ++k) {
            ASSERT_EQ(seen_r1[k], k + 1) << "call " << k;
            ASSERT_EQ(seen_lr[k], kRom + 8) << "call " << k;
        }
        EXPECT_EQ(g_cpu.R[0], 0u) << "the plug-in replaced every call";
        EXPECT_GE(g_cpu.R[1], seen_r1.size());
    }
    vantle::plugins_reset_for_tests();
}

}  // namespace
