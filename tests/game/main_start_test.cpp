// The program's start-up with a spy in place of every outside call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "game_hooks.h"
#include "main_start.h"
#include "rom_patch.h"

namespace {

// Record and controls of the fake start-up. run hands qel_main the functions from spy_calls; each
// appends its name to log, some also keep what they were given, and the switches make a step fail
// or change its result. There is one global instance because lambdas without captures can reach
// nothing else, so it must be reset before each run.
struct Spy {
    std::vector<std::string> log;
    std::vector<std::string> session;  // what run_game got
    std::vector<std::string> raw_argv;  // what the online installer got
    std::string tag;
    const vantle::RunOptions* options_seen = nullptr;
    // Set only inside run_game, so it also stays false when the session never starts.
    bool options_ok = false;
    // Behaviour switches.
    bool online_fails = false;
    // Makes the netplay parser throw, where online_fails makes its step return false with a
    // message.
    bool parser_throws = false;
    bool netplay = false;
    // Arguments the online step appends, as if it had set up a connection.
    std::vector<std::string> online_adds;
};
Spy spy;

// The functions are matched to the members of MainCalls by position, so a change of order there
// has to be repeated here.
qel::MainCalls spy_calls() {
    return qel::MainCalls{
        [](const char*) { spy.log.push_back("crash_report"); },
        []() -> qelscene::NetplaySetup {
            spy.log.emplace_back(std::string_view("scene_netplay_setup"));
            return nullptr;
        },
        [](const char* id, const char* build, const char* content, qelscene::NetplaySetup) {
            // Logs the lengths of the two identities, not their text, so the expected order does
            // not change with each build.
            spy.log.push_back(std::string("launch ") + id + " " + std::to_string(std::strlen(build)) + " " +
                              std::to_string(std::strlen(content)));
            auto launch = std::make_shared<vantle::GbaNetplayLaunch>();
            // Deliberately not the 1 that run_game checks for: the check passes only if the
            // start-up sets the value itself.
            launch->supported_devices = 7;
            return launch;
        },
        [](std::vector<std::string>& arguments, const char* tag, std::string& error) {
            spy.log.push_back("prepare_online");
            spy.tag = tag;
            if (spy.online_fails) {
                error = "room closed";
                return false;
            }
            // Changes the start-up's own argument list in place, so the additions reach the later
            // steps and the session.
            arguments.insert(arguments.end(), spy.online_adds.begin(), spy.online_adds.end());
            return true;
        },
        [](std::vector<std::string>&, vantle::GbaNetplayLaunch& launch) {
            spy.log.push_back("parse_netplay");
            if (spy.parser_throws) throw std::invalid_argument("bad --netplay-port");
            // Decides whether the start-up goes on to call scene_netplay.
            launch.enabled = spy.netplay;
        },
        [](vantle::GbaNetplayLaunch&) { spy.log.push_back("scene_netplay"); },
        [](const char* name, int enabled) {
            spy.log.push_back(std::string("hook ") + name + " " + std::to_string(enabled));
            return 1;
        },
        [](vantle::RunOptions*) { spy.log.push_back("scene_install"); },
        [](vantle::RunOptions*, const char* argv0) { spy.log.push_back(std::string("pc_install ") + argv0); },
        [](vantle::RunOptions*, int argc, char** argv, const char* tag) {
            spy.log.push_back("online_install");
            // Copies the strings, so the test can compare them after the call has returned.
            spy.raw_argv.assign(argv, argv + argc);
            // Overwrites the tag kept by prepare_online; after a full run the tag checked is the
            // one given here.
            spy.tag = tag;
        },
        [](std::vector<std::string>& out) {
            spy.log.push_back("startup_args");
            // Stands for a saved display choice; its place in the session arguments shows where,
            // and whether, the start-up inserted it.
            out.push_back("--fullscreen=1");
        },
        [](int argc, const char* const* argv, const vantle::RunOptions& options) {
            spy.log.push_back("run_game");
            spy.session.assign(argv, argv + argc);
            // The title is compared as text and the hooks as function addresses, so another
            // function of the same behaviour would not pass.
            spy.options_ok = std::string(options.title) == "Varnhollow Ridozav" &&
                             options.rom_preparation == qel::restore_multiplayer_menu &&
                             options.ground_layer_predicate == qel::ground_layer_is_affine &&
                             options.debug_command == qel::debug_tcp_command && options.window_resizable == 1 &&
                             options.fps_readout == 1 && options.expected_rom_sha1 != nullptr &&
                             options.netplay_launch != nullptr && options.netplay_launch->supported_devices == 1;
            // An unusual code that can be followed: it must reach after_match and come back as the
            // result of qel_main.
            return 42;
        },
        [](int code) { spy.log.push_back("after_match " + std::to_string(code)); },
        [](int, const char* const*) { return -1; }};
}

// Takes the strings by value because argv needs writable characters; the pointers stay valid until
// qel_main has returned.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    static std::vector<std::string> keep;  // argv strings outlive the call for the spies
    keep = args;
    return qel::qel_main(static_cast<int>(argv.size()), argv.data(), spy_calls());
}

class MainStart : public ::testing::Test {
protected:
    void SetUp() override { spy = Spy{}; }
};

// Two rules at once. --online-ended with its message and --no-launcher are taken out, except in
// argument 0. Saved choices go in right after argument 0, unless some argument already decides the
// display or marks a special run.
TEST_F(MainStart, FiltersArgumentsAndAddsDisplayChoicesOnlyWhenNoneWasMade) {
    using Args = std::vector<std::string>;
    // Arguments are compared whole and without regard to their role: "--tcp" counts even as the
    // value of --title, while "--linear-filter=1" does not count as "--linear-filter".
    const struct {
        const char* what;
        Args in;
        Args session;
    } cases[] = {
        {"plain: saved choices first", {"qel", "--rom", "g.gba"}, {"qel", "--fullscreen=1", "--rom", "g.gba"}},
        {"a value option last keeps its missing value", {"qel", "--dump-state"}, {"qel", "--fullscreen=1", "--dump-state"}},
        {"--online-ended with its message", {"qel", "--online-ended", "bye", "--rom", "g"}, {"qel", "--fullscreen=1", "--rom", "g"}},
        {"--online-ended last", {"qel", "--rom", "g", "--online-ended"}, {"qel", "--fullscreen=1", "--rom", "g"}},
        {"--no-launcher anywhere after 0", {"qel", "--no-launcher", "--rom", "g", "--no-launcher"}, {"qel", "--fullscreen=1", "--rom", "g"}},
        {"argument 0 --no-launcher stays", {"--no-launcher", "--rom", "g"}, {"--no-launcher", "--fullscreen=1", "--rom", "g"}},
        {"--fullscreen=0 is a choice", {"qel", "--fullscreen=0"}, {"qel", "--fullscreen=0"}},
        {"--fullscreen", {"qel", "--fullscreen"}, {"qel", "--fullscreen"}},
        {"--linear-filter", {"qel", "--linear-filter"}, {"qel", "--linear-filter"}},
        {"--sharp-filter", {"qel", "--sharp-filter"}, {"qel", "--sharp-filter"}},
        {"--no-window", {"qel", "--no-window"}, {"qel", "--no-window"}},
        {"--frames", {"qel", "--frames", "9"}, {"qel", "--frames", "9"}},
        {"--replay-diagnostic", {"qel", "--replay-diagnostic", "r"}, {"qel", "--replay-diagnostic", "r"}},
        {"a value equal to --tcp", {"qel", "--title", "--tcp"}, {"qel", "--title", "--tcp"}},
        {"--linear-filter=1 is not a filter choice", {"qel", "--linear-filter=1"}, {"qel", "--fullscreen=1", "--linear-filter=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once per test, not per case, so the loop clears the record itself.
        spy = Spy{};
        EXPECT_EQ(run(c.in), 42);
        EXPECT_EQ(spy.session, c.session);
    }
}

TEST_F(MainStart, CallsInOrderWithTheRawArgumentsAndTheTag) {
    spy.online_adds = {"--netplay-peer", "1.2.3.4"};
    EXPECT_EQ(run({"qel", "--online-ended", "msg", "--rom", "g"}), 42);
    // The log is compared entry by entry, so an extra, missing or moved call fails. scene_netplay
    // is absent because netplay is off here.
    const std::vector<std::string> order = {"crash_report",
                                            "scene_netplay_setup",
                                            "launch vedividera-rav 64 64",
                                            "prepare_online",
                                            "parse_netplay",
                                            "hook qel.link_irq 1",
                                            "hook qel.mp_events 1",
                                            "scene_install",
                                            "pc_install qel",
                                            "online_install",
                                            "startup_args",
                                            "run_game",
                                            "after_match 42"};
    EXPECT_EQ(spy.log, order);
    EXPECT_TRUE(spy.options_ok);
    // The online installer gets the command line untouched, still with the --online-ended pair
    // that the session no longer sees.
    EXPECT_EQ(spy.raw_argv, (std::vector<std::string>{"qel", "--online-ended", "msg", "--rom", "g"}));
    // 7 characters of prefix and the first 16 of the 64-character build identity.
    EXPECT_EQ(spy.tag.size(), 23u);
    EXPECT_EQ(spy.tag, qel::online_tag());
    EXPECT_EQ(spy.tag.substr(0, 7), "qel-pc-");
    EXPECT_EQ(spy.tag.substr(7), std::string(qel::kBuildIdentity, 16));
    // The saved display choices come before the player's arguments and what the online step wrote.
    EXPECT_EQ(spy.session, (std::vector<std::string>{"qel", "--fullscreen=1", "--rom", "g", "--netplay-peer", "1.2.3.4"}));
}

TEST_F(MainStart, NetplaySwitchesTheRendererBeforeAnythingIsInstalled) {
    spy.netplay = true;
    EXPECT_EQ(run({"qel"}), 42);
    // Position in the log; a name that was not logged gives the log's size, which is past every
    // real entry and so fails the order checks below.
    const auto at = [](const char* name) { return std::find(spy.log.begin(), spy.log.end(), name) - spy.log.begin(); };
    // Directly after the parser, which is the step that finds out whether netplay is on.
    EXPECT_EQ(at("scene_netplay"), at("parse_netplay") + 1);
    EXPECT_LT(at("scene_netplay"), at("hook qel.link_irq 1"));
    EXPECT_LT(at("scene_netplay"), at("scene_install"));
}

// A step that returns false and one that throws end alike: one line on stderr, result 1 and no
// further call.
TEST_F(MainStart, FailuresEndBeforeInstallersAndPlugins) {
    const struct {
        const char* what;
        bool online_fails, parser_throws;
        const char* message;
        const char* last;
    } cases[] = {{"online preparation", true, false, "online: room closed\n", "prepare_online"},
                 {"netplay parser", false, true, "netplay: bad --netplay-port\n", "parse_netplay"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before the switches are set, or it would clear them again.
        spy = Spy{};
        spy.online_fails = c.online_fails;
        spy.parser_throws = c.parser_throws;
        // Capture starts before the run and ends when the text is fetched, so each case needs its
        // own pair.
        testing::internal::CaptureStderr();
        EXPECT_EQ(run({"qel", "--rom", "g"}), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // Fatal, because back() on an empty log is undefined.
        ASSERT_FALSE(spy.log.empty());
        // The failing step is the last entry, so neither the installers, the game nor after_match
        // ran.
        EXPECT_EQ(spy.log.back(), c.last);
    }
}

}  // namespace
