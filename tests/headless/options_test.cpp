#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "headless_run.h"
#include "support/test_files.h"

namespace {

std::string write_temp(const std::string& name, std::size_t size) {
    const auto path = std::filesystem::temp_directory_path() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes(size, '\0');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// A cartridge whose entry makes a BIOS call that a direct start has no emulation for.
std::string write_soft_reset_cartridge() {
    std::string bytes(4096, '\0');
    const char entry[4] = {0x2E, 0x00, 0x00, static_cast<char>(0xEA)};           // b 0x080000C0
    const char soft_reset[4] = {0x00, 0x00, 0x00, static_cast<char>(0xEF)};      // swi 0 (SoftReset)
    bytes.replace(0, 4, entry, 4);
    bytes.replace(0xC0, 4, soft_reset, 4);
    bytes[0xB2] = static_cast<char>(0x96);
    const auto path = std::filesystem::temp_directory_path() / "vantle_headless_soft_reset.gba";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

TEST(HeadlessOptions, BadInputGivesOneLineAndStatus1) {
    const std::string rom = testfiles::program_image("header_check").string();
    const std::string small_rom = write_temp("vantle_headless_small.gba", 100);
    const std::string short_bios = write_temp("vantle_headless_bios.bin", 16383);
    const std::string soft_reset_rom = write_soft_reset_cartridge();
    struct Case {
        const char* what;
        std::string args;
        const char* message;
    };
    const Case cases[] = {
        {"no ROM", "--frames 1", "--rom FILE is required"},
        {"missing ROM file", "--rom /nonexistent/rom.gba", "cannot open ROM: /nonexistent/rom.gba"},
        {"ROM too small", "--rom " + small_rom, "invalid ROM size: 100 bytes"},
        {"ROM is a folder", "--rom /tmp", "ROM is not a regular file: /tmp"},
        {"BIOS of the wrong size", "--rom " + rom + " --bios " + short_bios,
         "BIOS size mismatch: expected 16384 bytes, got 16383"},
        {"bad frame count", "--rom " + rom + " --frames ten", "bad frame count: ten"},
        {"negative frame count", "--rom " + rom + " --frames -1", "bad frame count: -1"},
        {"bad memory request", "--rom " + rom + " --print-mem 0x02000000", "bad memory request"},
        {"missing value", "--rom", "--rom needs a value"},
        {"missing WAV file", "--rom " + rom + " --dump-wav", "--dump-wav needs a value"},
        {"WAV in a missing folder", "--rom " + rom + " --frames 1 --dump-wav /nonexistent-dir/out.wav",
         "cannot create /nonexistent-dir/out.wav"},
        {"unknown option", "--rom " + rom + " --fast", "unknown option: --fast"},
        {"intro skip without a BIOS", "--rom " + rom + " --skip-bios-intro", "--skip-bios-intro needs --bios FILE"},
        {"BIOS call that is not emulated", "--rom " + soft_reset_rom + " --frames 2",
         "BIOS call 0x00 at pc=0x080000C4 needs BIOS code; run with --bios FILE"},
        {"missing BIOS file", "--rom " + rom + " --bios /nonexistent/bios.bin",
         "cannot load the BIOS image: open failed: /nonexistent/bios.bin"},
        {"empty PNG name", "--rom " + rom + " --dump-png ''", "--dump-png needs a file name"},
        {"memory range past 0xFFFFFFFF", "--rom " + rom + " --print-mem 0xFFFFFFF0:5", "not past 0xFFFFFFFF"},
        {"PNG in a missing folder", "--rom " + rom + " --frames 1 --dump-png /nonexistent/frame.png",
         "cannot write PNG /nonexistent/frame.png: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const headless::Result r = headless::run(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    std::filesystem::remove(small_rom);
    std::filesystem::remove(short_bios);
    std::filesystem::remove(soft_reset_rom);
}

TEST(HeadlessOptions, HelpPrintsTheOptionsAndSucceeds) {
    const headless::Result r = headless::run("--help");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty()) << r.err;
    for (const char* option : {"--rom", "--bios", "--frames", "--dump-png", "--print-regs", "--print-mem"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(HeadlessOptions, MemoryRangeEndingAtTheTopIsAccepted) {
    const headless::Result r =
        headless::run("--rom " + testfiles::program_image("header_check").string() + " --frames 1 --print-mem 0xFFFFFFF0:4");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.memory.count(0xFFFFFFF0), 1u) << r.out;
}

TEST(HeadlessOptions, PrintsStatusDigestRegistersAndMemory) {
    const auto path = std::filesystem::temp_directory_path() / "vantle_headless_frame.png";
    const headless::Result r = headless::run("--rom " + testfiles::program_image("header_check").string() +
                                             " --frames 3 --print-regs --print-mem 0x02000000:3 --dump-png " +
                                             path.string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("frames=3 cycles=", 0), 0u) << r.out;
    EXPECT_EQ(r.frame_sha1.size(), 40u);
    EXPECT_EQ(r.regs.size(), 17u);
    ASSERT_EQ(r.memory.count(0x02000000), 1u);
    EXPECT_EQ(r.memory.at(0x02000000), (std::vector<u32>{0x454E4F44, 0x12345678, 42}));
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
}

}  // namespace
