// The public picture programs: after 120 frames the latched frame has the digest published
// beside them (SHA-1 of the 240 x 160 RGB888 frame).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "headless_run.h"
#include "support/test_files.h"

namespace {

struct Picture {
    const char* rom;  // under gba-tests/
    bool through_bios;
    const char* sha1;
    const char* start;
};

const Picture kPictures[] = {
    // The program never sets BG2PA/BG2PD: it relies on the BIOS leaving them at 1.0, which the
    // direct start's boot skip does too (at 0 every pixel would sample (0, 0): a black screen).
    {"ppu/hello.gba", false, "0094374ad19b8fca95e1d37e77dc6007c479bed1", "direct start"},
    {"ppu/hello.gba", true, "0094374ad19b8fca95e1d37e77dc6007c479bed1", "through the open BIOS"},
    {"ppu/shades.gba", false, "b1f2e461398b16135790a64badc6f6569006fa04", "direct start"},
    {"ppu/shades.gba", true, "b1f2e461398b16135790a64badc6f6569006fa04", "through the open BIOS"},
    {"ppu/stripes.gba", false, "60ffac790f2373caa6966b39878cd78f523065f8", "direct start"},
    {"ppu/stripes.gba", true, "60ffac790f2373caa6966b39878cd78f523065f8", "through the open BIOS"},
};

TEST(PublicPicturePrograms, LatchedFrameHasThePublishedDigest) {
    SKIP_WITHOUT_TESTROMS();
    const std::string bios = (testfiles::testroms_dir() / "open-bios" / "bios.bin").string();
    std::vector<std::future<headless::Result>> runs;
    for (const Picture& p : kPictures) {
        std::string args = "--rom '" + (testfiles::testroms_dir() / "gba-tests" / p.rom).string() + "' --frames 120";
        if (p.through_bios) args += " --bios '" + bios + "'";
        runs.push_back(std::async(std::launch::async, [args] { return headless::run(args); }));
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(std::string(kPictures[k].rom) + ", " + kPictures[k].start);
        const headless::Result r = runs[k].get();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.frame_sha1, kPictures[k].sha1);
    }
}

}  // namespace
