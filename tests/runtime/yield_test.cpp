// tests/runtime/yield_test.cpp: the yield test, presenting in place and the host hooks
// (src/runtime/yield.cpp, src/runtime/hooks.cpp).
#include <gtest/gtest.h>

#include <alloca.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/guest_fixture.h"

namespace {

using gba::GbaIo;
using gba::GbaPpu;

// A VBlank has started that was not presented yet.
void new_vblank() { ++g_runtime_vblank_starts; }

// Tests the guest's yield check: when it presents a frame in place and lets the guest go on, and
// when it returns 1 so that the guest unwinds to the host. A frame is pending once the VBlank
// counter has moved past the last one presented, so the tests raise that counter, set the CPU
// mode, nesting depth or a limit, and call the check. The fixture's present hook counts its calls,
// runs an optional action and can ask to quit. Later tests cover the settings and the host
// service, and the last ones run a guest loop under a small host loop.
class RuntimeYield : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        console = std::make_unique<Console>();
        g_cpu.cpsr = ARM_MODE_USR;
        g_cpu.R[15] = 0x08000100;
        runtime_set_frame_present_hook([this] {
            // The count rises before the action runs, so an action sees the number of the present
            // it belongs to, and a present whose action throws is still counted.
            ++presents;
            if (on_present) on_present();
            return quit_after != 0 && presents >= quit_after;
        });
    }
    void TearDown() override {
        // The console is built after the base setup and goes before the base teardown, the reverse
        // order.
        console.reset();
        RuntimeTest::TearDown();
    }

    std::unique_ptr<Console> console;
    int presents = 0;
    // 0 lets the hook run for ever; otherwise it asks to quit from this present on.
    int quit_after = 0;
    std::function<void()> on_present;
};

// The result and the number of presents are those of the first yield check, made in the row's own
// state.
struct PresentCase {
    const char* what;
    u32 mode;
    u32 irq_depth;
    bool halted;
    int result;
    int presents;
};

// The two halted rows differ only in mode. In USR the pending frame is presented and the check
// returns 0; in SVC nothing can be presented, so it returns 1 and the host gets control.
constexpr PresentCase kPresents[] = {
    {"USR after a VBlank: presented in place", ARM_MODE_USR, 0, false, 0, 1},
    {"SYS likewise", ARM_MODE_SYS, 0, false, 0, 1},
    {"inside a handler: later", ARM_MODE_SYS, 1, false, 0, 0},
    {"SVC (inside a software interrupt): later", ARM_MODE_SVC, 0, false, 0, 0},
    {"IRQ mode: later", ARM_MODE_IRQ, 0, false, 0, 0},
    {"halted but just presented: go on", ARM_MODE_USR, 0, true, 0, 1},
    {"halted, nothing to present: unwind", ARM_MODE_SVC, 0, true, 1, 0},
};

TEST_F(RuntimeYield, PresentsOnlyInUserOrSystemModeOutsideHandlers) {
    for (const PresentCase& c : kPresents) {
        SCOPED_TRACE(c.what);
        presents = 0;
        // Each row ends with its frame presented, so exactly one is pending here.
        new_vblank();
        g_cpu.cpsr = c.mode;
        g_irq_nest_depth = c.irq_depth;
        console->io.halted = c.halted;
        EXPECT_EQ(runtime_should_yield(), c.result);
        EXPECT_EQ(presents, c.presents);
        // Once back in USR outside every handler, the pending frame is presented once.
        g_irq_nest_depth = 0;
        g_cpu.cpsr = ARM_MODE_USR;
        console->io.halted = false;
        // The first call presents a frame the row had put off; the second must find nothing.
        // Either way the total is 1, also for rows that had presented already.
        runtime_should_yield();
        runtime_should_yield();
        EXPECT_EQ(presents, 1);
    }
}

TEST_F(RuntimeYield, QuitSticksUntilANewPresentHookIsInstalled) {
    quit_after = 1;
    new_vblank();
    EXPECT_EQ(runtime_should_yield(), 1);
    EXPECT_TRUE(vantle::frame_present_quit_requested());
    EXPECT_EQ(runtime_should_yield(), 1) << "no VBlank pending, still quitting";
    // Installing a hook clears the old request to quit. No VBlank is pending, so the new hook is
    // not what makes the check return 0.
    runtime_set_frame_present_hook([] { return false; });
    EXPECT_EQ(runtime_should_yield(), 0);
}

TEST_F(RuntimeYield, UnwindRequestsCountOnlyInsideTheHook) {
    runtime_request_present_unwind();  // outside: nothing
    new_vblank();
    EXPECT_EQ(runtime_should_yield(), 0);
    // A request made during a present turns that check's result into 1, although the frame itself
    // has been shown.
    on_present = [] { runtime_request_present_unwind(); };
    new_vblank();
    EXPECT_EQ(runtime_should_yield(), 1);
    on_present = {};
    new_vblank();
    EXPECT_EQ(runtime_should_yield(), 0) << "the request was used up";
}

TEST_F(RuntimeYield, ThrowingPresentHookLeavesNoInHookState) {
    on_present = [] {
        runtime_request_present_unwind();
        throw std::runtime_error("state load failed");
    };
    new_vblank();
    EXPECT_THROW(runtime_should_yield(), std::runtime_error);
    EXPECT_FALSE(vantle::in_frame_present_hook());
    // The exception already unwound the guest. Neither the request made inside the hook nor
    // one made now, outside it, may unwind the next frame as well.
    on_present = {};
    runtime_request_present_unwind();
    new_vblank();
    EXPECT_EQ(runtime_should_yield(), 0);
    // One is the present that threw, the other the one that followed it.
    EXPECT_EQ(presents, 2);
}

TEST_F(RuntimeYield, DeepGuestCallChainsUnwindInsteadOfPresenting) {
    vantle::yield_settings().call_depth_limit = 3;
    // Two recorded returns stay below the limit of 3, so the frame is presented and the guest goes
    // on. The third one below reaches the limit, and that is enough to unwind.
    for (u32 i = 0; i < 2; ++i) runtime_call_push_return(0x08000200 + 4 * i);
    new_vblank();
    EXPECT_EQ(runtime_should_yield(), 0);
    runtime_call_push_return(0x08000300);
    testing::internal::CaptureStderr();
    new_vblank();
    EXPECT_EQ(runtime_should_yield(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("present-in-place call-depth unwind depth=3 limit=3"),
              std::string::npos);
    EXPECT_EQ(presents, 2) << "the frame is presented before the unwind";
}

// It must not be inlined: the block has to lie in a frame of its own below the caller's. The
// volatile writes to both ends keep the allocation from being dropped. The size must be at least
// 1, or the last write falls outside it.
[[gnu::noinline]] int yield_deeper_than(size_t bytes) {
    volatile char* used = static_cast<volatile char*>(alloca(bytes));
    used[0] = 1;
    used[bytes - 1] = 1;
    return runtime_should_yield();
}

TEST_F(RuntimeYield, HostStackBeyondTheBudgetUnwinds) {
    vantle::yield_settings().stack_budget_bytes = 64 * 1024;
    // Stack use is measured from this point, so the mark is set in the test's own frame before
    // going deeper. 1 KiB stays within the budget of 64 KiB, 96 KiB does not.
    runtime_mark_present_stack_base();
    new_vblank();
    EXPECT_EQ(yield_deeper_than(1024), 0);
    testing::internal::CaptureStderr();
    new_vblank();
    EXPECT_EQ(yield_deeper_than(96 * 1024), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("present-in-place host-stack unwind"), std::string::npos);
}

// No VBlank is pending in this test, so a result of 1 comes from the one condition that is set.
// Each condition is cleared before the next is tried, or it would hide the result.
TEST_F(RuntimeYield, BreakPointForceHookAndHalt) {
    g_runtime_break_pc = 0x08000100;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_should_yield(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no fingerprint path: no file, no message";
    g_runtime_break_pc = 0;

    g_runtime_force_interp_hook = [](u32 pc, bool) { return pc == 0x08000100 ? 1 : 0; };
    EXPECT_EQ(runtime_should_yield(), 1);
    // The hook would still ask for this pc; the flag of a running forced step has to win over it.
    g_runtime_force_interp_step_active = 1;
    EXPECT_EQ(runtime_should_yield(), 0) << "a forced step asking skips the hook";
    g_runtime_force_interp_step_active = 0;
    g_runtime_force_interp_hook = nullptr;

    console->io.halted = true;
    EXPECT_EQ(runtime_should_yield(), 1);
}

TEST_F(RuntimeYield, BiosOpenBusFollowsTheBiosPc) {
    console->bus->bios_open_bus = 0xDEADBEEF;
    runtime_should_yield();
    EXPECT_EQ(console->bus->bios_open_bus, 0xDEADBEEFu) << "outside the BIOS nothing changes";
    // With the pc inside the BIOS, the check replaces the marker value by the word prefetched at
    // that pc.
    g_cpu.R[15] = 0x00000180;
    runtime_should_yield();
    EXPECT_EQ(console->bus->bios_open_bus, console->bus->prefetch_word(0x180, false));
}

// An empty name sets no variable at all. The stack size is in KiB here, while the settings hold
// bytes.
struct SettingsCase {
    const char* what;
    const char* name;
    const char* value;
    bool vblank;
    u32 depth;
    u64 stack_kb;
};

// Depth accepts 1 and refuses 1024; stack size accepts both 64 and 65536 and refuses 32. A refused
// value is not clamped but replaced by the default, and 12abc gives 512, not 12. The prefix is
// honoured, so 0x40 is 64.
constexpr SettingsCase kSettings[] = {
    {"defaults", "", nullptr, true, 512, 1024},
    {"yield off only for exactly 0", "VANTLE_YIELD_ON_VBLANK", "0", false, 512, 1024},
    {"00 is not 0", "VANTLE_YIELD_ON_VBLANK", "00", true, 512, 1024},
    {"depth 1024 is out of range", "VANTLE_PRESENT_IN_PLACE_CALL_DEPTH", "1024", true, 512, 1024},
    {"depth 1", "VANTLE_PRESENT_IN_PLACE_CALL_DEPTH", "1", true, 1, 1024},
    {"depth with a base prefix", "VANTLE_PRESENT_IN_PLACE_CALL_DEPTH", "0x40", true, 64, 1024},
    {"malformed depth", "VANTLE_PRESENT_IN_PLACE_CALL_DEPTH", "12abc", true, 512, 1024},
    {"stack 32 KiB is out of range", "VANTLE_PRESENT_IN_PLACE_STACK_KB", "32", true, 512, 1024},
    {"stack 64 KiB", "VANTLE_PRESENT_IN_PLACE_STACK_KB", "64", true, 512, 64},
    {"stack 65536 KiB", "VANTLE_PRESENT_IN_PLACE_STACK_KB", "65536", true, 512, 65536},
    {"negative stack", "VANTLE_PRESENT_IN_PLACE_STACK_KB", "-100", true, 512, 1024},
};

// The lookup receives only a variable's name, so the current case reaches it through this pointer.
const SettingsCase* g_setting = nullptr;
// Every variable but the case's own reads as unset, so a case changes one setting and the others
// must keep their defaults.
const char* lookup(const char* name) {
    return g_setting != nullptr && std::string(name) == g_setting->name ? g_setting->value : nullptr;
}

TEST(RuntimeYieldSettings, BadValuesTakeTheDefaults) {
    for (const SettingsCase& c : kSettings) {
        SCOPED_TRACE(c.what);
        g_setting = &c;
        const vantle::YieldSettings s = vantle::read_yield_settings(&lookup);
        EXPECT_EQ(s.yield_on_vblank, c.vblank);
        EXPECT_EQ(s.call_depth_limit, c.depth);
        EXPECT_EQ(s.stack_budget_bytes, c.stack_kb * 1024);
    }
    g_setting = nullptr;
}

TEST_F(RuntimeYield, HostServiceRunsAtMostEvery8msOfTicks) {
    int services = 0;
    runtime_set_host_service_hook([&] { ++services; });
    for (u32 i = 0; i < 16384; ++i) runtime_tick(1);
    EXPECT_EQ(services, 0) << "the first crossing only takes the time";
    // Ten milliseconds are more than the interval of eight, so from here only the instruction
    // count holds the service back.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This stops one instruction short of the next multiple, 2 * 16384 = 32768; the single tick
    // after it gets there.
    for (u32 i = 0; i < 16383; ++i) runtime_tick(1);
    EXPECT_EQ(services, 0) << "checked only at multiples of 16,384 instructions";
    runtime_tick(1);
    EXPECT_EQ(services, 1);
    runtime_tick(0);
    EXPECT_EQ(vantle::runtime_state().hooks.service_tick_divider, 2u * 16384) << "a tick of 0 cycles counts no instruction";
}

TEST_F(RuntimeYield, ServiceWindowIsClosedInSessionsAndShadowMode) {
    // The window starts open. Each condition is then tried alone, which is why the shadow flag is
    // cleared before session execution is switched on.
    EXPECT_TRUE(vantle::native_service_window_allowed());
    g_runtime_shadow_tick = 1;
    EXPECT_FALSE(vantle::native_service_window_allowed());
    g_runtime_shadow_tick = 0;
    vantle::runtime_session_execution(true);
    EXPECT_FALSE(vantle::native_service_window_allowed());
}

// ---- the main road: a guest loop presented frame after frame in place ----

class RuntimeYieldMainRoad : public RuntimeYield {
protected:
    void SetUp() override {
        RuntimeYield::SetUp();
        // The base setup leaves R15 at an address chosen for the single checks, so the program is
        // selected and the pc moved to its loop before the host loop runs.
        runtime_select_native_program(&fixture::kProgram);
        runtime_mark_present_stack_base();
        g_cpu.cpsr = ARM_MODE_USR;
        g_cpu.R[15] = fixture::kSpin;
    }
    // The session host's step loop: dispatch R[15] until the present hook asks to quit;
    // while halted, tick the devices to their next event.
    void run_host_loop() {
        // The bound on rounds ends a test whose quit request fails to come, instead of leaving it
        // hanging.
        for (int rounds = 0; rounds < 100000 && !vantle::frame_present_quit_requested(); ++rounds) {
            if (console->io.halted) {
                // Time only moves by ticks, so a halted CPU has to be carried to the next device
                // event, or no interrupt could wake it.
                runtime_tick(vantle::runtime_cycles_until_device_event());
            } else {
                // This returns when the guest unwinds. R15 then holds the address to go on from,
                // so the next round needs no other state.
                runtime_dispatch(g_cpu.R[15]);
            }
        }
    }
};

TEST_F(RuntimeYieldMainRoad, FramesArePresentedWithoutLeavingTheGuest) {
    quit_after = 3;
    std::vector<u64> vblanks_at_present;
    on_present = [&] { vblanks_at_present.push_back(g_runtime_vblank_starts); };
    run_host_loop();
    EXPECT_EQ(presents, 3);
    EXPECT_EQ(vblanks_at_present, (std::vector<u64>{1, 2, 3}));
    // One entry for three frames shows that the presents happened inside the running loop.
    EXPECT_EQ(fixture::g_spin_entries, 1u) << "the guest never returned between frames";
    const u64 third_vblank = 160 * GbaPpu::kCyclesPerLine + 2 * u64{GbaPpu::kCyclesPerFrame};
    EXPECT_GE(g_runtime_cycles, third_vblank);
    // The loop takes four cycles a turn and checks for a yield in each, so the VBlank is noticed
    // in less than 4 cycles.
    EXPECT_LT(g_runtime_cycles, third_vblank + 4);
    // R0 counts additions, one in the first cycle of each turn, so the quotient is rounded up: 1
    // for cycles 1 to 4, 2 from cycle 5 on.
    EXPECT_EQ(g_cpu.R[0], (g_runtime_cycles + 3) / 4);
}

TEST_F(RuntimeYieldMainRoad, AnUnwindReturnsToTheHostLoopWhichResumesAtR15) {
    quit_after = 3;
    on_present = [&] {
        // The second present unwinds the guest and the host loop dispatches it again at R15. That
        // makes two entries; the third present ends the run.
        if (presents == 2) runtime_request_present_unwind();  // e.g. a state was loaded
    };
    run_host_loop();
    EXPECT_EQ(presents, 3);
    EXPECT_EQ(fixture::g_spin_entries, 2u);
    EXPECT_EQ(g_cpu.R[0], (g_runtime_cycles + 3) / 4) << "no iteration lost or repeated";
}

TEST_F(RuntimeYieldMainRoad, AHaltedCpuWaitsForTheVBlankInterrupt) {
    // The guest halts with the VBlank interrupt enabled; the BIOS vector takes it, and the
    // host loop keeps presenting frames by VBlank starts.
    quit_after = 2;
    // Three registers have to agree before the interrupt is taken: the VBlank enable bit in
    // DISPSTAT at 0x004, the same source in IE at 0x200, and the master enable at 0x208.
    console->write16(0x004, 0x0008);
    console->write16(0x200, GbaIo::kIrqVBlank);
    console->write16(0x208, 1);
    int wakes = 0;
    g_bios_irq_vector = [&] {
        ++wakes;
        EXPECT_EQ(g_runtime_irq_from_halt, 1u);
        // Writing ones to IF at 0x202 clears the pending requests; otherwise the return would take
        // the same interrupt again.
        console->io.write16(0x202, 0xFFFF);
        runtime_exception_return(g_cpu.R[14] - 4);
    };
    // Each present halts the CPU again, so the second frame also has to be reached by an
    // interrupt: two frames, two wakes.
    on_present = [&] { console->io.halted = true; };
    console->io.halted = true;
    run_host_loop();
    EXPECT_EQ(presents, 2);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(g_runtime_vblank_starts, 2u);
}

}  // namespace
