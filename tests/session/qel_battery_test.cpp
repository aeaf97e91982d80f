// Battery saves through whole qel runs: the own program that writes SRAM for 1,000 frames is
// flushed on the schedule and not again at the end, the file holds what it wrote and the next
// run loads it; bad saves stop the boot or fail the final flush with exit code 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel_run.h"
#include "session/run_options.h"

namespace {

using qel::cartridge_args;
using qel::Sandbox;
using qel::operator+;

// What the own program leaves in byte k of SRAM (k < 1,000); the rest stays erased.
std::vector<u8> written_pattern() {
    const char tag[] = "SRAM_V113";
    std::vector<u8> image(32768, 0xFF);
    for (unsigned k = 0; k < 1000; ++k) image[k] = static_cast<u8>((k * 5u + static_cast<u8>(tag[k % 9u])) & 0x7Fu);
    return image;
}

std::vector<std::string> writer_run(int frames, const std::string& save) {
    return std::vector<std::string>{"--no-window", "--frames", std::to_string(frames), "--save", save} +
           cartridge_args(testfiles::program_image("sram_writer"));
}

TEST(QelBattery, WrittenOnScheduleAndLoadedNextTime) {
    SKIP_WITHOUT_TESTROMS();
    Sandbox box;
    const std::string save = (box / "writer.sav").string();
    const qel::Result first = box.run(writer_run(1200, save));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Frames 600 and 1,059 after the first write (the schedule's table test shows which);
    // the chip is clean again by the end, so shutdown writes nothing.
    EXPECT_EQ(first.out_count("save_flushed path=\"" + save + "\" size=32768\n"), 2) << first.out;
    EXPECT_EQ(first.out_count("save_flushed"), 2);
    EXPECT_EQ(testfiles::read_file(save), written_pattern());
    EXPECT_FALSE(std::filesystem::exists(save + ".tmp"));

    const qel::Result second = box.run(writer_run(5, save));
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(second.out_has("save_loaded path=\"" + save + "\" size=32768/32768\n")) << second.out;
    EXPECT_FALSE(second.out_has("save_flushed")) << "rewriting the same bytes changes nothing";
}

TEST(QelBattery, OversizedSaveStopsTheBootUntouched) {
    SKIP_WITHOUT_TESTROMS();
    Sandbox box;
    const std::string contents(32769, '\x5A');
    const std::string save = box.dir().write("big.sav", contents).string();
    const auto before = std::filesystem::last_write_time(save);
    const qel::Result r = box.run(writer_run(100, save));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has("[vantle:runtime] save file too large: " + save + " (32769 bytes, SRAM is 32768 bytes)\n"))
        << r.err;
    EXPECT_FALSE(r.out_has("bounded_run"));
    const std::vector<u8> after = testfiles::read_file(save);
    EXPECT_EQ(std::string(after.begin(), after.end()), contents);
    EXPECT_EQ(std::filesystem::last_write_time(save), before);
}

TEST(QelBattery, UnwritableSavePathFailsTheFinalFlush) {
    SKIP_WITHOUT_TESTROMS();
    Sandbox box;
    box.dir().write("blocker", "a regular file, not a directory");
    const std::string save = (box / "blocker").string() + "/game.sav";
    // 200 frames: the chip is still changing at the end, so only the final flush writes.
    const qel::Result r = box.run(writer_run(200, save));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has("[vantle:runtime] could not create save directory " + (box / "blocker").string() + ": "))
        << r.err;
    EXPECT_TRUE(r.out_has("bounded_run start_frame=0 end_frame=200 ")) << "the run itself went on";
    EXPECT_FALSE(r.out_has("save_flushed"));
}

}  // namespace

namespace {

int g_frame_starts = 0;

// A game layer that fails part-way through the run, as a window that cannot allocate its
// presentation texture would.
void throw_at_frame_300(const vantle::ExtendedViewFrameInfo* info) {
    ++g_frame_starts;
    if (info->frames == 300) throw std::runtime_error("cannot allocate presentation texture");
}

TEST(QelBattery, AnExceptionLeavingTheSessionStillFlushes) {
    SKIP_WITHOUT_TESTROMS();
    ::setenv("VANTLE_FORCE_INTERP", "1", 1);
    ::setenv("VANTLE_DIAGNOSTICS", "0", 1);
    testfiles::TempDir dir;
    const std::string program = (dir / "qel").string();
    const std::string save = (dir / "thrown.sav").string();
    const std::filesystem::path rom = testfiles::program_image("sram_writer");
    const std::string rom_text = rom.string();
    const std::string sha1 = testfiles::sha1sum_of(rom);
    const std::string bios = qel::open_bios().string();
    vantle::RunOptions options{};
    options.title = "Test";
    options.expected_rom_sha1 = sha1.c_str();
    options.frame_start = throw_at_frame_300;
    const char* argv[] = {program.c_str(), "--no-window", "--quiet", "--frames", "1000", "--save", save.c_str(),
                          "--rom", rom_text.c_str(), "--bios", bios.c_str()};
    EXPECT_THROW(vantle::run_game(11, argv, options), std::runtime_error);
    EXPECT_GE(g_frame_starts, 300);
    // The writes since the chip last reached the disk (none had: 300 frames is before the first
    // scheduled flush) are in the file.
    const std::vector<u8> saved = testfiles::read_file(save);
    ASSERT_EQ(saved.size(), 32768u);
    EXPECT_NE(saved[0], 0xFF);
    const std::vector<u8> pattern = written_pattern();
    EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + 100, pattern.begin()));
}

}  // namespace
