// tests/runtime/trace_switches_test.cpp: the trace switches that stop the process, and the
// hang watchdog's files (src/runtime/trace.cpp, src/runtime/hang_dump.cpp). The switches are
// read once per process, so each case is its own ctest entry with its environment (see
// tests/runtime/CMakeLists.txt); run without it, every test here skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/guest_fixture.h"

namespace {

using vantle::kTraceBranch;
using vantle::kTraceMemRead;
using vantle::kTraceMemWrite;

// Checks that each abort switch stops the process at its own event and not at a neighbouring one,
// and that the hang watchdog writes its files. An abort case pairs events that must pass with one
// that must kill; the environment names the case, the test runs the harmless events first and the
// fatal one inside a death test. The watchdog test instead turns a hand-written guest loop until
// the watchdog fires or a minute has passed, then reads the files it finds in the working
// directory.
struct AbortCase {
    const char* name;            // VANTLE_TEST_ABORT_CASE of its ctest entry
    std::function<void()> safe;  // events that must not stop the process
    std::function<void()> fatal; // the event that stops it
    const char* message;
};

// Only the event is reported; no guest memory is written. The closing 4 is what the messages print
// as width=4.
void store(u32 pc, u32 addr, u32 value) { runtime_trace_event(kTraceMemWrite, pc, addr, value, 4); }
void branch(u32 pc, u32 target) { runtime_trace_event(kTraceBranch, pc, target, 0, 0); }

// The harmless and fatal events differ by as little as possible, to pin the limit: a write at
// 0x4000 passes and one at 0x3FFF stops, a read at 0x0DFFFFFF passes and one at 0x0E000000 stops.
// The messages are regular expressions, hence the escaped parentheses.
const AbortCase kAbortCases[] = {
    {"bios_write", [] { store(0x08000010, 0x4000, 1); }, [] { store(0x08000010, 0x3FFF, 1); },
     "generated BIOS-region write pc=0x08000010 addr=0x00003FFF value=0x00000001 width=4"},
    {"write_addr", [] { store(0x08000020, 0x03001004, 7); }, [] { store(0x08000020, 0x03001000, 7); },
     "mem-write-addr abort pc=0x08000020 addr=0x03001000 value=0x00000007 width=4 \\(vblanks=0\\)"},
    {"write_addr_filtered",
     [] {
         // These steps leave the count at 2, so the fatal store meets both filters, and its
         // message prints vblanks=2.
         g_runtime_vblank_starts = 1;
         store(0x08000030, 0x03001000, 0x55);  // before the minimum frame
         g_runtime_vblank_starts = 2;
         store(0x08000030, 0x03001000, 0x54);  // another value
     },
     [] { store(0x08000030, 0x03001000, 0x55); },
     "mem-write-addr abort pc=0x08000030 addr=0x03001000 value=0x00000055 width=4 \\(vblanks=2\\)"},
    {"read_high", [] { runtime_trace_event(kTraceMemRead, 0x08000040, 0x0DFFFFFF, 0, 2); },
     [] { runtime_trace_event(kTraceMemRead, 0x08000040, 0x0E000000, 0xAB, 2); },
     "high mem-read abort pc=0x08000040 addr=0x0E000000 value=0x000000AB width=2"},
    {"after_branches",
     [] {
         // Two branches pass; the third, from 0x08000054, is the one that stops.
         branch(0x08000050, 0x08000060);
         branch(0x08000050, 0x08000060);
     },
     [] { branch(0x08000054, 0x08000070); }, "branch abort at pc=0x08000054 target=0x08000070"},
    {"branch_pc", [] { branch(0x08000064, 0x08000080); }, [] { branch(0x08000060, 0x08000080); },
     "branch-pc abort at pc=0x08000060 target=0x08000080"},
};

class RuntimeTraceAbort : public RuntimeTest {};

TEST_F(RuntimeTraceAbort, SwitchStopsAtItsEventOnly) {
    // In this style the child process runs the test again from its start, so the harmless events
    // also happen in the child and leave their counts there before the fatal one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* selected = std::getenv("VANTLE_TEST_ABORT_CASE");
    if (selected == nullptr) GTEST_SKIP() << "run by its own ctest entry";
    // This case needs a console and an interrupt already in progress, so it stands outside the
    // table. Starting at depth 1, one more entry reaches depth 2.
    if (std::strcmp(selected, "irq_depth") == 0) {
        Console console;
        g_irq_nest_depth = 1;
        EXPECT_DEATH(runtime_irq(0x08000100), "runtime_irq: nesting depth 2 reached \\(entries=1\\) ret=0x08000100");
        return;
    }
    for (const AbortCase& c : kAbortCases) {
        if (std::strcmp(c.name, selected) != 0) continue;
        ASSERT_EQ(g_runtime_trace_enabled, 1) << "an abort switch turns the event ring on";
        // This runs outside the death test, so a switch that fires too early takes down the test
        // process itself.
        c.safe();
        EXPECT_DEATH(c.fatal(), c.message);
        return;
    }
    // A ctest entry whose name matches no case fails here, so a misspelt name cannot pass
    // unnoticed.
    FAIL() << "unknown case " << selected;
}

// ARM 0x08000700: add r0, r0, #1 / 0x08000704: b 0x08000700, in the generated form with its
// instruction fingerprints and branch events; it leaves when the yield test asks or when
// `done` says so.
void traced_spin(const std::function<bool()>& done) {
    for (;;) {
        // R15 is set before the fingerprint and the yield test because both work from the current
        // pc. One turn costs 1 + 3 = 4 cycles.
        g_cpu.R[15] = 0x08000700;
        if (g_runtime_insn_trace) runtime_insn_fp();
        if (runtime_should_yield()) return;
        g_cpu.R[0] += 1;
        runtime_tick(1);
        g_cpu.R[15] = 0x08000704;
        if (g_runtime_insn_trace) runtime_insn_fp();
        if (runtime_should_yield()) return;
        if (g_runtime_trace_enabled) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000704, 0x08000700, 0, 0);
        runtime_tick(3);
        if (done()) return;
    }
}

TEST_F(RuntimeTraceAbort, HangWatchdogWritesItsFiles) {
    if (std::getenv("VANTLE_HANG_WATCHDOG") == nullptr) GTEST_SKIP() << "run by its own ctest entry";
    const char* files[] = {"hang_dump.log", "hang_fp_tail.csv", "hang_trace.csv"};
    // Old files are removed first, so finding them later proves that this run wrote them.
    for (const char* f : files) std::filesystem::remove(f);
    // The settings are taken from the environment before the loop starts, and the check after it
    // ends the test at once if the watchdog is off, instead of spinning for a minute.
    vantle::yield_settings() = vantle::environment_yield_settings();
    ASSERT_TRUE(vantle::yield_settings().hang_watchdog);
    Console console;
    // This has to be a reference: the spin waits for the flag to change in the live state.
    const vantle::HangWatchdog& watchdog = vantle::runtime_state().present.watchdog;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop can also leave for a yield, so the same condition is tested both inside it and
    // around it.
    const auto done = [&] { return watchdog.fired || std::chrono::steady_clock::now() > give_up; };
    ::testing::internal::CaptureStderr();
    while (!done()) traced_spin(done);
    const std::string text = ::testing::internal::GetCapturedStderr();
    // The wait may have ended by running out of time, so the flag decides before any file is read.
    ASSERT_TRUE(watchdog.fired);
    EXPECT_NE(text.find("[hang-watchdog] guest has not HALTed for several seconds"), std::string::npos) << text;
    for (const char* f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    std::ifstream log("hang_dump.log");
    std::string first;
    std::getline(log, first);
    EXPECT_EQ(first, "reason=guest has not HALTed for several seconds — likely a busy-spin freeze");
    std::string m4a;
    // If no line starts with m4a= the string stays empty and the prefix check below fails.
    for (std::string line; std::getline(log, line);)
        if (line.rfind("m4a=", 0) == 0) m4a = line;
    EXPECT_EQ(m4a.rfind("m4a={\"ok\":", 0), 0u) << "the sound driver's live dump: " << m4a;
    std::ifstream tail("hang_fp_tail.csv");
    std::string header, row;
    std::getline(tail, header);
    ASSERT_TRUE(std::getline(tail, row)) << "the fingerprint tail holds the spin";
    // The last digit is left off because the first row may hold either instruction of the loop,
    // 0x08000700 or 0x08000704.
    EXPECT_NE(row.find(",0x0800070"), std::string::npos) << row;
    std::ifstream trace("hang_trace.csv");
    std::getline(trace, header);
    ASSERT_TRUE(std::getline(trace, row)) << "the trace holds the spin's branches";
    EXPECT_NE(row.find(",5,0x08000704,0x08000700,"), std::string::npos) << row;
}

}  // namespace
