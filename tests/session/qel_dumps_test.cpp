// The files a session leaves at exit: pictures checked with ImageMagick against the public
// programs' published digests, the IWRAM copy against the headless runner's memory, the state
// dump against the runner's loader, and the failure paths of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "headless/headless_run.h"
#include "gba/digest.h"
#include "qel_run.h"

namespace {

using qel::cartridge_args;
using qel::operator+;

std::filesystem::path ppu_rom(const std::string& name) {
    return testfiles::testroms_dir() / "gba-tests" / "ppu" / (name + ".gba");
}

using qel::have_imagemagick;

// SHA-1 of the picture's pixels as ImageMagick decodes them to RGB888.
std::string decoded_sha1(const std::filesystem::path& picture) {
    const std::vector<u8> bytes = qel::decoded_rgb(picture);
    // An empty decode becomes text that no 40-digit digest equals, so the comparison fails and
    // prints the reason instead of a digest of nothing.
    if (bytes.empty()) return "convert failed";
    return gba::sha1(bytes.data(), bytes.size()).hex();
}

// Both formats come from one run and are held to the same digest, so the PNG and the BMP must
// decode to identical pixels.
TEST(QelDumps, PicturesDecodeToThePublishedDigests) {
    SKIP_WITHOUT_TESTROMS();
    if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick is not installed";
    const struct {
        const char* rom;
        const char* sha1;
    } cases[] = {{"stripes", "60ffac790f2373caa6966b39878cd78f523065f8"},
                 {"shades", "b1f2e461398b16135790a64badc6f6569006fa04"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rom);
        qel::Sandbox box;
        const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--quiet", "--frames", "120", "--dump-png",
                                                               "f.png", "--dump-bmp", "f.bmp"} +
                                      cartridge_args(ppu_rom(c.rom)));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(decoded_sha1(box / "f.png"), c.sha1);
        EXPECT_EQ(decoded_sha1(box / "f.bmp"), c.sha1);
    }
}

TEST(QelDumps, IwramDumpEqualsTheRunnersMemory) {
    SKIP_WITHOUT_TESTROMS();
    const std::filesystem::path rom = ppu_rom("stripes");
    qel::Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--quiet", "--frames", "120"} +
                                      cartridge_args(rom),
                                  "VANTLE_IWRAM_DUMP=iwram.bin");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out_has("iwram_dump_saved path=\"iwram.bin\" bytes=32768\n")) << r.out;
    const std::vector<u8> dump = testfiles::read_file(box / "iwram.bin");
    ASSERT_EQ(dump.size(), 32768u);

    // --print-mem takes an address and a count of words: 4096 words are 0x4000 bytes, so the
    // second range starts where the first ends, at 0x03004000, and the two cover 8192 words, the
    // dump's 32768 bytes.
    const headless::Result runner =
        headless::run("--rom '" + rom.string() + "' --bios '" + qel::open_bios().string() +
                      "' --frames 120 --print-mem 0x03000000:4096 --print-mem 0x03004000:4096");
    ASSERT_EQ(runner.exit_code, 0) << runner.err;
    std::vector<u32> words = runner.memory.at(0x03000000);
    const std::vector<u32>& upper = runner.memory.at(0x03004000);
    // Joined in address order, so that words[i] belongs to the dump's bytes 4i to 4i + 3.
    words.insert(words.end(), upper.begin(), upper.end());
    ASSERT_EQ(words.size(), 8192u);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The dump holds each word lowest byte first: 78 56 34 12 makes 0x12345678. Each byte is
        // widened to u32 before its shift, since a u8 would be promoted to int and a shift by 24
        // could reach the sign bit.
        const u32 word = u32{dump[i * 4]} | (u32{dump[i * 4 + 1]} << 8) | (u32{dump[i * 4 + 2]} << 16) |
                         (u32{dump[i * 4 + 3]} << 24);
        ASSERT_EQ(word, words[i]) << "IWRAM word " << i;
    }
}

TEST(QelDumps, FailedDumps) {
    SKIP_WITHOUT_TESTROMS();
    // Shared by three runs, each in a fresh sandbox, so that a file left by one cannot upset the
    // existence checks of another.
    const std::vector<std::string> run = std::vector<std::string>{"--no-window", "--quiet", "--frames", "2"} +
                                         cartridge_args(ppu_rom("stripes"));
    {
        // A picture that cannot be written is reported; the session still succeeds.
        qel::Sandbox box;
        // Nothing creates the directory named missing, so the picture cannot be written. The IWRAM
        // copy asked for in the same run shows that this failure does not hold back the other
        // dump.
        const qel::Result r = box.run(run + std::vector<std::string>{"--dump-png", "missing/f.png"},
                                      "VANTLE_IWRAM_DUMP=iwram.bin");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.err_has("[vantle:runtime] failed to write missing/f.png\n")) << r.err;
        EXPECT_TRUE(std::filesystem::exists(box / "iwram.bin"));
    }
    {
        // A state that cannot be written fails the session and skips the dumps after it.
        qel::Sandbox box;
        // The picture and the IWRAM copy both have writable targets here, so their absence comes
        // from being skipped, not from failing themselves.
        const qel::Result r = box.run(run + std::vector<std::string>{"--dump-state", "missing/s.state", "--dump-png",
                                                                     "f.png"},
                                      "VANTLE_IWRAM_DUMP=iwram.bin");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err_has("Final diagnostic snapshot failed: ")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(box / "f.png"));
        EXPECT_FALSE(std::filesystem::exists(box / "iwram.bin"));
        EXPECT_FALSE(r.out_has("iwram_dump_saved"));
    }
    {
        qel::Sandbox box;
        const qel::Result r = box.run(run, "VANTLE_IWRAM_DUMP=missing/iwram.bin");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.err_has("[vantle:runtime] could not write IWRAM dump \"missing/iwram.bin\"\n")) << r.err;
    }
}

TEST(QelDumps, StateDumpLoadsInTheRunner) {
    SKIP_WITHOUT_TESTROMS();
    const std::filesystem::path rom = ppu_rom("stripes");
    qel::Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--quiet", "--frames", "30", "--dump-state",
                                                           "final.state"} +
                                  cartridge_args(rom));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The runner takes the state and goes on for one frame. Only its exit code is checked: this
    // covers the file being accepted, not the memory it restores.
    const headless::Result runner = headless::run("--rom '" + rom.string() + "' --bios '" + qel::open_bios().string() +
                                                  "' --frames 1 --load-state '" + (box / "final.state").string() + "'");
    EXPECT_EQ(runner.exit_code, 0) << runner.err;
}

}  // namespace

namespace {

// The windowed step loop dumps a numbered series and ends after its last file; the series'
// directory may be longer than any fixed name buffer.
TEST(QelDumps, FrameSeriesEndsTheRunAfterItsLastFrame) {
    SKIP_WITHOUT_TESTROMS();
    qel::Sandbox box;
    // Each turn adds 61 characters, a separator and 60 letters, so the path passes 600 while every
    // component added stays under the usual limit of 255 for a single name.
    std::filesystem::path directory = box.path();
    while (directory.string().size() <= 600) directory /= std::string(60, 'd');
    std::filesystem::create_directories(directory);
    // No --frames is given: the series has to end the run by itself. Starting at 100 with a count
    // of 3, it covers frames 100, 101 and 102.
    const qel::Result r =
        box.run(std::vector<std::string>{"--window", "--uncapped"} + cartridge_args(ppu_rom("stripes")),
                "VANTLE_PRESENT_IN_PLACE=0 VANTLE_FRAMEDUMP_START=100 VANTLE_FRAMEDUMP_COUNT=3 VANTLE_FRAMEDUMP_DIR=" +
                    qel::quoted(directory.string()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    // A directory is listed in no set order; the zero-padded numbers make order by name the order
    // of the frames.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f_000100.png", "f_000101.png", "f_000102.png"}));
    EXPECT_EQ(r.field("ppu_frames"), "102");
    if (have_imagemagick()) {
        // This is the digest expected of stripes after 120 frames too: its picture is still by
        // frame 102.
        EXPECT_EQ(decoded_sha1(directory / "f_000102.png"), "60ffac790f2373caa6966b39878cd78f523065f8");
    }
}

}  // namespace
