// The session's settings menu on a window of SDL's dummy drivers: this game's sections and items,
// changes applied at once and the persisted ones saved to config.ini [Menu], the saved values
// applied at the next start unless their option was given, the strict reading of bad files, the
// game's keys passed to the game, and the one-shot requests left for the frame.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_window_internal.h"
#include "session/session_menu.h"
#include "support/temp_dir.h"
#include "menu/runtime_ui.h"

namespace {

using vantle::session::RuntimeUiContext;
using vantle::session::SessionMenu;

// The search moves on by one character after a match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Goes through the sections in menu order and returns the first item with this key, or null if
// there is none. Some tests use the result directly, so their key has to be in the menu.
const RecompRuntimeUiItem* find_item(const RecompRuntimeUi* menu, const char* key) {
    for (uint64_t section = 0; section < 16; ++section) {
        const uint64_t n = recomp_runtime_ui_section_item_count(menu, section);
        for (uint64_t i = 0; i < n; ++i) {
            const RecompRuntimeUiItem* item = recomp_runtime_ui_section_item(menu, section, i);
            if (item && item->key && std::strcmp(item->key, key) == 0) return item;
        }
    }
    return nullptr;
}

// The game's side: one graphics item and one under "Controls", whose values it keeps.
std::vector<std::string> g_game_sets;
// The callbacks get no context argument, so the game's state lives in globals, which SetUp resets
// for each test.
int g_game_layout = 0;

// For another key, game.smooth included, the value stays untouched and false tells the caller
// there is no answer.
bool game_get(const char* key, int* value) {
    if (std::strcmp(key, "game.layout") != 0) return false;
    *value = g_game_layout;
    return true;
}

// The call is logged before the key is checked, so a refused key shows up in g_game_sets as well.
bool game_set(const char* key, int value) {
    g_game_sets.push_back(std::string(key) + "=" + std::to_string(value));
    if (std::strcmp(key, "game.layout") != 0) return false;
    g_game_layout = value;
    return true;
}

bool any_ground_layer(int, int) { return false; }

// The section name decides where an item lands: "Graphics" joins the session's section behind its
// own items, while "Controls" becomes a section of its own at the end.
const RecompRuntimeUiItem kGameItems[] = {
    {"game.smooth", "Graphics", "Smooth motion", nullptr, RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
    {"game.layout", "Controls", "WASD layout", nullptr, RECOMP_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
};

// A test first writes config.ini or changes the options if it needs to, then calls start(), and
// after that works through set, get and action, which call the session's callbacks directly
// instead of sending key presses.
class SessionMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(window.open(2, 0, 0, nullptr, nullptr, false, false, false, false, 0));
        vantle::set_run_option_defaults(options);
        options.ground_layer_predicate = any_ground_layer;  // as this game sets it
        options.menu_items = kGameItems;
        // Has to match the number of entries in kGameItems; an entry added there without raising
        // this would not be offered to the menu.
        options.menu_item_count = 2;
        options.menu_get = game_get;
        options.menu_set = game_set;
        g_game_sets.clear();
        g_game_layout = 0;
        // This only names the file. Tests can therefore start without one, or point the path
        // elsewhere before start().
        config = dir / "config.ini";
    }
    void TearDown() override {
        // The menu lets go of the window before the window closes, and SDL shuts down last. A test
        // may have released the menu already, so this can be a second release.
        menu.release();
        window.close();
        SDL_Quit();
    }
    // Attaches the menu (volume 80, as a "--volume 80" start would leave it) and applies the
    // saved values of config.ini.
    void start(const std::vector<std::string>& given_flags = {}) {
        // Set ahead of load_saved, so a volume still at 80 afterwards shows that no saved volume
        // was applied.
        window.set_volume(80);
        vantle::session::SessionMenuLinks links;
        // The links object ends with this function, but what it points to are fixture members that
        // stay alive while the menu writes to them.
        links.resolution_scale = &resolution;
        links.requests = &requests;
        // A failed assertion here leaves only start(), not the test that called it.
        ASSERT_TRUE(menu.attach(window, options, links));
        menu.load_saved(config.string(), given_flags);
    }
    // A missing key is recorded as a failure and gives 0, the same number as a refused set; the
    // message with the key tells the two apart.
    int set(const char* key, int32_t value) {
        const RecompRuntimeUiItem* item = find_item(menu.menu(), key);
        EXPECT_NE(item, nullptr) << key;
        return item ? vantle::session::runtime_ui_set(&menu.context(), item, value) : 0;
    }
    int get(const char* key) {
        // The -1 is what a test sees if the item is missing or the getter does not write a value.
        int32_t value = -1;
        const RecompRuntimeUiItem* item = find_item(menu.menu(), key);
        EXPECT_NE(item, nullptr) << key;
        if (item) {
            EXPECT_EQ(vantle::session::runtime_ui_get(&menu.context(), item, &value), 1) << key;
        }
        return value;
    }
    int action(const char* key) {
        const RecompRuntimeUiItem* item = find_item(menu.menu(), key);
        EXPECT_NE(item, nullptr) << key;
        return item ? vantle::session::runtime_ui_action(&menu.context(), item) : 0;
    }

    testfiles::TempDir dir;
    std::filesystem::path config;
    vantle::HostWindow window;
    vantle::RunOptions options{};
    vantle::session::HostServiceMenu requests;
    s32 resolution = 1;
    // Declared last and so destroyed first, while the window, the options and the linked request
    // and resolution fields still exist.
    SessionMenu menu;
};

TEST_F(SessionMenuTest, ThisGamesMenuListsItsSectionsInOrder) {
    start();
    std::vector<std::vector<std::string>> sections;
    for (uint64_t section = 0; section < 16; ++section) {
        const uint64_t n = recomp_runtime_ui_section_item_count(menu.menu(), section);
        // Stops at the first empty index, so a gap between sections would cut the list short and
        // fail the comparison.
        if (n == 0) break;
        std::vector<std::string> labels;
        for (uint64_t i = 0; i < n; ++i) labels.push_back(recomp_runtime_ui_section_item(menu.menu(), section, i)->label);
        sections.push_back(labels);
    }
    const std::vector<std::vector<std::string>> expected = {
        {"Fullscreen", "Window scale", "Resolution scale", "Show FPS"},
        {"Integer scaling", "Linear filter", "Scanlines", "Scanline strength", "Smooth motion"},
        {"Audio", "Volume"},
        {"Resume game", "Save state", "Load state", "State slot"},
        {"WASD layout"},
    };
    EXPECT_EQ(sections, expected);
    EXPECT_EQ(find_item(menu.menu(), "system.state_slot")->maximum, 9);
    // The window's backend holds a plain pointer to the menu, which would dangle if release did
    // not clear it.
    EXPECT_EQ(window.backend_for_tests()->menu, menu.menu());
    menu.release();
    EXPECT_EQ(window.backend_for_tests()->menu, nullptr) << "the destroyed menu is detached";
}

TEST_F(SessionMenuTest, AVolumeStepIsSavedBehindTheOtherSections) {
    // The [Menu] section starts out ahead of [Launcher], with a comment line and no spaces around
    // the equals sign. The save drops the old section with its comment and writes a new one at the
    // end of the file.
    dir.write("config.ini", "[Menu]\n# saved by the menu\naudio.volume=50\n[Launcher]\nintegerscale = 1\n");
    start();
    EXPECT_EQ(window.volume(), 50) << "the saved volume is applied";
    EXPECT_EQ(set("audio.volume", 55), 1);
    EXPECT_EQ(window.volume(), 55);
    EXPECT_EQ(testfiles::read_text(config), "[Launcher]\nintegerscale = 1\n\n[Menu]\naudio.volume = 55\n");
    // The stored number is what the window accepted.
    EXPECT_EQ(set("audio.volume", 130), 1);
    EXPECT_EQ(testfiles::read_text(config), "[Launcher]\nintegerscale = 1\n\n[Menu]\naudio.volume = 100\n");
}

TEST_F(SessionMenuTest, SavedValuesApplyUnlessTheirOptionWasGiven) {
    dir.write("config.ini",
              "[Menu]\naudio.volume = 30\naudio.enabled = 0\ndisplay.window_scale = 4\ngraphics.scanline_strength = 50\n"
              "graphics.resolution_scale = 300\nsystem.state_slot = 12\nassist.fast_forward_speed = 1\n"
              "game.layout = 1\n");
    const bool audio_on = window.audio_enabled();
    // One flag can cover several keys: --volume holds back audio.volume and audio.enabled. The
    // keys whose options are not listed still apply.
    start({"--volume", "--scanline-strength"});
    EXPECT_EQ(window.volume(), 80) << "--volume keeps the saved volume unapplied";
    EXPECT_EQ(window.audio_enabled(), audio_on) << "--volume keeps the saved enabled flag unapplied";
    EXPECT_EQ(window.scanline_strength(), 35) << "--scanline-strength keeps the saved strength unapplied";
    EXPECT_EQ(window.window_scale(), 4);
    EXPECT_EQ(resolution, 128) << "limited to 1..128";
    EXPECT_EQ(get("system.state_slot"), 9) << "a saved slot beyond the count applies as the count";
    // The file says 1, but the speed in the requests is 2.
    EXPECT_EQ(requests.assist_fast_forward_speed, 2);
    EXPECT_EQ(g_game_layout, 0) << "saved values never reach the game's callbacks";
    EXPECT_TRUE(g_game_sets.empty());

    // Released so that start() can attach the same menu object to the same window again, now with
    // a different file.
    menu.release();
    dir.write("config.ini", "[Menu]\nsystem.state_slot = 0\n");
    start();
    EXPECT_EQ(get("system.state_slot"), 1) << "a saved 0 applies as 1";
}

TEST_F(SessionMenuTest, NoSavedWindowScaleWhenFullscreen) {
    window.set_fullscreen(1);
    if (window.fullscreen() != 1) GTEST_SKIP() << "SDL's dummy driver did not go fullscreen";
    dir.write("config.ini", "[Menu]\ndisplay.window_scale = 5\n");
    start();
    // The scale is compared after the return to a windowed state. It must be the 2 that SetUp
    // passed to window.open, not the saved 5.
    window.set_fullscreen(0);
    EXPECT_EQ(window.window_scale(), 2);
}

TEST_F(SessionMenuTest, AGameKeyReachesTheGameAndNeverTheFile) {
    start();
    EXPECT_EQ(set("game.layout", 1), 1);
    EXPECT_EQ(g_game_sets, std::vector<std::string>{"game.layout=1"});
    EXPECT_EQ(get("game.layout"), 1);
    // A set that goes to the game does not even create the file; the first persisted key of the
    // session, further down, does.
    EXPECT_FALSE(std::filesystem::exists(config)) << testfiles::read_text(config);
    EXPECT_EQ(set("game.smooth", 1), 0) << "the game's answer";
    EXPECT_EQ(set("graphics.scanlines", 1), 1);
    // With no text ahead of it, the section starts without a blank line.
    EXPECT_EQ(testfiles::read_text(config), "[Menu]\ngraphics.scanlines = 1\n");
}

TEST_F(SessionMenuTest, CorruptFilesGiveDefaultsWithOneMessageEach) {
    using namespace std::string_literals;
    const std::string outside = "[KeyMap]\nPause=Shift+P\nName=\xff\xfe\xc3\n";
    struct Case {
        const char* what;
        // A std::string with the s suffix keeps the NUL byte of the first case; a plain C string
        // would end there.
        std::string menu_lines;
        int volume;  // after the saved values
        int messages;
    } cases[] = {
        {"NUL bytes", "audio.volume = 4\0\n"s, 80, 1},
        {"invalid UTF-8 in another section", "audio.volume = 40\n", 40, 0},
        {"a 100 KB line", "audio.volume = " + std::string(100'000, '7') + "\n", 80, 1},
        {"no digits", "audio.volume = abc\n", 80, 1},
        {"beyond 32 bits", "audio.volume = 99999999999\n", 80, 1},
        {"a 100 KB key is not ours", std::string(100'000, 'k') + " = x\n", 80, 0},
    };
    for (const Case& c : cases) {
        dir.write("config.ini", outside + "\n[Menu]\n" + c.menu_lines);
        ::testing::internal::CaptureStderr();
        // Each round sets the volume back to 80 first, so an expected 80 means the line was
        // ignored, not that an earlier round's value remained.
        start();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(window.volume(), c.volume) << c.what;
        EXPECT_EQ(count_of(log, "[vantle:runtime] config.ini line 6: ignored [Menu] value for audio.volume\n"),
                  c.messages)
            << c.what << ": " << log.substr(0, 300);
        // The count above matches the exact line; this one makes sure that no other runtime
        // message was logged.
        EXPECT_EQ(count_of(log, "[vantle:runtime]"), c.messages) << c.what;
        // A change forces a rewrite of the damaged file, which shows what the save keeps.
        EXPECT_EQ(set("graphics.scanlines", 1), 1);
        const std::string after = testfiles::read_text(config);
        // The 8 is the length of the blank line's newline, "[Menu]" and its newline: 1 + 6 + 1.
        EXPECT_EQ(after.substr(0, outside.size() + 8), outside + "\n[Menu]\n") << c.what;
        menu.release();
    }
}

TEST_F(SessionMenuTest, ADirectoryOrAHugeFileIsLeftAloneWithOneMessage) {
    // 2u << 20 is 2,097,152 bytes, twice the limit. The valid volume line behind them would show
    // up as 5 if the file were read after all.
    const std::string huge = std::string(2u << 20, '#') + "\n[Menu]\naudio.volume = 5\n";
    for (const bool directory : {true, false}) {
        // The first round leaves a directory at this path, so remove_all is needed to make room
        // for the file.
        std::filesystem::remove_all(config);
        if (directory) std::filesystem::create_directory(config);
        else dir.write("config.ini", huge);
        ::testing::internal::CaptureStderr();
        start();
        // The load and the two sets each run into the unusable file, yet the log may hold one
        // message for all of them.
        EXPECT_EQ(set("audio.volume", 60), 1);
        EXPECT_EQ(set("audio.volume", 65), 1);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(window.volume(), 65) << "the value stays applied";
        EXPECT_EQ(count_of(log, "[vantle:runtime]"), 1) << log;
        EXPECT_EQ(count_of(log, "config.ini is not a regular file of at most 1 MiB"), 1) << log;
        if (directory) {
            EXPECT_TRUE(std::filesystem::is_directory(config));
        } else {
            EXPECT_EQ(testfiles::read_text(config), huge);
        }
        menu.release();
    }
}

TEST_F(SessionMenuTest, AFailedSaveIsReportedOnceAndTheValueStaysApplied) {
    // The directory "gone" is never created, so there is no place to save to.
    config = dir / "gone" / "config.ini";
    // Started before the capture begins, so the log holds only what the two sets print.
    start();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(set("audio.volume", 60), 1);
    EXPECT_EQ(set("audio.volume", 65), 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(window.volume(), 65);
    EXPECT_EQ(count_of(log, "[vantle:runtime] could not save config.ini: "), 1) << log;
    // A single newline in the whole log means nothing else was printed, with or without the
    // runtime prefix.
    EXPECT_EQ(count_of(log, "\n"), 1) << log;
}

// At namespace scope so that the clock lambda, which captures nothing, can read it.
s64 g_now_ns = 0;

TEST_F(SessionMenuTest, RequestsWaitForTheFrameAndQuitNeedsTwoPressesWithinThreeSeconds) {
    start();
    // The menu is opened first, since otherwise the later check that the action closes it would
    // pass without proving anything.
    recomp_runtime_ui_open(menu.menu());
    EXPECT_EQ(set("system.state_slot", 4), 1);
    EXPECT_EQ(action("system.save_state"), 1);
    // The action only notes the slot number for the frame to pick up; 0 in the field beside it
    // means that no load is waiting.
    EXPECT_EQ(requests.pending_save_slot, 4);
    EXPECT_EQ(requests.pending_load_slot, 0);
    EXPECT_FALSE(recomp_runtime_ui_is_open(menu.menu())) << "the action closes the menu";
    EXPECT_EQ(action("system.load_state"), 1);
    EXPECT_EQ(requests.pending_load_slot, 4);
    // The slot number is persisted, while the save and load actions leave nothing in the file.
    EXPECT_EQ(testfiles::read_text(config), "[Menu]\nsystem.state_slot = 4\n");

    // The quit action is not in this game's menu; its callback still answers the key.
    RuntimeUiContext& c = menu.context();
    c.clock_ns = [] { return g_now_ns; };
    // Built by hand because find_item would return null for this key; the callback is given the
    // item itself, not a position in the menu.
    const RecompRuntimeUiItem quit{"system.quit", "System", "Quit game", nullptr, RECOMP_RUNTIME_UI_ACTION,
                                   0, 0, 0, nullptr, 0, nullptr};
    // The presses come at 10 s, 14 s and 16 s. The second is 4 s after the first and too late, so
    // it counts as a new first press; the third follows it by 2 s and quits. Measured from 10 s it
    // would be 6 s late, so this also proves the restart.
    g_now_ns = 10'000'000'000;
    EXPECT_EQ(vantle::session::runtime_ui_action(&c, &quit), 1);
    g_now_ns += 4'000'000'000;
    EXPECT_EQ(vantle::session::runtime_ui_action(&c, &quit), 1);
    EXPECT_FALSE(requests.quit_request) << "4 s apart: the second press starts a new window";
    g_now_ns += 2'000'000'000;
    EXPECT_EQ(vantle::session::runtime_ui_action(&c, &quit), 1);
    EXPECT_TRUE(requests.quit_request) << "2 s apart: quit";
}

TEST_F(SessionMenuTest, WithAssistToolsTheSwitchGatesSlotsAndFastForward) {
    // The options are changed before start(), because attach builds the menu from them.
    options.assist_tools = 1;
    options.rewind_seconds = 10;
    start();
    // The std::string makes this a comparison of the text rather than of two pointers.
    EXPECT_EQ(find_item(menu.menu(), "assist.rewind")->section_path, std::string("Assist Tools"));
    EXPECT_EQ(find_item(menu.menu(), "system.state_slot")->section_path, std::string("Assist Tools"));
    ASSERT_EQ(set("assist.enabled", 0), 1);
    for (const char* key : {"system.state_slot", "system.save_state", "assist.fast_forward", "assist.rewind"})
        EXPECT_EQ(vantle::session::runtime_ui_enabled(&menu.context(), find_item(menu.menu(), key)), 0) << key;
    // The switch itself has to stay enabled, or the tools could not be turned on again from the
    // menu.
    EXPECT_EQ(vantle::session::runtime_ui_enabled(&menu.context(), find_item(menu.menu(), "assist.enabled")), 1);
    ASSERT_EQ(set("assist.enabled", 1), 1);
    ASSERT_EQ(set("assist.fast_forward", 1), 1);
    EXPECT_TRUE(requests.assist_fast_forward);
    ASSERT_EQ(set("assist.enabled", 0), 1);
    EXPECT_FALSE(requests.assist_fast_forward) << "switching the tools off ends fast-forward";
    // Fast-forward was set as well but is not persisted; the file holds just the last state of the
    // switch.
    EXPECT_EQ(testfiles::read_text(config), "[Menu]\nassist.enabled = 0\n");
}

}  // namespace
