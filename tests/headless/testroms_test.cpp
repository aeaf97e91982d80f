// The public CPU and memory test programs, run fully interpreted through the open BIOS: each
// ends on its verdict with the test register holding the number of the check it stopped at
// (0 when every check passed) and the "All tests passed" screen. Every check passes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "headless_run.h"
#include "support/test_files.h"

namespace {

constexpr const char* kPassScreen = "b69d12e74e2c97591d7dd982f03d8ab0410e9eb6";
// The open BIOS hands over to the cartridge after about 60 frames and every program shows its
// verdict a few frames later, then spins.
constexpr int kFrames = 120;

struct Program {
    const char* rom;  // under gba-tests/
    const char* test_register;
};

const Program kPrograms[] = {
    {"arm/arm.gba", "r12"},
    {"thumb/thumb.gba", "r7"},
    {"memory/memory.gba", "r12"},
    {"nes/nes.gba", "r12"},
};

// The save and BIOS programs, each from a direct start (emulated BIOS calls, no BIOS image)
// and through the open BIOS; the runner configures the save memory the header's save-library
// tag names. Both starts stop at the same check.
struct StartedProgram {
    const char* rom;
    u32 stops_at;
    const char* why;
};

const StartedProgram kSavePrograms[] = {
    {"save/none.gba", 1,
     "check 1 expects 0xFF from the save region of a cartridge without save memory; the bus reads such an "
     "unmapped save region as 0"},
    {"save/sram.gba", 6,
     "check 6 stores a halfword at an odd SRAM address and expects its high byte; a halfword store reaches "
     "the chip at the halfword-aligned address with the low byte of the value"},
    {"save/flash64.gba", 6, "check 6 as for SRAM: the same halfword store into flash"},
    {"save/flash128.gba", 6, "check 6 as for SRAM: the same halfword store into flash"},
    {"bios/bios.gba", 1,
     "check 1 expects the retail BIOS's last fetched word 0xE129F000 from the protected BIOS region; a direct "
     "start ran no BIOS code (the latch is 0) and the open BIOS's boot code ends elsewhere"},
};

TEST(PublicTestPrograms, SaveAndBiosProgramsFromBothStarts) {
    SKIP_WITHOUT_TESTROMS();
    const std::string bios = (testfiles::testroms_dir() / "open-bios" / "bios.bin").string();
    std::vector<std::future<headless::Result>> runs;
    for (const auto& p : kSavePrograms) {
        const std::string rom = (testfiles::testroms_dir() / "gba-tests" / p.rom).string();
        const std::string args = "--rom '" + rom + "' --frames " + std::to_string(kFrames) + " --print-regs";
        runs.push_back(std::async(std::launch::async, [args] { return headless::run(args); }));
        runs.push_back(std::async(std::launch::async, [args, bios] { return headless::run(args + " --bios '" + bios + "'"); }));
    }
    std::vector<headless::Result> results;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const StartedProgram& p = kSavePrograms[k / 2];
        SCOPED_TRACE(std::string(p.rom) + (k % 2 == 0 ? ", direct start" : ", through the open BIOS"));
        const headless::Result r = runs[k].get();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.reg("r12"), p.stops_at) << p.why;
        results.push_back(r);
    }
    // The verdict screen is drawn with the BIOS division call: emulated or run, the same picture.
    for (std::size_t k = 0; k + 1 < results.size(); k += 2) {
        SCOPED_TRACE(kSavePrograms[k / 2].rom);
        EXPECT_EQ(results[k].frame_sha1, results[k + 1].frame_sha1);
    }
}

TEST(PublicTestPrograms, EndOnTheirVerdict) {
    SKIP_WITHOUT_TESTROMS();
    const std::string bios = (testfiles::testroms_dir() / "open-bios" / "bios.bin").string();
    // Each run is a child process; they run side by side.
    std::vector<std::future<headless::Result>> runs;
    for (const auto& p : kPrograms) {
        const std::string rom = (testfiles::testroms_dir() / "gba-tests" / p.rom).string();
        const std::string args = "--rom '" + rom + "' --bios '" + bios + "' --frames " + std::to_string(kFrames) +
                                 " --print-regs";
        runs.push_back(std::async(std::launch::async, [args] { return headless::run(args); }));
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Program& p = kPrograms[k];
        SCOPED_TRACE(p.rom);
        const headless::Result r = runs[k].get();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.reg(p.test_register), 0u) << "the number of the check that failed";
        EXPECT_EQ(r.frame_sha1, kPassScreen);
    }
}

}  // namespace
