// qel boots a cartridge named on the command line, prints its status lines, runs headless for
// its frames and ends with its exit code; every boot failure is one line and exit 1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "launch/session_config.h"
#include "qel_run.h"
#include "session/run_options.h"
#include "session/session.h"

namespace {

using qel::cartridge_args;
using qel::Sandbox;
using qel::operator+;

std::filesystem::path arm_rom() { return testfiles::testroms_dir() / "gba-tests" / "arm" / "arm.gba"; }

TEST(QelBoot, HeadlessRunOfOneFrame) {
    SKIP_WITHOUT_TESTROMS();
    Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window"} + cartridge_args(arm_rom()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.field("rom_loaded sha1"), testfiles::sha1sum_of(arm_rom()));
    // No frame limit is given, and the headless run ends after one frame. The space after the 1
    // keeps end_frame=10 from matching.
    EXPECT_TRUE(r.out_has("bounded_run start_frame=0 end_frame=1 ")) << r.out;
    EXPECT_TRUE(r.out_has("\nfinal_pc=0x"));
    // The open BIOS is not the retail one: accepted, with the resolver's warning once.
    EXPECT_EQ(r.err.find("GBA BIOS hash mismatch"), r.err.rfind("GBA BIOS hash mismatch"));
    // The comparison above also holds when the warning is missing, since both searches then return
    // npos. This check requires it to be there.
    EXPECT_TRUE(r.err_has("[vantle:runtime] GBA BIOS hash mismatch:")) << r.err;
    EXPECT_TRUE(std::filesystem::exists(box / "bios.cfg")) << "remembered beside the program";
}

TEST(QelBoot, QuietPrintsOnlyTheAlwaysPrintedLines) {
    SKIP_WITHOUT_TESTROMS();
    Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--no-window", "--quiet"} + cartridge_args(arm_rom()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The self-heal layer's status and summary lines are its own and print in every session.
    const std::vector<std::string> always = {"scanline_backend=",  "memory_backend=",   "hd_sampler_backend=",
                                             "presentation_backend=", "self_heal_recompile=", "bounded_run ",
                                             "self_heal_coverage=", "final_pc=",           "pal_nonzero="};
    std::istringstream lines(r.out);
    int printed = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        ++printed;
        // A line is known if it begins with one of the listed prefixes; rfind with position 0
        // looks nowhere but at the start of the line.
        bool known = false;
        for (const std::string& start : always) known = known || line.rfind(start, 0) == 0;
        EXPECT_TRUE(known) << "printed while quiet: " << line;
    }
    // The prefixes alone would accept silence. Nine of them mean nine non-empty lines, so a status
    // line that stops printing fails here as well.
    EXPECT_EQ(printed, static_cast<int>(always.size()));
}

// A cartridge image of `size` bytes: the arm test's image, cut or padded with zeros.
std::filesystem::path sized_rom(const Sandbox& box, const std::string& name, size_t size) {
    std::vector<u8> image = testfiles::read_file(arm_rom());
    image.resize(size, 0);
    // Building the string from iterators keeps the zero bytes of the image, where a C string would
    // end at the first one.
    return box.dir().write(name, std::string(image.begin(), image.end()));
}

TEST(QelBoot, BootFailures) {
    SKIP_WITHOUT_TESTROMS();
    Sandbox box;
    const std::string bios = qel::open_bios().string();
    // 191 and 192 bytes stand on the two sides of the lower limit; 192 bytes is the length of a
    // GBA cartridge header.
    const auto small = sized_rom(box, "small.gba", 191);
    const auto smallest = sized_rom(box, "smallest.gba", 192);
    const auto huge = box / "huge.gba";
    // 64 MiB is 67,108,864 bytes, so this is one byte too many. truncate extends the empty file to
    // that length without the test having to build the contents in memory.
    ASSERT_EQ(::truncate(box.dir().write("huge.gba", "").c_str(), off_t{67'108'865}), 0);
    const std::string arm = arm_rom().string();
    const std::string arm_sha1 = testfiles::sha1sum_of(arm_rom());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string environment;
        int exit_code;
        // A message does not imply failure: a missing --config file is reported and the run still
        // exits with 0.
        std::string message;  // in standard error; empty: must not fail
    };
    const std::vector<Case> cases = {
        {"191 bytes", cartridge_args(small), "", 1, "[vantle:runtime] invalid ROM size: 191 bytes\n"},
        {"192 bytes", cartridge_args(smallest), "", 0, ""},
        {"64 MiB + 1", cartridge_args(huge), "", 1, "[vantle:runtime] invalid ROM size: 67108865 bytes\n"},
        {"wrong digest", {"--rom", arm, "--rom-sha1", std::string(40, 'a'), "--bios", bios}, "", 1,
         "[vantle:runtime] ROM SHA-1 mismatch: got " + arm_sha1 + " expected " + std::string(40, 'a') + "\n"},
        {"no digest", {"--rom", arm, "--bios", bios}, "", 1,
         "[vantle:runtime] missing expected ROM SHA-1; refusing to launch (no game.toml in " + box.path().string() +
             "; give --config FILE or --rom-sha1)\n"},
        {"internal resolution 2", cartridge_args(arm_rom()) + std::vector<std::string>{"--internal-resolution", "2"},
         "", 1, "This game has not enabled higher internal resolution.\n"},
        {"unknown argument", cartridge_args(arm_rom()) + std::vector<std::string>{"--no-such-option"}, "", 1,
         "[vantle:runtime] "},
        {"save type flash", cartridge_args(arm_rom()), "VANTLE_SAVE_TYPE=flash", 1,
         "[vantle:runtime] unknown VANTLE_SAVE_TYPE=\"flash\" (expected sram|eeprom|flash512|flash1m)\n"},
        {"strict static while interpreting", cartridge_args(arm_rom()), "VANTLE_STRICT_STATIC=1", 1,
         "force_interp=REJECTED strict static mode requires the generated native backend\n"},
        {"replay without present-in-place", cartridge_args(arm_rom()) + std::vector<std::string>{"--replay-diagnostic", "x"},
         "VANTLE_PRESENT_IN_PLACE=0", 2, "[vantle:diagnostics] --replay-diagnostic needs present-in-place and no --tcp\n"},
        {"missing --config", cartridge_args(arm_rom()) + std::vector<std::string>{"--config", "absent.toml"}, "", 0,
         "[vantle:runtime] config file does not exist: absent.toml\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // Each case gets --no-window here, so the table lists only what sets it apart. The case
        // itself is const, hence the copy.
        args.insert(args.begin(), "--no-window");
        const qel::Result r = box.run(args, c.environment);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (!c.message.empty()) {
            EXPECT_TRUE(r.err_has(c.message)) << r.err;
        }
        // A run that exits with 0 must also have completed its one frame, so an early quiet exit
        // does not pass for a boot.
        if (c.exit_code == 0) {
            EXPECT_TRUE(r.out_has("bounded_run start_frame=0 end_frame=1 ")) << r.out;
        } else {
            EXPECT_FALSE(r.out_has("bounded_run")) << "a failed boot runs nothing";
        }
    }
}

TEST(QelBoot, UpperCaseDigestMatches) {
    SKIP_WITHOUT_TESTROMS();
    Sandbox box;
    std::string upper = testfiles::sha1sum_of(arm_rom());
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    // Digits pass through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const qel::Result r = box.run({"--no-window", "--rom", arm_rom().string(), "--rom-sha1", upper, "--bios",
                                   qel::open_bios().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The status line carries the digest as sha1sum_of spells it, not in the upper case given on
    // the command line.
    EXPECT_EQ(r.field("rom_loaded sha1"), testfiles::sha1sum_of(arm_rom()));
}

TEST(QelBoot, HeaderTextsCannotForgeStatusLines) {
    using vantle::session::escaped_text;
    EXPECT_EQ(escaped_text("GBA Tests"), "GBA Tests");
    // The quote and the backslash are printable but escaped too, as \x22 and \x5C. Otherwise a
    // text could close its quoted field early or imitate an escape.
    EXPECT_EQ(escaped_text("A\"B\\C"), "A\\x22B\\x5CC");
    // The length 16 is the X, the line feed, the 12 characters of save_flushed and the two last
    // bytes. Left raw, the line feed would start a new output line that reads like a real
    // save_flushed status.
    EXPECT_EQ(escaped_text(std::string("X\nsave_flushed\x01\xff", 16)), "X\\x0Asave_flushed\\x01\\xFF");
}

// In-process sessions: the run options a game layer hands over.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on the
        // test programs being present.
        if (!std::filesystem::is_directory(testfiles::testroms_dir())) GTEST_SKIP() << "no public test programs";
        ::setenv("VANTLE_FORCE_INTERP", "1", 1);
        ::setenv("VANTLE_DIAGNOSTICS", "0", 1);
        // Nothing is created at this path. It serves as argv[0], so what a session keeps beside
        // its program, such as bios.cfg, belongs in the temporary directory.
        program = (dir / "qel").string();
        sha1 = testfiles::sha1sum_of(arm_rom());
    }
    // No --rom-sha1 is passed, so the expected digest has to come from the options. The two
    // strings are named locals because argv holds pointers into them for the whole call, and the 7
    // must match the number of entries in argv.
    int run(const vantle::RunOptions& options) {
        const std::string rom = arm_rom().string();
        const std::string bios = qel::open_bios().string();
        const char* argv[] = {program.c_str(), "--no-window", "--quiet", "--rom", rom.c_str(), "--bios", bios.c_str()};
        return vantle::run_game(7, argv, options);
    }
    testfiles::TempDir dir;
    std::string program;
    // The options store only a pointer to this text, so it is a member that lives as long as the
    // test.
    std::string sha1;
};

int patch_header_byte(u8* image, size_t, const char**) {
    // XOR changes the byte whatever it held before. Offset 0xA0 is the first byte of the title in
    // the cartridge header, which a preparation step may not touch.
    image[0xA0] ^= 0x20;
    return 1;
}

TEST_F(InProcess, ZeroFilledOptionsWithTitleAndDigestRun) {
    // The empty braces clear each field, so the run must cope with null for the callbacks and
    // texts that are not set below.
    vantle::RunOptions options{};
    options.title = "Test";
    options.expected_rom_sha1 = sha1.c_str();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(options), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("bounded_run start_frame=0 end_frame=1 presented=0 view_width=240"), std::string::npos) << out;
}

TEST_F(InProcess, PreparationThatChangesTheHeaderStopsTheBoot) {
    vantle::RunOptions options{};
    options.title = "Test";
    options.expected_rom_sha1 = sha1.c_str();
    options.rom_preparation = patch_header_byte;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(options), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vantle:runtime] ROM data preparation failed: Invalid preparation result or modified "
                       "cartridge header\n"),
              std::string::npos)
        << err;
}

// What the netplay run was handed, and what it returns.
vantle::GbaNetplayBoot g_netplay_boot;
int g_netplay_runs = 0;
int record_netplay_run(const vantle::GbaNetplayLaunch&, const vantle::GbaNetplayBoot& boot) {
    // The boot data is copied, so the test can inspect it after the session has returned.
    g_netplay_boot = boot;
    ++g_netplay_runs;
    // No boot failure tested here exits with 7, so seeing it come out of run_game shows that the
    // netplay run's result became the exit code.
    return 7;
}

// The hand-off demands the retail BIOS unless the game names the one netplay runs with.
TEST_F(InProcess, NetplayHandOffDemandsTheNetplayBios) {
    const std::string open_bios = testfiles::sha1sum_of(qel::open_bios());
    // The upper-case digest is kept in a named string because the case table holds only a pointer
    // to it.
    std::string upper_open_bios = open_bios;
    for (char& c : upper_open_bios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        const char* netplay_bios_sha1;
        int exit_code;
    };
    const Case cases[] = {
        {"no digest named: the retail BIOS, which this is not", nullptr, 1},
        {"the retail digest named", vantle::kRetailBiosSha1, 1},
        {"the open BIOS named", open_bios.c_str(), 7},
        {"the open BIOS named in upper case", upper_open_bios.c_str(), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vantle::RunOptions options{};
        options.title = "Test";
        options.expected_rom_sha1 = sha1.c_str();
        options.netplay_bios_sha1 = c.netplay_bios_sha1;
        options.netplay_launch = std::make_shared<vantle::GbaNetplayLaunch>();
        options.netplay_launch->enabled = true;
        options.netplay_launch->run = record_netplay_run;
        // The counter is global and carries over between cases, so each case starts it from zero.
        g_netplay_runs = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(options), c.exit_code);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.exit_code == 1) {
            // The refusal has to come before the hand-off; an exit code of 1 alone would not show
            // that.
            EXPECT_EQ(g_netplay_runs, 0);
            EXPECT_NE(err.find("[vantle:netplay] netplay requires this build's original ROM and retail BIOS\n"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(g_netplay_runs, 1);
            // This also holds for the upper-case case: the netplay run receives the digest in the
            // spelling of sha1sum_of, whichever way the game wrote it.
            EXPECT_EQ(g_netplay_boot.expected_bios_sha1, open_bios);
            EXPECT_EQ(g_netplay_boot.rom_sha1, sha1);
        }
    }
}

}  // namespace

namespace {

// Bounds of a headless run: none (one frame), a frame limit of 0 (one step), a step budget of 0
// (no step at all, and no bounded_run line since no frame limit applies).
TEST(QelBoot, RunBounds) {
    SKIP_WITHOUT_TESTROMS();
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "bounded_run start_frame=0 end_frame=1 presented=0 "},
        {{"--frames", "0"}, "bounded_run start_frame=0 end_frame=0 presented=0 "},
        {{"--frames", "3"}, "bounded_run start_frame=0 end_frame=3 presented=0 "},
        {{"--steps", "0"}, "steps=0 cycles=0 ppu_vcount=0 ppu_frames=0 "},
    };
    Sandbox box;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The bounds go between --no-window and the cartridge arguments; for the first case they
        // are empty, which leaves the default of one frame.
        const qel::Result r = box.run(std::vector<std::string>{"--no-window"} + c.args + cartridge_args(arm_rom()));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out_has(c.expected)) << r.out;
    }
    const qel::Result one_step = box.run(std::vector<std::string>{"--no-window", "--frames", "0"} + cartridge_args(arm_rom()));
    // A limit of 0 frames is still checked after a step has run: the count is 1 here although
    // end_frame stays 0, while --steps 0 above gives a count of 0.
    EXPECT_EQ(one_step.field("steps"), "1");
}

}  // namespace
