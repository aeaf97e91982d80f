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
