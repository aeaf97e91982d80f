// The runner always ends: random code behind a valid header runs its frames or stops with one
// fatal line, nested interrupts are bounded, and a run stops at exactly the frames asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "headless_run.h"
#include "support/test_files.h"

namespace {

// Far above what any of these runs needs under the sanitizers; a run that hits it hangs.
constexpr const char* kBound = "timeout 120";
constexpr int kTimedOut = 124;

// Lines the runner wrote; the shell's own note of the abort ("Aborted ...") is not one.
std::size_t lines_in(const std::string& text) {
    std::size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Aborted", 0) != 0) ++lines;
    return lines;
}

// A 4 KiB image of random words behind a header the runner accepts: the entry branches to
// 0x080000C0, where the random code starts.
std::filesystem::path random_cartridge(u32 seed) {
    std::mt19937 random(seed);
    std::vector<u8> image(4096);
    for (u8& byte : image) byte = static_cast<u8>(random());
    const u8 entry[4] = {0x2E, 0x00, 0x00, 0xEA};  // b 0x080000C0
    std::copy(entry, entry + 4, image.begin());
    image[0xB2] = 0x96;
    image[0xB3] = 0x00;
    const auto path = std::filesystem::temp_directory_path() / ("vantle_random_" + std::to_string(seed) + ".gba");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    return path;
}

TEST(RunnerBounds, RandomCodeEndsOnItsFramesOrOneFatalLine) {
    constexpr int kFrames = 20;
    std::vector<std::filesystem::path> images;
    for (u32 seed = 1; seed <= 12; ++seed) images.push_back(random_cartridge(seed));
    std::vector<std::future<headless::Result>> runs;
    for (const auto& image : images) {
        const std::string args = "--rom '" + image.string() + "' --frames " + std::to_string(kFrames);
        runs.push_back(std::async(std::launch::async, [args] { return headless::run(args, kBound); }));
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(images[k].filename().string());
        const headless::Result r = runs[k].get();
        ASSERT_NE(r.exit_code, kTimedOut) << "the run did not end";
        if (r.exit_code == 0) {
            EXPECT_EQ(r.out.rfind("frames=" + std::to_string(kFrames) + " ", 0), 0u) << r.out;
        } else {
            EXPECT_TRUE(r.out.empty()) << r.out;
            EXPECT_EQ(lines_in(r.err), 1u) << r.err;
        }
        std::filesystem::remove(images[k]);
    }
}

// A direct start has no BIOS image: code that jumps into the BIOS region has nothing to run.
TEST(RunnerBounds, BiosEntryWithoutABiosImageIsOneFatalLine) {
    std::vector<u8> image(4096, 0);
    const u8 entry[4] = {0x2E, 0x00, 0x00, 0xEA};    // b 0x080000C0
    const u8 to_bios[4] = {0x01, 0xFC, 0xA0, 0xE3};  // mov pc, #0x100
    std::copy(entry, entry + 4, image.begin());
    std::copy(to_bios, to_bios + 4, image.begin() + 0xC0);
    image[0xB2] = 0x96;
    const auto path = std::filesystem::temp_directory_path() / "vantle_jump_to_bios.gba";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    const headless::Result r = headless::run("--rom '" + path.string() + "' --frames 60", kBound);
    std::filesystem::remove(path);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.exit_code, kTimedOut);
    EXPECT_NE(r.err.find("no BIOS image is loaded"), std::string::npos) << r.err;
    EXPECT_EQ(lines_in(r.err), 1u) << r.err;
}

headless::Result run_with_bios(const std::string& program, int frames, const std::string& extra = "") {
    const std::string bios = (testfiles::testroms_dir() / "open-bios" / "bios.bin").string();
    return headless::run("--rom '" + testfiles::program_image(program).string() + "' --bios '" + bios +
                             "' --frames " + std::to_string(frames) + " " + extra,
                         kBound);
}

TEST(RunnerBounds, ThreeNestedInterruptLevelsCountRight) {
    SKIP_WITHOUT_TESTROMS();
    // The open BIOS hands over after about 60 frames.
    const headless::Result r = run_with_bios("irq_nest", 90, "--print-mem 0x02000000:4");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.memory.count(0x02000000), 1u) << r.out;
    EXPECT_EQ(r.memory.at(0x02000000), (std::vector<u32>{0x454E4F44, 3, 3, 0})) << "done, entries, deepest, now";
}

TEST(RunnerBounds, RunawayNestingStopsWithOneFatalLine) {
    SKIP_WITHOUT_TESTROMS();
    const headless::Result r = run_with_bios("irq_nest_runaway", 90);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.exit_code, kTimedOut);
    EXPECT_NE(r.err.find("interrupts nested more than 32 levels deep"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" pending at depth 33 (IE=0x"), std::string::npos) << r.err;
    EXPECT_EQ(lines_in(r.err), 1u) << r.err;
}

// Interrupt handlers, halts inside a frame and a DMA stall that never ends do not carry a run
// past its last frame.
TEST(RunnerBounds, StopsAtExactlyTheFramesAskedFor) {
    SKIP_WITHOUT_TESTROMS();
    // The open BIOS hands over after about 60 frames: the stall starts after that.
    const struct {
        const char* program;
        int frames;
    } runs[] = {{"vblank", 60}, {"irq_nest", 60}, {"dma_stall", 75}, {"dma_stall", 90}};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.program) + " " + std::to_string(run.frames));
        const headless::Result r = run_with_bios(run.program, run.frames);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("frames=" + std::to_string(run.frames) + " cycles=" +
                                  std::to_string(static_cast<unsigned long long>(run.frames) * 280'896) + " ",
                              0),
                  0u)
            << r.out;
    }
}

}  // namespace
