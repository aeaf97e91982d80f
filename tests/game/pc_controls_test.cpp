// The PC controls: the settings file and its menu items, the hotkey block of config.ini, and the
// input callback on a console whose display mode and game keys the test sets.
#include <SDL.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include "host/host_window_internal.h"
#include "host/input_settings.h"
#include "host/settings_file.h"
#include "menu/runtime_ui.h"
#include "pc_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using pctest::PcTest;

// One bit per key, set while it is pressed, so keys held together are joined with "|": Select with
// L is 0x204.
constexpr u16 kA = 1, kB = 2, kSelect = 4, kR = 0x100, kL = 0x200;

// Gives a test its own directory and options. install() passes the path of a program that need not
// exist there; its directory decides where qel_pc.ini is looked for.
class pc_settings : public PcTest {
protected:
    fs::path ini() const { return dir.path() / "qel_pc.ini"; }
    void install() { qel_pc_controls_install(&options, (dir.path() / "qel").c_str()); }
    testfiles::TempDir dir;
    vantle::RunOptions options{};
};

TEST_F(pc_settings, NoFileGivesTheDefaultsAndWritesNothing) {
    install();
    EXPECT_FALSE(fs::exists(ini()));
    std::vector<std::string> args;
    qel_pc_controls_startup_args(args);
    // The default filter 0 adds no argument, so full screen is the one setting that shows up here.
    EXPECT_EQ(args, std::vector<std::string>{"--fullscreen=1"});
    EXPECT_EQ(options.input, &qel::input_frame);
    EXPECT_EQ(options.menu_item_count, 8u);
    EXPECT_EQ(options.touch_pad, 0);
    EXPECT_STREQ(options.menu_items[7].key, "qel.filter");
}

TEST_F(pc_settings, ValuesAreClampedAndAnUnfitLineEndsTheReading) {
    // Numbers outside a range go to its nearer end: 7 becomes 2, -3 becomes 0 and 5 becomes 1. The
    // comment line isn't a setting and ends the reading, so the mouse_buttons line below it has no
    // effect.
    dir.write("qel_pc.ini", "filter = 7\nresolution = -3\npc_layout = 5\nframe_rate=99999999999\n# a comment\nmouse_buttons = 0\n");
    install();
    EXPECT_EQ(qel::pc_settings().filter, 2);
    EXPECT_EQ(qelscene::qel_scene_settings()->resolution, 0);
    EXPECT_EQ(qel::pc_settings().pc_layout, 1);
    EXPECT_EQ(qelscene::qel_scene_settings()->frame_rate, 4) << "beyond int, then the range";
    EXPECT_EQ(qel::pc_settings().mouse_buttons, 1) << "after the comment the defaults stay";
    // pc_settings() outlives an install, so the values of the first reading are put back to the
    // defaults before the second.
    qel::pc_settings() = PcControlSettings{};
    // "x" is no number and ends the reading: smooth_motion before it is taken, while
    // native_renderer after it keeps its 1.
    dir.write("qel_pc.ini", "smooth_motion = 0\nshow_player = x\nnative_renderer = 0\n");
    install();
    EXPECT_EQ(qelscene::qel_scene_settings()->smooth_motion, 0);
    EXPECT_EQ(qelscene::qel_scene_settings()->native_renderer, 1);
}

TEST_F(pc_settings, MenuSetStoresSavesTheNineLinesAndRefusesOtherKeys) {
    install();
    // A value out of range is accepted and clamped, not refused. The file must show the stored 4,
    // not the 9 asked for, and all nine settings are written although one was set.
    EXPECT_TRUE(qel::ui_set("qel.frame_rate", 9));
    EXPECT_EQ(testfiles::read_text(ini()),
              "pc_layout = 1\nmouse_buttons = 1\nfullscreen = 1\nfilter = 0\nnative_renderer = 1\nresolution = 0\n"
              "smooth_motion = 1\nframe_rate = 4\nshow_player = 1\n");
    // -1 is no value a setting takes here, so a ui_get() that left it alone would show.
    int value = -1;
    EXPECT_TRUE(qel::ui_get("qel.frame_rate", &value));
    EXPECT_EQ(value, 4);
    EXPECT_TRUE(qel::ui_set("qel.show_player", 7));
    EXPECT_TRUE(qel::ui_get("qel.show_player", &value));
    EXPECT_EQ(value, 1);
    // The text is kept from just before the unknown key, to show that a refused set doesn't change
    // the file.
    const std::string before = testfiles::read_text(ini());
    EXPECT_FALSE(qel::ui_set("qel.volume", 3));
    EXPECT_FALSE(qel::ui_get("qel.volume", &value));
    EXPECT_EQ(testfiles::read_text(ini()), before);
}

TEST_F(pc_settings, FiltersBecomeStartArguments) {
    const struct {
        int filter, fullscreen;
        std::vector<std::string> args;
    } cases[] = {{1, 0, {"--linear-filter", "1"}}, {2, 2, {"--fullscreen=2", "--sharp-filter", "1"}}, {0, 0, {}}};
    // Full screen comes before the filter in the arguments, and 0 in either adds nothing. The
    // filter is passed by name, linear for 1 and sharp for 2, with "1" as its value, not as the
    // setting's number.
    for (const auto& c : cases) {
        qel::pc_settings().filter = c.filter;
        qel::pc_settings().fullscreen = c.fullscreen;
        std::vector<std::string> args;
        qel_pc_controls_startup_args(args);
        EXPECT_EQ(args, c.args) << c.filter;
    }
}

// The leading line feed puts an empty line between the block and the text before it. It is there
// in a new file as well.
constexpr char kBlock[] =
    "\n[KeyMap]\n# Hotkeys of the PC shell. Empty = unbound.\nFullscreen=Alt+Return\nPause=Shift+P\nTurbo=\nDisplayPerf=F3\n";

TEST(pc_hotkeys, TheBlockIsAddedOnceAndTheWindowReadsIt) {
    // sizeof counts the closing null, hence the - 1. The same length sets the end of the loop in
    // the test of failing writes.
    static_assert(sizeof kBlock - 1 == 112);
    testfiles::TempDir dir;
    const fs::path config = dir.path() / "config.ini";
    qel::ensure_hotkeys(dir.path().string());
    EXPECT_EQ(testfiles::read_text(config), kBlock);

    std::map<std::string, vantle::HotkeyBinding> found;
    // The block is read back with the window's own section reader and hotkey parser, so the test
    // shows that the text has a form they understand, not just that it was written.
    vantle::read_ini_section(config.string(), "KeyMap", [&](std::string_view key, std::string_view value) {
        found[std::string(key)] = vantle::parse_hotkey(std::string(value).c_str());
    });
    EXPECT_EQ(found["Fullscreen"].keycode, SDLK_RETURN);
    EXPECT_NE(found["Fullscreen"].modifiers & KMOD_ALT, 0);
    EXPECT_EQ(found["Pause"].keycode, SDLK_p);
    EXPECT_NE(found["Pause"].modifiers & KMOD_SHIFT, 0);
    EXPECT_EQ(found["Turbo"].keycode, 0) << "unbound";
    EXPECT_EQ(found["DisplayPerf"].keycode, SDLK_F3);

    // The text "[KeyMap]" anywhere, even in a comment, counts as the block being there, and the
    // file is left as it is. A last line without a line feed gets one first, or the block's own
    // would merely end that line and leave no empty one.
    const struct {
        const char* what;
        const char* before;
        std::string after;
    } cases[] = {{"[KeyMap] anywhere", "[Audio]\nvolume = 5\n; [KeyMap] in a comment\n", "[Audio]\nvolume = 5\n; [KeyMap] in a comment\n"},
                 {"no final line feed", "[Audio]\nvolume = 5", std::string("[Audio]\nvolume = 5\n") + kBlock},
                 {"final line feed", "[Audio]\n", std::string("[Audio]\n") + kBlock}};
    for (const auto& c : cases) {
        dir.write("config.ini", c.before);
        qel::ensure_hotkeys(dir.path().string());
        EXPECT_EQ(testfiles::read_text(config), c.after) << c.what;
    }
}

// A child that may write at most n bytes to any file (RLIMIT_FSIZE): every write cut short must
// leave config.ini as it was, with no temporary file beside it.
TEST(pc_hotkeys, AWriteFailingAfterAnyByteKeepsTheOldFile) {
    testfiles::TempDir dir;
    const std::string old_text = "[Audio]\nvolume = 5\n";
    // The old text has 19 bytes and the block 112, so a whole new file needs 131. The limits run
    // from 0 to 130, and thus stop the write at each byte short of the end.
    for (std::size_t n = 0; n < old_text.size() + sizeof kBlock - 1; ++n) {
        dir.write("config.ini", old_text);
        // The limit is set in a child because an ordinary process can't raise its hard limit
        // again; in the test process it would cut short later writes.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default this signal ends the process at the limit. Ignored, it lets the write
            // fail with an error, which ensure_hotkeys() then has to handle.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::close(2);  // the writer's message is expected
            qel::ensure_hotkeys(dir.path().string());
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(testfiles::read_text(dir.path() / "config.ini"), old_text) << n;
        // Counts the directory's entries after the child has ended; config.ini must be the one
        // left.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
        EXPECT_EQ(files, 1u) << "no temporary file left after " << n << " bytes";
    }
}

class pc_input : public PcTest {};

TEST_F(pc_input, InTheCityATapLastsUntilTheGameSeesIt) {
    // The key is down in frame 1 alone. In the city A stays pressed until the game's keys show it,
    // so seen at 5 it lasts 4 frames, and never seen it ends after 12. On the menu screen it lasts
    // as long as the key, 1 frame.
    const struct {
        const char* what;
        u16 display;
        int seen_at;  // frame from which the game's keys show A; 0: never
        int frames;   // frames A is pressed
    } cases[] = {{"city, seen at frame 5", pctest::kCity, 5, 4},
                 {"city, never seen", pctest::kCity, 0, 12},
                 {"menu screen", pctest::kMenuScreen, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one test body, so the fixture's setup is run again for each of them.
        SetUp();
        dispcnt(c.display);
        qel::pc_settings().mouse_buttons = 0;
        int pressed = 0;
        for (int f = 1; f <= 20; ++f) {
            if (f == 1) pctest::g_host.keys = {SDL_SCANCODE_J};
            if (f == 2) pctest::g_host.keys.clear();
            // The game's keys are set before the frame is run, so at frame 5 the callback already
            // sees A there and no longer presses it.
            game_keys(c.seen_at != 0 && f >= c.seen_at ? kA : 0);
            if ((frame() & kA) != 0) {
                // `pressed` counts the frames before this one, so frame f must find f - 1. A late
                // start or a gap makes the two differ.
                EXPECT_EQ(pressed + 1, f) << "pressed from the first frame on, without a gap";
                ++pressed;
            }
        }
        EXPECT_EQ(pressed, c.frames);
    }
}

TEST_F(pc_input, QHeldQueuesOneChangeAndEachPhaseEndsOnTheGamesKeysOrItsFrames) {
    dispcnt(pctest::kCity);
    qel::pc_settings().mouse_buttons = 0;
    // The game never registers Select or the shoulder while they are pressed, and shows them
    // still held while they are released: every phase runs to its frame limit.
    pctest::g_host.keys = {SDL_SCANCODE_Q};
    std::vector<u16> words;
    for (int f = 0; f < 100; ++f) {
        // One word is added per frame, so this is the number of frames already run. At 26 the two
        // pressing phases of 13 are over and the releases begin.
        const int step_frames = static_cast<int>(words.size());
        // The game's keys show the reverse of what each phase waits for: nothing during the
        // presses, both keys during the releases.
        game_keys(step_frames >= 26 ? static_cast<u16>(kSelect | kL) : 0);
        words.push_back(frame());
    }
    // Counts in the frames from `from` up to but not including `to`, so the ranges below join
    // without overlap: 13 + 13 + 11 + 11 = 48.
    const auto count = [&](int from, int to, u16 word) {
        int n = 0;
        for (int f = from; f < to; ++f) n += words[static_cast<std::size_t>(f)] == word;
        return n;
    };
    EXPECT_EQ(count(0, 13, kSelect), 13);
    EXPECT_EQ(count(13, 26, kSelect | kL), 13) << "Q: previous weapon, with L";
    EXPECT_EQ(count(26, 37, kSelect), 11);
    EXPECT_EQ(count(37, 48, 0), 11);
    EXPECT_EQ(count(48, 100, 0), 52) << "held Q queued only one change";

    // The game reading its keys a frame later: two frames a phase.
    SetUp();
    dispcnt(pctest::kCity);
    qel::pc_settings().mouse_buttons = 0;
    // Both keys go down in the same frame. One change must come of it, not two, and the run ends
    // with no key pressed.
    pctest::g_host.keys = {SDL_SCANCODE_E, SDL_SCANCODE_Q};
    std::vector<u16> quick;
    u16 last = 0;
    for (int f = 0; f < 8; ++f) {
        // The game sees the word that the frame before returned. Frame 0 presses Select, frame 1
        // finds it registered but still returns it, and frame 2 adds the shoulder, which makes two
        // frames a phase.
        game_keys(last);
        last = frame();
        quick.push_back(last);
    }
    const u16 shoulder = static_cast<u16>(kSelect | kL);
    EXPECT_EQ(quick, (std::vector<u16>{kSelect, kSelect, shoulder, shoulder, kSelect, kSelect, 0, 0}))
        << "Q with E is previous";
}

TEST_F(pc_input, AChangeOutsideTheCityIsDropped) {
    dispcnt(pctest::kMenuScreen);
    qel::pc_settings().mouse_buttons = 0;
    // The argument 1 asks for the next weapon, the change that presses R.
    qel_pc_controls_debug_cycle(1);
    EXPECT_EQ(frame(), 0);
    dispcnt(pctest::kCity);
    // Twenty frames in the city without a key show that the earlier request was dropped and not
    // kept for later.
    for (int f = 0; f < 20; ++f) EXPECT_EQ(frame(), 0);
    qel_pc_controls_debug_cycle(1);
    EXPECT_EQ(frame(), kSelect);
    // Select now counts as registered, yet the next frame still returns Select alone; R joins in
    // the frame after that.
    game_keys(kSelect);
    EXPECT_EQ(frame(), kSelect);
    EXPECT_EQ(frame(), kSelect | kR) << "E: next weapon, with R";
}

TEST_F(pc_input, DebugButtonsPressForTheirFrames) {
    dispcnt(pctest::kMenuScreen);
    qel::pc_settings().mouse_buttons = 0;
    // The first argument is the key word, here A, and the second the number of frames. The fourth
    // frame must be free again.
    qel_pc_controls_debug_buttons(1, 3);
    EXPECT_EQ(frame(), kA);
    EXPECT_EQ(frame(), kA);
    EXPECT_EQ(frame(), kA);
    EXPECT_EQ(frame(), 0);
}

TEST_F(pc_input, MouseButtonsOffHideTheCursorAndPressNothing) {
    dispcnt(pctest::kMenuScreen);
    qel::pc_settings().mouse_buttons = 0;
    // The pointer lies inside the window with both buttons down, so the setting is the reason why
    // nothing is pressed.
    pctest::g_host.pointer = qel::PcPointer{true, 10, 10, 240, 160, true, true};
    EXPECT_EQ(frame(), 0);
    // The host's list gets an entry when the cursor is switched. It must hold the one 0 here, and
    // still just that after the next frame, where the cursor stays hidden.
    EXPECT_EQ(pctest::g_host.cursor, std::vector<int>{0});
    qel::pc_settings().mouse_buttons = 1;
    dispcnt(pctest::kCity);
    EXPECT_EQ(frame(), kA | kB) << "in the city the buttons are A and B";
    EXPECT_EQ(pctest::g_host.cursor, std::vector<int>{0}) << "still hidden: no change";
}

TEST_F(pc_input, ANewDisplayModeIsSavedAtTheThirtiethTick) {
    testfiles::TempDir dir;
    // No file exists yet, so the defaults hold; the path given here is also where the later save
    // goes.
    qel::load_pc_settings((dir.path() / "qel_pc.ini").string());
    pctest::g_host.flags = 0;  // windowed
    // Frames 1 to 29 run with a window that differs from the stored full screen. Until the
    // thirtieth, neither the setting nor the file may follow it, so a mode that lasts a shorter
    // time isn't saved.
    for (int f = 1; f < 30; ++f) frame();
    EXPECT_FALSE(fs::exists(dir.path() / "qel_pc.ini"));
    EXPECT_EQ(qel::pc_settings().fullscreen, 1);
    frame();
    EXPECT_EQ(qel::pc_settings().fullscreen, 0);
    EXPECT_NE(testfiles::read_text(dir.path() / "qel_pc.ini").find("fullscreen = 0\n"), std::string::npos);
}

}  // namespace
