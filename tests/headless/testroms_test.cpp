// The public test programs with a pass criterion, each in every start it supports: from the
// cartridge directly (emulated BIOS calls, no BIOS image), through the open BIOS's boot, and
// with the open BIOS loaded but its boot skipped. Each ends on its verdict: the test register
// holds 0 (the number of the check that failed otherwise) and the frame is the README's
// picture. The runner configures the save memory that the header's save-library tag names.
//
// gba-tests/bios/bios.gba has no place here: it checks the values the retail BIOS leaves in
// the protected BIOS region, which neither a direct start nor the open BIOS produces.
#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <string>
#include <vector>

#include "headless_run.h"
#include "support/test_files.h"

namespace {

constexpr const char* kPassScreen = "b69d12e74e2c97591d7dd982f03d8ab0410e9eb6";
// The open BIOS hands over to the cartridge after about 60 frames; the flash programs finish
// about 75 frames after the cartridge starts, the others within a few, then spin.
constexpr int kFrames = 180;
// Runs are child processes; this many at a time.
constexpr std::size_t kParallelRuns = 6;

struct Program {
    const char* rom;            // under gba-tests/
    const char* test_register;  // null: the picture is the whole criterion
    const char* picture;
};

const Program kPrograms[] = {
    {"arm/arm.gba", "r12", kPassScreen},
    {"thumb/thumb.gba", "r7", kPassScreen},
    {"memory/memory.gba", "r12", kPassScreen},
    {"nes/nes.gba", "r12", kPassScreen},
    {"save/none.gba", "r12", kPassScreen},
    {"save/sram.gba", "r12", kPassScreen},
    {"save/flash64.gba", "r12", kPassScreen},
    {"save/flash128.gba", "r12", kPassScreen},
    {"ppu/hello.gba", nullptr, "0094374ad19b8fca95e1d37e77dc6007c479bed1"},
    {"ppu/shades.gba", nullptr, "b1f2e461398b16135790a64badc6f6569006fa04"},
    {"ppu/stripes.gba", nullptr, "60ffac790f2373caa6966b39878cd78f523065f8"},
};

struct Start {
    const char* name;
    bool bios;
    const char* extra;
};

const Start kStarts[] = {
    {"direct start", false, ""},
    {"through the open BIOS", true, ""},
    {"open BIOS, boot skipped", true, " --skip-bios-intro"},
};

std::vector<headless::Result> run_all(const std::vector<std::string>& args) {
    std::vector<headless::Result> results;
    for (std::size_t first = 0; first < args.size(); first += kParallelRuns) {
        std::vector<std::future<headless::Result>> batch;
        for (std::size_t k = first; k < args.size() && k < first + kParallelRuns; ++k) {
            batch.push_back(std::async(std::launch::async, [a = args[k]] { return headless::run(a); }));
        }
        for (auto& run : batch) results.push_back(run.get());
    }
    return results;
}

TEST(PublicTestPrograms, PassInEveryStart) {
    SKIP_WITHOUT_TESTROMS();
    const std::string bios = (testfiles::testroms_dir() / "open-bios" / "bios.bin").string();
    std::vector<std::string> args;
    for (const Program& p : kPrograms) {
        const std::string rom = (testfiles::testroms_dir() / "gba-tests" / p.rom).string();
        for (const Start& s : kStarts) {
            std::string a = "--rom '" + rom + "' --frames " + std::to_string(kFrames) + " --print-regs";
            if (s.bios) a += " --bios '" + bios + "'" + s.extra;
            args.push_back(a);
        }
    }
    const std::vector<headless::Result> results = run_all(args);
    constexpr std::size_t kStartCount = sizeof kStarts / sizeof kStarts[0];
    for (std::size_t k = 0; k < results.size(); ++k) {
        const Program& p = kPrograms[k / kStartCount];
        SCOPED_TRACE(std::string(p.rom) + ", " + kStarts[k % kStartCount].name);
        const headless::Result& r = results[k];
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (p.test_register != nullptr) {
            EXPECT_EQ(r.reg(p.test_register), 0u) << "the number of the check that failed";
        }
        EXPECT_EQ(r.frame_sha1, p.picture);
    }
}

}  // namespace
