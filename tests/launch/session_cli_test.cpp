/*
 * Checks how command-line arguments and environment variables become the settings in Args.
 * find_config_arg picks out the configuration path, parse_cli fills in options or reports an
 * error, the environment functions override some of the fields, and apply_run_mode_rule settles
 * window, quiet and frame limit afterwards. Most tests walk a table of rows and start each row
 * from a new Args, so no row depends on another. Error and warning texts are compared in full, so
 * changing their wording means changing the tables.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launch/session_config.h"

namespace {

using vantle::Args;

// One row of the argument table. check may be empty, and it also runs for rejected rows, so a row
// can look at what was stored before the error.
struct CliCase {
    const char* what;
    std::vector<const char*> argv;  // without the program name
    const char* error;              // nullptr: accepted
    std::function<void(const Args&)> check;
};

// Puts a program name in front, since parsing begins at the second entry. The vector holds
// borrowed pointers; callers keep it in a local so that data() stays valid during the call.
std::vector<const char*> with_program(const std::vector<const char*>& rest) {
    std::vector<const char*> argv{"vantle"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// Rows sit on both sides of each limit where they can. --widescreen N gives a width of 240 + 2N:
// 40 gives 320, and 1073741703 gives 2147483646, while one more would pass the largest 32-bit int
// and is refused. --fullscreen takes its value only after an equals sign and clamps it, whereas
// most other ranges are rejected. Integers follow C prefixes, so 010 is 8 and 0x10 is 16. A bad
// --rom-crc32 is no error but gives 0.
const std::vector<CliCase> kCliCases = {
    {"no arguments keeps every default", {}, nullptr,
     [](const Args& a) {
         // These are the values a run starts from when nothing is given; a changed default in Args
         // has to be changed here too.
         EXPECT_EQ(a.scale, 3);
         EXPECT_EQ(a.frames, -1);
         EXPECT_EQ(a.volume, 100);
         EXPECT_EQ(a.audio_rate, 65536);
         EXPECT_FLOAT_EQ(a.gyro_sensitivity, 0.25f);
         EXPECT_EQ(a.bios_sha1, vantle::kRetailBiosSha1);
         EXPECT_TRUE(a.given_flags.empty());
     }},
    {"--frames as the last argument", {"--frames"}, "missing value for --frames", nullptr},
    {"--config as the last argument", {"--config"}, "missing value for --config", nullptr},
    {"--fullscreen then a number: the number is positional", {"--fullscreen", "2"}, nullptr,
     [](const Args& a) { EXPECT_EQ(a.fullscreen, 1); }},
    {"--volume=50 is unknown but recorded", {"--volume=50"}, "unknown argument --volume=50",
     [](const Args& a) { EXPECT_EQ(a.given_flags, std::vector<std::string>{"--volume"}); }},
    {"a lone hyphen", {"-"}, "unknown argument -", nullptr},
    {"an empty argument", {""}, "unknown argument ", nullptr},
    {"--fullscreen=7 clamps to 2", {"--fullscreen=7"}, nullptr, [](const Args& a) { EXPECT_EQ(a.fullscreen, 2); }},
    {"--fullscreen=-3 clamps to 0", {"--fullscreen=-3"}, nullptr, [](const Args& a) { EXPECT_EQ(a.fullscreen, 0); }},
    {"--fullscreen=x", {"--fullscreen=x"}, "invalid --fullscreen value (expected 0..2)", nullptr},
    {"--widescreen 40", {"--widescreen", "40"}, nullptr, [](const Args& a) { EXPECT_EQ(a.view_width, 320); }},
    {"--widescreen -1", {"--widescreen", "-1"}, "invalid --widescreen value (expected >= 0)", nullptr},
    {"--widescreen at its largest", {"--widescreen", "1073741703"}, nullptr,
     [](const Args& a) { EXPECT_EQ(a.view_width, 2147483646); }},
    {"--widescreen one past", {"--widescreen", "1073741704"}, "invalid --widescreen value (expected >= 0)", nullptr},
    {"--view-width 239", {"--view-width", "239"}, "invalid --view-width value (expected >= 240)", nullptr},
    {"--gyro-sensitivity 4", {"--gyro-sensitivity", "4"}, nullptr,
     [](const Args& a) { EXPECT_FLOAT_EQ(a.gyro_sensitivity, 4.0f); }},
    {"--gyro-sensitivity 4.01", {"--gyro-sensitivity", "4.01"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", nullptr},
    {"--gyro-sensitivity 0.2", {"--gyro-sensitivity", "0.2"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", nullptr},
    {"--gyro-sensitivity 1x", {"--gyro-sensitivity", "1x"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", nullptr},
    {"--gyro-sensitivity inf", {"--gyro-sensitivity", "inf"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", nullptr},
    {"--rom-crc32 with 0x", {"--rom-crc32", "0xDEADbeef"}, nullptr, [](const Args& a) { EXPECT_EQ(a.rom_crc32, 0xDEADBEEFu); }},
    {"--rom-crc32 without 0x", {"--rom-crc32", "deadBEEF"}, nullptr, [](const Args& a) { EXPECT_EQ(a.rom_crc32, 0xDEADBEEFu); }},
    {"--rom-crc32 not hex gives 0", {"--rom-crc32", "0x12g4"}, nullptr, [](const Args& a) { EXPECT_EQ(a.rom_crc32, 0u); }},
    {"--rom-crc32 above 32 bits gives 0", {"--rom-crc32", "100000000"}, nullptr, [](const Args& a) { EXPECT_EQ(a.rom_crc32, 0u); }},
    {"--internal-resolution 0", {"--internal-resolution", "0"}, "--internal-resolution must be from 1 through 128", nullptr},
    {"--internal-resolution 129", {"--internal-resolution", "129"}, "--internal-resolution must be from 1 through 128", nullptr},
    {"--internal-resolution 128", {"--internal-resolution", "128"}, nullptr, [](const Args& a) { EXPECT_EQ(a.internal_resolution, 128); }},
    {"--frames -1", {"--frames", "-1"}, nullptr,
     [](const Args& a) {
         // -1 is also the default, so frames_given is what tells an explicit "no limit" from no
         // choice at all. The run mode rule depends on the difference.
         EXPECT_TRUE(a.frames_given);
         EXPECT_EQ(a.frames, -1);
     }},
    {"--tcp 5555 is quiet", {"--tcp", "5555"}, nullptr,
     [](const Args& a) {
         // A TCP port turns quiet on as a side effect, without --quiet being given.
         EXPECT_EQ(a.tcp_port, 5555);
         EXPECT_TRUE(a.quiet);
     }},
    {"--tcp 0 is accepted", {"--tcp", "0"}, nullptr, [](const Args& a) { EXPECT_EQ(a.tcp_port, 0); }},
    {"--tcp -7 is off", {"--tcp", "-7"}, nullptr, [](const Args& a) { EXPECT_EQ(a.tcp_port, -7); }},
    {"--tcp 65535", {"--tcp", "65535"}, nullptr, [](const Args& a) { EXPECT_EQ(a.tcp_port, 65535); }},
    {"--tcp 65536 does not wrap", {"--tcp", "65536"}, "invalid --tcp value", nullptr},
    {"--tcp-observe 0", {"--tcp-observe", "0"}, "invalid --tcp-observe port", nullptr},
    {"a positional argument is ignored", {"my.toml"}, nullptr, nullptr},
    {"--rom takes a value that begins with a hyphen", {"--rom", "-odd.gba"}, nullptr,
     [](const Args& a) { EXPECT_EQ(a.rom_path, "-odd.gba"); }},
    {"--help and -h do nothing", {"--help", "-h"}, nullptr, nullptr},
    {"octal 010 is 8", {"--volume", "010"}, nullptr, [](const Args& a) { EXPECT_EQ(a.volume, 8); }},
    {"hex 0x10 is 16", {"--scale", "0x10"}, nullptr, [](const Args& a) { EXPECT_EQ(a.scale, 16); }},
    {"integers saturate at 32 bits", {"--scale", "99999999999"}, nullptr,
     [](const Args& a) { EXPECT_EQ(a.scale, 2147483647); }},
    {"trailing space is not an integer", {"--steps", "5 "}, "invalid --steps value", nullptr},
    {"--volume -1", {"--volume", "-1"}, "invalid --volume value (expected 0..100)", nullptr},
    {"--volume 101", {"--volume", "101"}, "invalid --volume value (expected 0..100)", nullptr},
    {"--audio-rate 7999", {"--audio-rate", "7999"}, "invalid --audio-rate value (expected 8000..96000 Hz)", nullptr},
    {"--audio-rate 96001", {"--audio-rate", "96001"}, "invalid --audio-rate value (expected 8000..96000 Hz)", nullptr},
    {"--integer-scale 2", {"--integer-scale", "2"}, "invalid --integer-scale value (expected 0..1)", nullptr},
    {"--scanlines 2", {"--scanlines", "2"}, "invalid --scanlines value (expected 0..1)", nullptr},
    {"--scanline-strength 101", {"--scanline-strength", "101"}, "invalid --scanline-strength value (expected 0..100)", nullptr},
    {"--linear-filter 2", {"--linear-filter", "2"}, "invalid --linear-filter value (expected 0 or 1)", nullptr},
    {"--sharp-filter -1", {"--sharp-filter", "-1"}, "invalid --sharp-filter value (expected 0 or 1)", nullptr},
    {"--affine-filter 3", {"--affine-filter", "3"}, "invalid --affine-filter value (expected 0 or 1)", nullptr},
    {"--steps x", {"--steps", "x"}, "invalid --steps value", nullptr},
    {"--frames x", {"--frames", "x"}, "invalid --frames value", nullptr},
    {"--scale x", {"--scale", "x"}, "invalid --scale value", nullptr},
    {"digests are lower-cased", {"--bios-sha1", "ABCDEF", "--rom-sha1", "A1B2"}, nullptr,
     [](const Args& a) {
         // Only the case is changed: digests this short are stored without a complaint about their
         // length.
         EXPECT_EQ(a.bios_sha1, "abcdef");
         EXPECT_EQ(a.rom_sha1, "a1b2");
     }},
    {"switches and filters", {"--integer-scale", "1", "--scanlines", "1", "--linear-filter", "1", "--sharp-filter", "1",
                              "--affine-filter", "1", "--bios-hle", "--bios-hle-keep-intro", "--no-bios-skip-intro",
                              "--uncapped", "--resize-view", "--touch-emulation", "--view-density", "--quiet"},
     nullptr,
     [](const Args& a) {
         // Switches are grouped to keep the row short; a failure names the group, not the switch.
         EXPECT_TRUE(a.integer_scale && a.scanlines && a.linear_filter && a.sharp_filter && a.affine_filter);
         EXPECT_TRUE(a.bios_hle && a.keep_intro && a.uncapped && a.resize_view && a.touch_emulation);
         EXPECT_TRUE(a.view_density && a.quiet);
         // skip_intro holds a number, not a bool: 0 here, and 1 when the environment asks for the
         // skip.
         EXPECT_EQ(a.skip_intro, 0);
     }},
    {"later options override earlier ones", {"--bios-hle", "--no-bios-hle", "--save", "a.sav", "--save-path", "b.sav"},
     nullptr,
     [](const Args& a) {
         // --save and --save-path write the same field, so the later one wins, just as
         // --no-bios-hle undoes the earlier --bios-hle.
         EXPECT_FALSE(a.bios_hle);
         EXPECT_EQ(a.save_path, "b.sav");
     }},
    {"--window is quiet and explicit", {"--window"}, nullptr,
     [](const Args& a) { EXPECT_TRUE(a.window && a.quiet && a.window_choice_given); }},
    {"given flags in order, duplicates kept, -h left out",
     {"--scale", "2", "-h", "--volume", "5", "--scale", "4", "--fullscreen=1"}, nullptr,
     [](const Args& a) {
         // A flag given in the equals form is recorded without its value, so --fullscreen=1 is
         // listed as --fullscreen.
         EXPECT_EQ(a.given_flags,
                   (std::vector<std::string>{"--scale", "--volume", "--scale", "--fullscreen"}));
     }},
};

TEST(SessionCli, ArgumentTable) {
    for (const CliCase& c : kCliCases) {
        SCOPED_TRACE(c.what);
        const auto argv = with_program(c.argv);
        // Declared inside the loop so that every row starts from the defaults and given_flags
        // starts empty.
        Args args;
        std::string error;
        const bool ok = vantle::parse_cli(static_cast<int>(argv.size()), argv.data(), args, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
        }
        // Runs after a failure as well: the --volume=50 row needs it to see that the flag was
        // recorded although the argument was refused.
        if (c.check) c.check(args);
    }
}

// Takes its flags from kCliValueFlags, the parser's own list, so a flag added there is tested
// without a new row. Each is passed as the last argument, where no value can follow.
TEST(SessionCli, EveryValueOptionAsksForItsValue) {
    for (const std::string_view flag : vantle::kCliValueFlags) {
        SCOPED_TRACE(std::string(flag));
        // argv needs C strings that end in a null, which a string_view does not promise, so the
        // flag is copied and kept alive for the call.
        const std::string name(flag);
        const char* argv[] = {"vantle", name.c_str()};
        Args args;
        std::string error;
        EXPECT_FALSE(vantle::parse_cli(2, argv, args, &error));
        EXPECT_EQ(error, "missing value for " + name);
    }
}

// This scan reports no errors: a --config without a value leaves game.toml in place, though
// parse_cli refuses the same arguments.
TEST(SessionCli, PreScanFindsTheConfigurationPath) {
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        const char* config;
    };
    // The scan has to know which options take a value, or x.gba after --rom would be taken for the
    // path. --fullscreen takes none as a separate argument, so the 2 after it counts as
    // positional, and the last positional wins.
    const Case cases[] = {
        {"default", {}, "game.toml"},
        {"--config", {"--config", "a.toml"}, "a.toml"},
        {"--config as the last argument", {"--config"}, "game.toml"},
        {"a value is never the path", {"--rom", "x.gba", "--volume", "5"}, "game.toml"},
        {"--fullscreen 2 makes 2 the path", {"--fullscreen", "2"}, "2"},
        {"last positional wins", {"one.toml", "--quiet", "two.toml"}, "two.toml"},
        {"hyphen arguments are skipped", {"-x", "--odd"}, "game.toml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto argv = with_program(c.argv);
        Args args;
        vantle::find_config_arg(static_cast<int>(argv.size()), argv.data(), args);
        EXPECT_EQ(args.config_path, c.config);
    }
}

// The rule runs after parsing, because it needs to know which choices were made explicitly and not
// just the resulting values.
TEST(SessionCli, RunModeRule) {
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        bool window_available;
        bool window;
        bool quiet;
        int frames;
    };
    // Headless runs stop after one frame unless something asks for more: an explicit --frames,
    // even -1, a TCP port or a replay. A window is opened by default when one is available, and
    // that also makes the run quiet.
    const Case cases[] = {
        {"plain start opens the window", {}, true, true, true, -1},
        {"--no-window alone runs one frame", {"--no-window"}, true, false, false, 1},
        {"no window available runs one frame", {}, false, false, false, 1},
        {"--frames keeps headless unbounded", {"--frames", "-1"}, true, false, false, -1},
        {"--window with a limit stays bounded", {"--window", "--frames", "30"}, true, true, true, 30},
        {"--tcp keeps headless", {"--tcp", "4000"}, true, false, true, -1},
        {"a replay without a window has no frame default", {"--no-window", "--replay-diagnostic", "r.json"}, true,
         false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto argv = with_program(c.argv);
        Args args;
        // No error string is passed here, so the argument is optional. ASSERT ends the whole test,
        // since checking the rule on half-parsed arguments would mean nothing.
        ASSERT_TRUE(vantle::parse_cli(static_cast<int>(argv.size()), argv.data(), args));
        vantle::apply_run_mode_rule(args, false, c.window_available);
        EXPECT_EQ(args.window, c.window);
        EXPECT_EQ(args.quiet, c.quiet);
        EXPECT_EQ(args.frames, c.frames);
    }
    // With the second argument true, no window is opened although one is available, and the
    // one-frame default is not applied either.
    Args netplay;
    vantle::apply_run_mode_rule(netplay, true, true);
    EXPECT_FALSE(netplay.window);
    EXPECT_EQ(netplay.frames, -1);
}

TEST(SessionCli, ValueHelpers) {
    int n = 77;
    EXPECT_FALSE(vantle::parse_int("", n));
    EXPECT_FALSE(vantle::parse_int("12a", n));
    // A failed parse leaves the output alone, so a caller can preset a default: the 77 survives
    // both calls above.
    EXPECT_EQ(n, 77);
    // Leading space and a sign before the hex prefix are accepted; only what follows the number is
    // refused, as in "12a".
    EXPECT_TRUE(vantle::parse_int(" -0x10", n));
    EXPECT_EQ(n, -16);
    EXPECT_TRUE(vantle::parse_int("-99999999999", n));
    // Written as a subtraction because 2147483648 does not fit an int, so the minimum has no
    // direct literal of that type.
    EXPECT_EQ(n, -2147483647 - 1);
    // 0 stands for unreadable input as well as a real zero, so callers cannot tell the two apart.
    EXPECT_EQ(vantle::parse_hex_u32(""), 0u);
    EXPECT_EQ(vantle::parse_hex_u32("0x"), 0u);
    EXPECT_EQ(vantle::parse_hex_u32("0XfFfFfFfF"), 0xFFFFFFFFu);
    // A minus sign makes the input invalid; it does not wrap round to 0xFFFFFFFF.
    EXPECT_EQ(vantle::parse_hex_u32("-1"), 0u);
    EXPECT_EQ(vantle::trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(vantle::lower_ascii("AbC-9"), "abc-9");
}

using EnvTable = std::map<std::string, std::string>;

// Stands in for the process environment, so tests change no real variables. The lambda keeps a
// reference and returns pointers into the table, so the table must outlive the lookup and stay
// unchanged while it is used.
vantle::EnvLookup lookup_in(const EnvTable& table) {
    return [&table](const char* name) -> const char* {
        const auto it = table.find(name);
        // nullptr means not set, which differs from a variable set to an empty string.
        return it == table.end() ? nullptr : it->second.c_str();
    };
}

TEST(SessionCli, EnvironmentOverrides) {
    struct Case {
        const char* what;
        EnvTable env;
        std::function<void(const Args&)> check;
        const char* warning;  // expected standard error, empty for none
    };
    const std::vector<Case> cases = {
        {"switches: set, non-empty, not 0",
         {{"VANTLE_BIOS_HLE", "yes"}, {"VANTLE_BIOS_HLE_KEEP_INTRO", "0"}, {"VANTLE_BIOS_SKIP_INTRO", "1"},
          {"VANTLE_RESIZE_VIEW", ""}, {"VANTLE_TOUCH_EMULATION", "1"}, {"VANTLE_VIEW_DENSITY", "01"}},
         [](const Args& a) {
             // "yes" switches on, while "0" and an empty value do not. "01" leaves view_density
             // off as well, so a value is not read as a number here.
             EXPECT_TRUE(a.bios_hle);
             EXPECT_FALSE(a.keep_intro);
             EXPECT_EQ(a.skip_intro, 1);
             EXPECT_FALSE(a.resize_view);
             EXPECT_TRUE(a.touch_emulation);
             EXPECT_FALSE(a.view_density);
         },
         ""},
        {"observe port and zoom take their numeric prefix", {{"VANTLE_TCP_OBSERVE", "8123x"}, {"VANTLE_VIEW_ZOOM", "2.5z"}},
         [](const Args& a) {
             // Reading stops at the first character that does not fit, so "8123x" gives 8123. The
             // command line is stricter and refuses a value such as 1x.
             EXPECT_EQ(a.observe_port, 8123);
             EXPECT_FLOAT_EQ(a.view_zoom, 2.5f);
         },
         ""},
        {"out-of-range port and zoom are ignored", {{"VANTLE_TCP_OBSERVE", "70000"}, {"VANTLE_VIEW_ZOOM", "5"}},
         [](const Args& a) {
             // Both fields keep their defaults; unlike a bad view width, these values cause no
             // warning.
             EXPECT_EQ(a.observe_port, 0);
             EXPECT_FLOAT_EQ(a.view_zoom, 1.0f);
         },
         ""},
        {"view width beats widescreen", {{"VANTLE_VIEW_WIDTH", "400"}, {"VANTLE_WIDESCREEN", "10"}},
         [](const Args& a) { EXPECT_EQ(a.view_width, 400); }, ""},
        {"invalid view width warns and falls back to widescreen",
         {{"VANTLE_VIEW_WIDTH", "100"}, {"VANTLE_WIDESCREEN", "10"}},
         [](const Args& a) { EXPECT_EQ(a.view_width, 260); },
         "[vantle:runtime] ignoring invalid VANTLE_VIEW_WIDTH='100' (expected >= 240)\n"},
        {"bad widescreen is ignored", {{"VANTLE_WIDESCREEN", "-4"}}, [](const Args& a) { EXPECT_EQ(a.view_width, 300); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args args;
        // 300 differs from the 240 base and from every override in the table, so a row can tell an
        // ignored variable from one that was applied: -4 leaves 300, while 10 gives 240 + 20 =
        // 260.
        args.view_width = 300;  // as if the command line had set it
        // Capturing must start before the calls and be ended by GetCapturedStderr before the next
        // row, as GoogleTest allows one capture at a time.
        testing::internal::CaptureStderr();
        // Both functions run for every row, so the expected text also shows that the other one
        // stayed silent.
        vantle::apply_bios_env_overrides(args, lookup_in(c.env));
        vantle::apply_view_env_overrides(args, lookup_in(c.env));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        c.check(args);
    }
    // The same kind of bad width as in the table, but quiet suppresses the warning.
    Args quiet;
    quiet.quiet = true;
    // A named table, not a temporary, because lookup_in only refers to it.
    const EnvTable bad{{"VANTLE_VIEW_WIDTH", "1"}};
    testing::internal::CaptureStderr();
    vantle::apply_view_env_overrides(quiet, lookup_in(bad));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
