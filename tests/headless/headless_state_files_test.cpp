// Save states through the runner: a run that saves at frames 100 and 200, and a run that loads
// the first state and saves at 200 again, write the same bytes and end with the same registers
// and picture. A state of another cartridge is refused with its message and exit status 1.
#include <gtest/gtest.h>

#include <filesystem>

#include "headless_run.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

struct Case {
    const char* name;
    std::filesystem::path rom;
    bool through_bios;
};

std::string bios_path() { return (testfiles::testroms_dir() / "open-bios" / "bios.bin").string(); }

class RunnerStates : public ::testing::TestWithParam<int> {};

TEST_P(RunnerStates, LoadingTheFirstStateReachesTheSecondByteForByte) {
    const Case cases[] = {
        {"arm", testfiles::testroms_dir() / "gba-tests" / "arm" / "arm.gba", true},
        {"bench_cpu_sound", testfiles::program_image("bench_cpu_sound"), false},
        {"bios_call", testfiles::program_image("bios_call"), true},
        {"busy_state", testfiles::program_image("busy_state"), true},
    };
    const Case& c = cases[GetParam()];
    if (!std::filesystem::exists(c.rom)) GTEST_SKIP() << c.rom << " not found";
    if (c.through_bios && !std::filesystem::exists(bios_path())) GTEST_SKIP() << "open BIOS not found";
    testfiles::TempDir dir;
    const std::string base = "--rom " + c.rom.string() + (c.through_bios ? " --bios " + bios_path() : "") + " --print-regs";
    const auto a = (dir / "a.state").string(), b = (dir / "b.state").string(), s = (dir / "c.state").string();

    const headless::Result first = headless::run(base + " --frames 200 --save-state 100:" + a + " --save-state 200:" + b);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const headless::Result second = headless::run(base + " --load-state " + a + " --frames 100 --save-state 200:" + s);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(testfiles::read_file(b), testfiles::read_file(s));
    EXPECT_EQ(first.regs, second.regs);
    EXPECT_EQ(first.frame_sha1, second.frame_sha1);
    EXPECT_FALSE(std::filesystem::exists(a + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Programs, RunnerStates, ::testing::Range(0, 4));

// The round trip above is only worth something on busy_state if the program really keeps its
// interrupts, DMAs, SRAM and BIOS calls going: its counters must move between frames 100 and 200.
TEST(RunnerStates, BusyProgramKeepsEverySourceGoing) {
    const auto rom = testfiles::program_image("busy_state");
    if (!std::filesystem::exists(rom)) GTEST_SKIP() << rom << " not found";
    if (!std::filesystem::exists(bios_path())) GTEST_SKIP() << "open BIOS not found";
    enum { kDone, kTimerIrqs, kVblankIrqs, kFrames, kSramWrites, kDivQuotient, kSramReadback, kDivFailures };
    auto counters = [&](int frames) {
        const headless::Result r = headless::run("--rom " + rom.string() + " --bios " + bios_path() + " --frames " +
                                                 std::to_string(frames) + " --print-mem 0x02000000:8");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto it = r.memory.find(0x02000000u);
        return it == r.memory.end() ? std::vector<u32>(8, 0) : it->second;
    };
    const std::vector<u32> early = counters(100), late = counters(200);
    ASSERT_EQ(late.size(), 8u);
    EXPECT_EQ(late[kDone], 0x454E4F44u);
    EXPECT_GE(late[kFrames] - early[kFrames], 90u);
    EXPECT_EQ(late[kVblankIrqs], late[kFrames]);
    EXPECT_EQ(late[kSramWrites], late[kFrames]);
    // Timer 1 overflows every 16,384 cycles: a little over 17 times in a 280,896-cycle frame.
    EXPECT_GE(late[kTimerIrqs] - early[kTimerIrqs], 16u * (late[kFrames] - early[kFrames]));
    EXPECT_NE(late[kDivQuotient], early[kDivQuotient]);
    EXPECT_EQ(late[kDivFailures], 0u);
    EXPECT_NE(late[kSramReadback], 0u);  // SRAM answered: the tag configured it
}

TEST(RunnerStates, AnotherCartridgesStateIsRefused) {
    testfiles::TempDir dir;
    const auto state = (dir / "a.state").string();
    const std::string one = testfiles::program_image("bench_cpu_sound").string();
    const std::string other = testfiles::program_image("ppu_mode4").string();
    ASSERT_EQ(headless::run("--rom " + one + " --frames 2 --save-state 1:" + state).exit_code, 0);
    const headless::Result refused = headless::run("--rom " + other + " --load-state " + state + " --frames 1");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "vantle_headless: snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)\n");
    const headless::Result missing = headless::run("--rom " + one + " --load-state " + state + ".none --frames 1");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "vantle_headless: snapshot: cannot open for read: " + state + ".none\n");
    EXPECT_EQ(headless::run("--rom " + one + " --save-state nocolon").exit_code, 1);
}

}  // namespace
