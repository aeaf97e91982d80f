// A direct start takes interrupts and runs the BIOS waits as the BIOS does: the same program
// sees the same handler calls from a direct start as through the open BIOS, and only the
// cycles the BIOS's own code takes differ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headless_run.h"
#include "support/test_files.h"

namespace {

constexpr const char* kBound = "timeout 120";

headless::Result run_program(const std::string& program, int frames, bool open_bios, const std::string& extra) {
    std::string args = "--rom '" + testfiles::program_image(program).string() + "' --frames " +
                       std::to_string(frames) + " " + extra;
    if (open_bios)
        args += " --bios '" + (testfiles::testroms_dir() / "open-bios" / "bios.bin").string() + "' --skip-bios-intro";
    return headless::run(args, kBound);
}

// Words of irq_wait: done, handler calls, the handler's R0, VBlank waits, handler calls in an
// IntrWait(0, timer 0) that finds its flag already set, BIOS flags at the end, then the cycles
// of one interrupt (from the unmasking MSR to the next instruction) and of an IntrWait on a
// timer due after 2,000 cycles, and the handler calls in that wait. The open BIOS halts
// before its first test even with R0 = 0, so that IntrWait takes the next VBlank's interrupt
// and leaves its flag set; the console's BIOS, and a direct start, return at once.
struct StartCase {
    const char* what;
    bool open_bios;
    std::vector<u32> words;
};

const StartCase kStarts[] = {
    {"direct start", false, {0x454E4F44, 5, 0x04000000, 3, 0, 8, 92, 2095, 1}},
    {"open BIOS, started as it leaves the cartridge", true, {0x454E4F44, 6, 0x04000000, 3, 1, 9, 92, 2133, 1}},
};

TEST(DirectStart, InterruptsAndWaitsMatchTheOpenBios) {
    SKIP_WITHOUT_TESTROMS();
    for (const StartCase& c : kStarts) {
        SCOPED_TRACE(c.what);
        const headless::Result r = run_program("irq_wait", 10, c.open_bios, "--print-mem 0x02000000:9");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(r.memory.count(0x02000000), 1u) << r.out;
        EXPECT_EQ(r.memory.at(0x02000000), c.words);
    }
}

// The VBlank counter and the nesting program, written for a BIOS, run from a direct start and
// count as they do through the open BIOS.
TEST(DirectStart, BiosProgramsCountAsThroughTheOpenBios) {
    SKIP_WITHOUT_TESTROMS();
    for (const char* program : {"vblank", "irq_nest"}) {
        SCOPED_TRACE(program);
        const headless::Result direct = run_program(program, 30, false, "--print-mem 0x02000000:4");
        const headless::Result bios = run_program(program, 30, true, "--print-mem 0x02000000:4");
        ASSERT_EQ(direct.exit_code, 0) << direct.err;
        ASSERT_EQ(bios.exit_code, 0) << bios.err;
        EXPECT_EQ(direct.memory.at(0x02000000), bios.memory.at(0x02000000));
        EXPECT_EQ(direct.memory.at(0x02000000)[0], 0x454E4F44u);
        EXPECT_GT(direct.memory.at(0x02000000)[1], 0u);
    }
}

}  // namespace
