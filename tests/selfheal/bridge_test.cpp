#include <gtest/gtest.h>

#include "gba/bios.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "bridge_fixture.h"
#include "runtime/hooks.h"

namespace {

using namespace bridge_fixture;

struct StackCase {
    const char* what;
    std::vector<u32> stack;  // pushed return addresses, bottom first
    u32 lr;
    std::vector<std::pair<u32, u32>> code;  // address, ARM word
    u32 expect_pc;
    u32 expect_depth;
    u32 expect_r0;
};

// With a BIOS image, an undefined instruction takes its exception as the console does: UND
// mode, LR the next instruction, the vector at 0x04; here the BIOS returns at once.
TEST(SelfHealBridge, UndefinedInstructionTakesItsExceptionWithABiosImage) {
    for (const bool forced : {true, false}) {
        SCOPED_TRACE(forced ? "forced step" : "bridge");
        Console console;
        gba::GbaBios bios;
        bios.image[4] = 0x0E, bios.image[5] = 0xF0, bios.image[6] = 0xB0, bios.image[7] = 0xE1;  // movs pc, lr
        bios.loaded = true;
        console.bus->bios = &bios;
        console.put(kRom, kUndefined);
        console.put(kRom + 4, kMovPcLr);
        console.start_at(kRom, 0x08001000);
        g_cpu.cpsr = ARM_MODE_SYS;
        if (forced) {
            runtime_force_interp_step();
            EXPECT_EQ(g_cpu.R[15], 0x04u);
            EXPECT_EQ(g_cpu.cpsr, ARM_MODE_UND | ARM_PSR_I);
            EXPECT_EQ(g_cpu.R[14], kRom + 4);
            EXPECT_EQ(g_cpu.bank_spsr[5], ARM_MODE_SYS);
            continue;
        }
        EXPECT_EQ(runtime_bridge_interpret(kRom, 0, 0, 0), 1);
        EXPECT_EQ(g_cpu.R[15], 0x08001000u);
        EXPECT_EQ(g_cpu.cpsr, ARM_MODE_SYS);
        EXPECT_EQ(g_cpu.bank_lr[5], kRom + 4);
        EXPECT_EQ(g_cpu.bank_spsr[5], ARM_MODE_SYS);
    }
}

TEST(SelfHealBridge, StopsWhereGeneratedCodeCanGoOn) {
    const u32 a = 0x08001000, b = 0x08002000, c = 0x08003000;
    const StackCase cases[] = {
        {"depth 0 returns to LR and leaves the stack alone", {}, a,
         {{kRom, kMovR0_1}, {kRom + 4, kAddR0_1}, {kRom + 8, kBxLr}}, a, 0, 2},
        {"depth 0 stops early at a native entry", {}, a,
         {{kRom, kMovR0_1}, {kRom + 4, branch(kRom + 4, kNativeEntry)}}, kNativeEntry, 0, 1},
        {"depth 1 returns to the top entry and pops it", {a}, a,
         {{kRom, kMovR0_1}, {kRom + 4, kBxLr}}, a, 0, 1},
        {"depth 3 branching past its frame to entry 1 keeps one entry", {a, b, c}, c,
         {{kRom, kMovR0_1}, {kRom + 4, kMovPcR1}}, b, 1, 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Console console;
        for (const auto& [address, word] : t.code) console.put(address, word);
        for (u32 entry : t.stack) runtime_call_push_return(entry);
        console.start_at(kRom, t.lr);
        g_cpu.R[1] = b;
        EXPECT_EQ(runtime_bridge_interpret(kRom, 0, 0, 0), 1);
        EXPECT_EQ(g_cpu.R[15], t.expect_pc);
        EXPECT_EQ(runtime_call_stack_depth(), t.expect_depth);
        EXPECT_EQ(g_cpu.R[0], t.expect_r0);
    }
}

TEST(SelfHealBridge, VerboseFrameEscapeNamesTheOuterFrame) {
    const u32 a = 0x08001000, b = 0x08002000, c = 0x08003000;
    Console console;
    console.put(kRom, kMovPcR1);
    for (u32 entry : {a, b, c}) runtime_call_push_return(entry);
    console.start_at(kRom, c);
    g_cpu.R[1] = b;
    ::setenv("VANTLE_SELFHEAL_VERBOSE", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_bridge_interpret(kRom, 0, 0, 0), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("VANTLE_SELFHEAL_VERBOSE");
    EXPECT_NE(err.find("returned past its frame from pc=0x08000000 to 0x08002000 (outer frame 1 of 3, "
                       "stop_pc=0x08003000)"),
              std::string::npos)
        << err;
}

TEST(SelfHealBridge, CalleeReturningByPlainBranchIsNotAFrameEscape) {
    // Bridged code calls a helper; the helper returns with mov pc, lr to an address that an
    // outer frame also holds. The shadow stack knows it is the helper's return, so the run
    // goes on to its own stop (entry 2).
    const u32 helper = 0x08000400;
    const u32 after_call = kRom + 4;
    const u32 stop = 0x08003000;
    Console console;
    console.put(kRom, branch(kRom, helper, true));
    console.put(after_call, kMovR0_1);
    console.put(after_call + 4, kMovPcR2);
    console.put(helper, kMovPcLr);
    runtime_call_push_return(0x08001000);
    runtime_call_push_return(after_call);
    runtime_call_push_return(stop);
    console.start_at(kRom, stop);
    g_cpu.R[2] = stop;
    EXPECT_EQ(runtime_bridge_interpret(kRom, 0, 0, 0), 1);
    EXPECT_EQ(g_cpu.R[15], stop);
    EXPECT_EQ(g_cpu.R[0], 1u) << "the code after the call ran";
    EXPECT_EQ(runtime_call_stack_depth(), 2u);
}

TEST(SelfHealBridge, CallerLimitRunsExactlyThatManyInstructions) {
    Console console;
    console.put(kRom, kAddR0_1);
    console.put(kRom + 4, branch(kRom + 4, kRom));
    console.start_at(kRom, 0x08001000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_bridge_interpret(kRom, 0, 0x08001000, 10), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_cpu.R[0], 5u) << "ten instructions: five adds and five branches";
    EXPECT_EQ(g_cpu.R[15], kRom + 4 * 0) << "the state is stored where the limit stopped it";
}

TEST(SelfHealBridge, SpinningCodeHandsBackOnceAFrameBegins) {
    // A guest loop that never reaches native code (a main loop, or a callee spinning on a flag)
    // returns to the host loop at the first instruction after a VBlank starts, where it stands,
    // and leaves the call-return stack to the native frames below; a caller's own limit keeps
    // the run going.
    struct Case {
        const char* what;
        std::vector<u32> stack;
        u32 stop_pc;
        u64 limit;
        int expect_result;
        bool present_in_place;  // a present hook that lets the guest go on
    };
    const Case cases[] = {
        {"top level", {}, 0, 0, 1, false},
        {"top level, frames presented in place", {}, 0, 0, 1, true},
        {"in a native call, frames presented in place", {0x08001000}, 0, 0, 1, true},
        {"a caller's limit", {}, 0x08001000, 400'000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Console console;
        console.put(kRom, kAddR0_1);
        console.put(kRom + 4, branch(kRom + 4, kRom));
        for (u32 entry : c.stack) runtime_call_push_return(entry);
        console.start_at(kRom, 0x08001000);
        int presents = 0;
        if (c.present_in_place) runtime_set_frame_present_hook([&presents] { return ++presents < 0; });
        const u64 vblanks = g_runtime_vblank_starts;
        EXPECT_EQ(runtime_bridge_interpret(kRom, 0, c.stop_pc, c.limit), c.expect_result);
        runtime_set_frame_present_hook({});
        EXPECT_EQ(presents, c.present_in_place ? 1 : 0);
        EXPECT_TRUE(g_cpu.R[15] == kRom || g_cpu.R[15] == kRom + 4) << std::hex << g_cpu.R[15];
        EXPECT_EQ(runtime_call_stack_depth(), c.stack.size());
        if (c.limit == 0) {
            EXPECT_EQ(g_runtime_vblank_starts, vblanks + 1) << "handed back at the first VBlank";
        } else {
            EXPECT_EQ(g_cpu.R[0], c.limit / 2) << "every instruction of the limit ran";
        }
    }
}

TEST(SelfHealBridge, HaltHandsBackToTheHostLoop) {
    // mov r1, #0x04000000; strb r1, [r1, #0x301] (HALTCNT); add r0, r0, #1
    Console console;
    console.put(kRom, 0xE3A01301);
    console.put(kRom + 4, 0xE5C11301);
    console.put(kRom + 8, kAddR0_1);
    console.start_at(kRom, 0x08001000);
    EXPECT_EQ(runtime_bridge_interpret(kRom, 0, 0, 0), 1);
    EXPECT_TRUE(console.bus->io.halted);
    EXPECT_EQ(g_cpu.R[15], kRom + 8) << "nothing runs while the CPU is halted";
    EXPECT_EQ(g_cpu.R[0], 0u);
}

TEST(SelfHealBridge, TimerReadsSeeTheCurrentCount) {
    // Timer 0 at prescaler 1 counts every cycle; two reads around a run of adds differ by the
    // cycles between them, as they do in a forced step, because devices catch up before an
    // I/O read.
    // mov r1, #0x04000000; add r1, r1, #0x100; ldrh r2, [r1]; add r0 x4; ldrh r3, [r1]; mov pc, lr
    const u32 code[] = {0xE3A01301, 0xE2811C01, 0xE1D120B0, kAddR0_1, kAddR0_1,
                        kAddR0_1,   kAddR0_1,   0xE1D130B0, kMovPcLr};
    u32 deltas[2] = {};
    for (int forced = 0; forced < 2; ++forced) {
        Console console;
        for (u32 k = 0; k < std::size(code); ++k) console.put(kRom + 4 * k, code[k]);
        bus_write_u16(0x04000102, 0x0080);  // timer 0 on, prescaler 1
        console.start_at(kRom, 0x08001000);
        if (forced == 0) {
            EXPECT_EQ(runtime_bridge_interpret(kRom, 0, 0, 0), 1);
        } else {
            while (g_cpu.R[15] != 0x08001000) runtime_force_interp_step();
        }
        deltas[forced] = (g_cpu.R[3] - g_cpu.R[2]) & 0xFFFF;
    }
    EXPECT_GT(deltas[0], 4u);
    EXPECT_EQ(deltas[0], deltas[1]);
}

int plugin_calls = 0;
int returns_to_lr(u32, int, ArmCpuState* cpu) {
    ++plugin_calls;
    cpu->R[15] = cpu->R[14];
    return 1;
}

TEST(SelfHealBridge, PluginAtDepthZeroLeavesTheStackAlone) {
    vantle::plugins_reset_for_tests();
    ASSERT_EQ(gba_mod_register_function_entry_plugin("test.bridge", kRom, 0, returns_to_lr), 1);
    gba_mod_set_function_hook_enabled("test.bridge", 1);
    struct Case {
        const char* what;
        std::vector<u32> stack;
        u32 expect_depth;
    };
    const Case cases[] = {
        {"depth 0: nothing to pop", {}, 0},
        {"depth 1 in a call: the bridged entry's frame ends", {0x08001000}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Console console;
        for (u32 entry : c.stack) runtime_call_push_return(entry);
        console.start_at(kRom, 0x08001000);
        plugin_calls = 0;
        EXPECT_EQ(runtime_bridge_interpret(kRom, 0, 0, 0), 1);
        EXPECT_EQ(plugin_calls, 1);
        EXPECT_EQ(g_cpu.R[15], 0x08001000u);
        EXPECT_EQ(runtime_call_stack_depth(), c.expect_depth);
    }
    vantle::plugins_reset_for_tests();
}

TEST(SelfHealBridge, MissRecordsAndBridges) {
    Console console;
    console.put(kRom + 0x100, kMovR0_1);
    console.put(kRom + 0x104, kBxLr);
    console.start_at(kRom + 0x100, 0x08001000);
    g_cpu.cpsr = ARM_MODE_SYS;  // T clear: a target with bit 0 set is still ARM
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_dispatch_miss(kRom + 0x101), 1);
    g_cpu.R[14] = 0x08001000;
    EXPECT_EQ(runtime_dispatch_miss(kRom + 0x100), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_cpu.R[15], 0x08001000u);
    EXPECT_EQ(vantle::self_heal_distinct_misses(), 1u);
    EXPECT_EQ(vantle::self_heal_interpreted_insns(), 4u);
    vantle::self_heal_reset();
    EXPECT_FALSE(vantle::self_heal_any_misses());
    EXPECT_EQ(vantle::self_heal_interpreted_insns(), 0u);
    // The notice is once per process: a reset (the next session) does not bring it back.
    ::unsetenv("VANTLE_SELFHEAL_VERBOSE");
    console.put(kRom + 0x300, kBxLr);
    console.start_at(kRom + 0x300, 0x08001000);
    testing::internal::CaptureStderr();
    runtime_dispatch_miss(kRom + 0x300);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("self_heal: NOT_STATIC"), std::string::npos);
}

// The switches are read in the child process a death test starts, so each case runs with
// its own environment and its own once-per-process notice.
int count_in_child(const char* verbose, const char* needle) {
    if (verbose != nullptr) ::setenv("VANTLE_SELFHEAL_VERBOSE", verbose, 1);
    Console console;
    for (u32 k = 0; k < 10; ++k) console.put(kRom + 0x200 + 8 * k, kBxLr);
    testing::internal::CaptureStderr();
    for (u32 k = 0; k < 10; ++k) {
        console.start_at(kRom + 0x200 + 8 * k, 0x08001000);
        runtime_dispatch_miss(kRom + 0x200 + 8 * k);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    int count = 0;
    for (std::size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++count;
    return count;
}

TEST(SelfHealBridgeDeathTest, VerbositySwitch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        const char* verbose;
        const char* needle;
        int count;
    };
    const Case cases[] = {
        {"unset: the notice once", nullptr, "self_heal: NOT_STATIC", 1},
        {"unset: the notice names the proposal", nullptr, "interpreter bridge active, recording a TOML proposal.", 1},
        {"1: each line says what to do with the proposal", "1",
         "recording for a TOML proposal (Stage-1 self-healing; NOT fully static). Add the proposal's reviewed "
         "addresses to kJumpTargets in game/code_points.h and rebuild.\n",
         10},
        {"unset: no per-address lines", nullptr, "SELF-HEAL dispatch miss", 0},
        {"1: a line per address", "1", "SELF-HEAL dispatch miss", 10},
        {"1: no notice", "1", "self_heal: NOT_STATIC", 0},
        {"0: the notice only", "0", "self_heal: NOT_STATIC", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(std::_Exit(count_in_child(c.verbose, c.needle)), testing::ExitedWithCode(c.count), "");
    }
}

TEST(SelfHealBridgeDeathTest, StrictStaticRefusesEveryInterpreterPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ::setenv("VANTLE_STRICT_STATIC", "1", 1);
            Console console;
            console.start_at(kRom, 0x08001000);
            runtime_dispatch_miss(kRom);
        },
        "runtime_arm: STRICT_STATIC dispatch miss for pc=0x08000000 \\(arm\\) .* Add reviewed static "
        "discovery/code-copy metadata and regenerate.");
    EXPECT_DEATH(
        {
            ::setenv("VANTLE_STRICT_STATIC", "1", 1);
            Console console;
            runtime_bridge_interpret(kRom, 0, 0, 0);
        },
        "runtime_arm: STRICT_STATIC bridge interpreter execution for pc=0x08000000 is forbidden");
    EXPECT_DEATH(
        {
            ::setenv("VANTLE_STRICT_STATIC", "1", 1);
            Console console;
            console.start_at(kRom, 0x08001000);
            runtime_force_interp_step();
        },
        "runtime_arm: STRICT_STATIC forced interpreter execution for pc=0x08000000 is forbidden");
}

TEST(SelfHealBridgeDeathTest, UndefinedInstructionStopsWithTheStateReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Console console;
            console.put(kRom, kUndefined);
            console.start_at(kRom, 0x08001000);
            runtime_bridge_interpret(kRom, 0, 0, 0);
        },
        "bridge state for 0x08000000: mode=top-level(.|\n)*SELF-HEAL bridge stopped at pc=0x08000000 \\(dispatch "
        "miss 0x08000000\\): the guest's ARM word 0x[0-9A-F]{8} is an Undefined instruction");
    EXPECT_DEATH(
        {
            Console console;
            console.put(kRom, kUndefined);
            console.start_at(kRom, 0x08001000);
            runtime_force_interp_step();
        },
        "FORCE-INTERP stopped at pc=0x08000000: the guest's ARM word 0x[0-9A-F]{8} is an Undefined instruction");
    EXPECT_DEATH(runtime_unimplemented_op(nullptr, 0x1234), "unimplemented op \\(null\\) at pc=0x00001234");
}

TEST(SelfHealBridgeDeathTest, NoConsoleCannotBridge) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vantle::self_heal_install();
    EXPECT_DEATH(runtime_bridge_interpret(0x08000000, 0, 0, 0),
                 "bridge interpret for pc=0x08000000 with no active bus");
}

}  // namespace

namespace {

using namespace bridge_fixture;

// Runs a miss at `pc` where the code is a plain return to LR.
void miss_returning(Console& console, u32 pc) {
    if ((pc >> 24) == 0x02) {
        const u32 word = kBxLr;
        std::memcpy(console.bus->ewram + (pc & 0x3FFFF), &word, 4);
    } else {
        console.put(pc, kBxLr);
    }
    console.start_at(pc, 0x08001000);
    runtime_dispatch_miss(pc);
}

TEST(SelfHealMiss, TraceSwitchNamesTheAddressesToTrace) {
    struct Case {
        const char* what;
        const char* value;
        int lines;  // "dispatch-miss trace" lines for first misses at 0x08000200 and 0x08000300
    };
    const Case cases[] = {
        {"1: every first miss", "1", 2},
        {"one address", "0x08000200", 1},
        {"an address never missed", "10", 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Console console;
        ::setenv("VANTLE_TRACE_ON_DISPATCH_MISS", c.value, 1);
        testing::internal::CaptureStderr();
        miss_returning(console, 0x08000200);
        miss_returning(console, 0x08000200);  // a repeat prints nothing
        miss_returning(console, 0x08000300);
        const std::string err = testing::internal::GetCapturedStderr();
        ::unsetenv("VANTLE_TRACE_ON_DISPATCH_MISS");
        int lines = 0;
        for (std::size_t at = err.find("runtime_trace: dispatch-miss trace for pc="); at != std::string::npos;
             at = err.find("runtime_trace: dispatch-miss trace for pc=", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.lines) << err;
    }
}

// The dump happens once per process, so the child reports the file's size as its exit code
// (in 4 KiB units, 64 for the whole of EWRAM; 0 when nothing was written).
int ewram_dump_kib(u32 first_miss, bool then_plain_ewram) {
    const std::string path = "/tmp/vantle_miss_ewram_" + std::to_string(::getpid()) + ".bin";
    ::setenv("VANTLE_MISS_EWRAM_DUMP", path.c_str(), 1);
    Console console;
    testing::internal::CaptureStderr();
    miss_returning(console, first_miss);
    if (then_plain_ewram) miss_returning(console, 0x02000100);
    testing::internal::GetCapturedStderr();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    std::remove(path.c_str());
    return static_cast<int>(size / 4096);
}

TEST(SelfHealMissDeathTest, EwramImageIsDumpedAtTheFirstEwramMiss) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(ewram_dump_kib(0x02000200, false)), testing::ExitedWithCode(64), "");
    // A miss in an EWRAM mirror writes nothing; the dump stays pending for a later EWRAM miss.
    EXPECT_EXIT(std::_Exit(ewram_dump_kib(0x02040200, false)), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(ewram_dump_kib(0x02040200, true)), testing::ExitedWithCode(64), "");
}

}  // namespace
