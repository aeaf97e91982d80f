// The game's program with command lines it must not boot from: its usage, arguments it refuses
// before anything is written beside it, and cartridges named but unusable, which end the launch
// instead of running a remembered one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "session/qel_run.h"

namespace {

namespace fs = std::filesystem;
using qel::operator+;

std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

const std::set<std::string> kOnlyTheRun = {"qel", "stdout.txt", "stderr.txt"};

TEST(QelCommandLine, UsageAndRefusedArgumentsWriteNothing) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
        const char* out;  // in standard output
        const char* err;  // in standard error
    } rows[] = {
        {"--help", {"--help"}, 0, "usage: qel ", ""},
        {"-h", {"-h"}, 0, "usage: qel ", ""},
        {"--help after other options", {"--no-window", "--frames", "3", "--help"}, 0, "--replay-diagnostic FILE", ""},
        {"a value option last", {"--dump-state"}, 1, "", "missing value for --dump-state\n"},
        {"--rom with no cartridge", {"--rom"}, 1, "", "missing value for --rom\n"},
        {"an unknown option", {"--no-such-option"}, 1, "", "unknown argument --no-such-option\n"},
        {"a bad number", {"--frames", "many"}, 1, "", "invalid --frames value\n"},
        {"a bad netplay number", {"--netplay-seat", "x"}, 1, "", "netplay: invalid value for --netplay-seat\n"},
        {"a netplay peer without its bind", {"--netplay-seat", "0", "--netplay-session", "5"}, 1, "",
         "netplay: direct netplay requires bind, seat and session\n"},
        {"a netplay view the game does not allow", {"--netplay-view", "21:9"}, 1, "",
         "netplay: this game does not authorize that netplay view\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qel::Sandbox box;
        const qel::Result r = box.run(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_TRUE(r.out_has(row.out)) << r.out;
        EXPECT_TRUE(r.err_has(row.err)) << r.err;
        if (row.exit_code != 0) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_EQ(names_in(box.path()), kOnlyTheRun);
    }
}

// rom.cfg remembers a cartridge that boots; a cartridge named on the command line that cannot
// be used ends the launch with its line, and one the session refuses is not remembered.
TEST(QelCommandLine, ANamedCartridgeIsUsedOrRefusedNeverReplaced) {
    SKIP_WITHOUT_TESTROMS();
    const fs::path city = testfiles::program_image("city");
    qel::Sandbox box;
    const std::vector<std::string> bounded = {"--no-window", "--frames", "1"};
    qel::Result r = box.run(bounded + qel::cartridge_args(city));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string remembered = testfiles::read_text(box / "rom.cfg");
    ASSERT_NE(remembered.find("city.gba"), std::string::npos) << remembered;

    const fs::path missing = box / "nonexistent.gba";
    r = box.run(bounded + std::vector<std::string>{"--rom", missing.string(), "--rom-sha1", testfiles::sha1sum_of(city),
                                                   "--bios", qel::open_bios().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has(missing.string())) << r.err;
    EXPECT_FALSE(r.out_has("rom_loaded")) << r.out;

    // A cartridge of the wrong size passes its digest check, then the game's preparation refuses it.
    r = box.run(bounded + qel::cartridge_args(testfiles::program_image("alu")));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has("ROM too small")) << r.err;
    EXPECT_EQ(testfiles::read_text(box / "rom.cfg"), remembered);
}

// Runs `program` in `dir` under `environment` (an env(1) command line: -u NAME, NAME=VALUE).
qel::Result run_in(const fs::path& dir, const fs::path& program, const std::string& environment,
                   const std::vector<std::string>& args) {
    std::string command = "cd " + qel::quoted(dir.string()) + " && env " + environment +
                          " VANTLE_FORCE_INTERP=1 VANTLE_DIAGNOSTICS=0 timeout 60 " + qel::quoted(program.string());
    for (const std::string& arg : args) command += " " + qel::quoted(arg);
    command += " >out.txt 2>err.txt </dev/null";
    qel::Result r;
    const int status = std::system(command.c_str());
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = testfiles::read_text(dir / "out.txt");
    r.err = testfiles::read_text(dir / "err.txt");
    return r;
}

const std::string kNoDisplay = "-u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER -u XDG_RUNTIME_DIR SDL_AUDIODRIVER=dummy";

// Started from another folder, qel finds the game.toml beside it; with none there either, the
// refusal names both folders.
TEST(QelCommandLine, TheGameTomlBesideTheProgram) {
    SKIP_WITHOUT_TESTROMS();
    qel::Sandbox box;
    testfiles::TempDir elsewhere;
    const std::vector<std::string> args = {"--no-window", "--frames", "1", "--bios", qel::open_bios().string()};
    qel::Result r = run_in(elsewhere.path(), box / "qel", kNoDisplay, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err_has("refusing to launch (no game.toml in " + elsewhere.path().string() + " or " +
                          box.path().string() + "; give --config FILE or --rom-sha1)\n"))
        << r.err;

    fs::copy_file(VANTLE_QEL_GAME_TOML, box / "game.toml");
    r = run_in(elsewhere.path(), box / "qel", kNoDisplay, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out_has("bounded_run start_frame=0 end_frame=1 ")) << r.out;
}

// What the start-up says about the display and the sound device it cannot have.
TEST(QelCommandLine, NoDisplayAndNoSoundDevice) {
    SKIP_WITHOUT_TESTROMS();
    qel::Sandbox box;
    fs::copy_file(VANTLE_QEL_GAME_TOML, box / "game.toml");
    const struct {
        const char* what;
        std::string environment;
        std::vector<std::string> args;
        int exit_code;
        const char* expect;  // a line of standard error
        const char* never;   // in no line of standard error
    } rows[] = {
        {"--window without a display", kNoDisplay, {"--window"}, 1,
         "host_window: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset)\n", "renderer="},
        {"headless without a display", kNoDisplay, {"--no-window", "--frames", "1"}, 0, "", "XDG_RUNTIME_DIR"},
        {"a sound driver that cannot start", "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=no-such-driver",
         {"--window", "--frames", "3"}, 0,
         "host_window: sound cannot start (SDL: Audio target 'no-such-driver' not available); running without sound\n",
         "SDL_InitSubSystem(AUDIO)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const qel::Result r = run_in(box.path(), box / "qel", row.environment, row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_TRUE(r.err_has(row.expect)) << r.err;
        EXPECT_FALSE(r.err_has(row.never)) << r.err;
    }
}

}  // namespace
