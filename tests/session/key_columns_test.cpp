// The input and frame-start hooks seen from the guest: the key-columns program paints each
// frame's KEYINPUT and the halfword at 0x02000010 as one column, and the input harness holds A
// for 10 frames after a tap. Headless: a tap queued through the touch debug commands, cheats
// (valid and invalid) and the walking demo input. Under an X server of their own
// (ViewInputX11, display :72): the adaptive view following a 1920x1080 window, the menu
// keeping the input callback out, and keys recorded in the window replaying headless to the
// same picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qel_run.h"
#include "session/input_trace.h"

namespace {

using qel::operator+;

constexpr int kColumns = 240;
constexpr u16 kReleased = 0x3FF;
constexpr u16 kAPressed = 0x3FE;

// The program's columns in a 240x160 dump: keys (active low, as read) and halfword per column.
struct Columns {
    std::vector<u16> keys;
    std::vector<u16> values;
};

bool lit(const std::vector<u8>& rgb, int x, int y, int channel) {
    return rgb[(static_cast<std::size_t>(y) * kColumns + static_cast<std::size_t>(x)) * 3 + channel] > 128;
}

Columns read_columns(const std::filesystem::path& dump) {
    Columns c;
    const std::vector<u8> rgb = qel::decoded_rgb(dump);
    if (rgb.size() != std::size_t{kColumns} * 160 * 3) return c;
    for (int x = 0; x < kColumns; ++x) {
        u16 keys = 0, value = 0;
        for (int bit = 0; bit < 10; ++bit)
            if (!lit(rgb, x, bit * 8 + 4, 0)) keys = static_cast<u16>(keys | 1u << bit);
        for (int bit = 0; bit < 16; ++bit)
            if (lit(rgb, x, 80 + bit * 5 + 2, 1)) value = static_cast<u16>(value | 1u << bit);
        c.keys.push_back(keys);
        c.values.push_back(value);
    }
    return c;
}

int count_of(const std::vector<u16>& values, u16 wanted) {
    return static_cast<int>(std::count(values.begin(), values.end(), wanted));
}

// True when the columns equal `keys_at(frame)` for 240 consecutive frames in the painted order:
// some column was painted last (frame `last`), the one after it first.
template <typename KeysAt>
bool columns_follow(const std::vector<u16>& keys, u64 first_last, u64 last_last, KeysAt keys_at) {
    for (int newest = 0; newest < kColumns; ++newest) {
        for (u64 last = first_last; last <= last_last; ++last) {
            bool all = true;
            for (int age = 0; age < kColumns && all; ++age)
                all = keys[static_cast<std::size_t>((newest - age + kColumns) % kColumns)] == keys_at(last - age);
            if (all) return true;
        }
    }
    return false;
}

std::filesystem::path program() { return testfiles::program_image("key_columns"); }

const std::vector<std::string> kHeadless = {"--no-window", "--bios-skip-intro", "--dump-png", "last.png"};

class KeyColumns : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_TESTROMS();  // the open BIOS
        if (!qel::have_imagemagick()) GTEST_SKIP() << "ImageMagick is missing";
    }
    qel::Result run(const std::vector<std::string>& args, const std::string& environment) {
        const qel::Result r = box.run(args + qel::cartridge_args(program()), environment);
        columns = read_columns(box / "last.png");
        return r;
    }
    qel::Sandbox box{VANTLE_INPUT_HARNESS_BIN};
    Columns columns;
};

TEST_F(KeyColumns, ATapHoldsAForTenFrames) {
    const qel::Result r = run(kHeadless + std::vector<std::string>{"--frames", "300"}, "HARNESS_ACTIONS=200:tap");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(columns.keys.size(), std::size_t{kColumns});
    EXPECT_TRUE(r.out_has("touch_policy=ENABLED claims=0x0\n")) << r.out;
    EXPECT_TRUE(r.out_has("input_harness tap frame=200 reply={\"ok\":true")) << r.out;
    EXPECT_EQ(count_of(columns.keys, kAPressed), 10);
    EXPECT_EQ(count_of(columns.keys, kReleased), kColumns - 10);
    // The ten are one run of columns.
    int starts = 0;
    for (int x = 0; x < kColumns; ++x)
        starts += columns.keys[x] == kAPressed && columns.keys[(x + kColumns - 1) % kColumns] != kAPressed;
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(r.out_count("\"synth\":1022"), 10) << "the key-synthesis report holds the ten frames";
}

TEST_F(KeyColumns, ACheatPaintsItsValueEveryFrame) {
    const qel::Result r = run(kHeadless + std::vector<std::string>{"--frames", "400"}, "VANTLE_CHEATS=2000010:16:1234");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:runtime] cheats=ENABLED count=1 (validation only)")) << r.err;
    EXPECT_EQ(count_of(columns.values, 0x1234), kColumns) << "the program's own increments never survive a frame start";
}

TEST_F(KeyColumns, InvalidCheatsLeaveTheProgramCounting) {
    const qel::Result r = run(kHeadless + std::vector<std::string>{"--frames", "400"},
                              "'VANTLE_CHEATS=2000010:4294967304:1;-1:8:1;203FFFF:32:1'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:runtime] invalid cheat ignored: 2000010:4294967304:1\n")) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:runtime] invalid cheat ignored: -1:8:1\n")) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:runtime] cheat outside RAM ignored: 203FFFF:32:1\n")) << r.err;
    EXPECT_TRUE(r.err_has("[vantle:runtime] cheats=ENABLED count=0 (validation only)")) << r.err;
    ASSERT_EQ(columns.values.size(), std::size_t{kColumns});
    int steps_of_one = 0;
    for (int x = 0; x < kColumns; ++x)
        steps_of_one += columns.values[(x + 1) % kColumns] == static_cast<u16>(columns.values[x] + 1);
    EXPECT_EQ(steps_of_one, kColumns - 1) << "one count per frame, one wrap where the newest column meets the oldest";
}

TEST_F(KeyColumns, TheWalkingDemoShowsInTheColumns) {
    const qel::Result r = run(kHeadless + std::vector<std::string>{"--frames", "600"}, "VANTLE_DEMO_INPUT=walk");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(columns.keys.size(), std::size_t{kColumns});
    EXPECT_EQ(std::count_if(columns.keys.begin(), columns.keys.end(), [](u16 keys) { return (keys & 1) == 0; }), 8)
        << "A for two frames in every 60";
    const auto walk = [](u64 frame) {
        return vantle::session::demo_keyinput(frame, vantle::session::DemoMode::walk, "");
    };
    EXPECT_TRUE(columns_follow(columns.keys, 560, 620, walk)) << "the columns are not 240 frames of the walk";
}

// ---- Under an X server ------------------------------------------------------------------

const std::string kX11 = "SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software ASAN_OPTIONS=detect_leaks=0";

// Shell text: waits for the harness's window and keeps its id in $W.
const char* const kFindWindow =
    "W=$(timeout 120 xdotool search --sync --onlyvisible --name 'Input Harness' | head -n 1); "
    "[ -n \"$W\" ] || echo 'window not found' >find_window.txt";

class ViewInputX11 : public KeyColumns {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (the suite runs this under its own Xvfb)";
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is missing";
        KeyColumns::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(std::system("xdotool mousemove 0 0"), 0);  // the pointer stays outside the window
    }
    qel::Result run_windowed(const std::vector<std::string>& args, const std::string& environment,
                             const std::string& meanwhile) {
        const qel::Result r = box.run(std::vector<std::string>{"--window", "--bios-skip-intro", "--dump-png", "last.png"} +
                                          args + qel::cartridge_args(program()),
                                      kX11 + " " + environment, std::string(kFindWindow) + "; " + meanwhile);
        EXPECT_FALSE(std::filesystem::exists(box / "find_window.txt")) << "the harness's window did not appear";
        columns = read_columns(box / "last.png");
        return r;
    }
};

TEST_F(ViewInputX11, TheAdaptiveViewFollowsA1920x1080Window) {
    const qel::Result r = run_windowed({"--resize-view", "--frames", "200"}, "",
                                       "sleep 1; xdotool windowsize \"$W\" 1920 1080");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A windowed run is quiet: the window's own presentation line shows the new surface.
    EXPECT_TRUE(r.err_has("host_window: presentation drawable=1920x1080 output=1920x1080 window=1920x1080")) << r.err;
    EXPECT_TRUE(r.err_has("logical=284x160")) << r.err;
    EXPECT_EQ(r.field("view_width"), "284");
    FILE* pipe = popen(("identify -format '%w %h' " + qel::quoted((box / "last.png").string())).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int width = 0, height = 0;
    EXPECT_EQ(std::fscanf(pipe, "%d %d", &width, &height), 2);
    pclose(pipe);
    EXPECT_EQ(width, 284);
    EXPECT_EQ(height, 160);
}

// With the menu opened at frame 60, a tap at frame 120 reaches no callback; without it, the tap
// shows as ten A columns (the control).
TEST_F(ViewInputX11, TheOpenMenuKeepsTheInputCallbackOut) {
    for (const bool menu : {false, true}) {
        SCOPED_TRACE(menu ? "menu opened" : "no menu");
        const qel::Result r = run_windowed({"--frames", "300"},
                                           menu ? "HARNESS_ACTIONS='60:menu;120:tap'" : "HARNESS_ACTIONS=120:tap",
                                           "true");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(columns.keys.size(), std::size_t{kColumns});
        EXPECT_EQ(count_of(columns.keys, kAPressed), menu ? 0 : 10);
        EXPECT_EQ(r.out_count("\"synth\":1022"), menu ? 0 : 10);
        const int calls = std::atoi(r.field("input_harness calls").c_str());
        if (menu) EXPECT_LT(calls, 100) << "the callback stops once the menu is open";
        else EXPECT_GE(calls, 299);
    }
}

TEST_F(ViewInputX11, KeysRecordedInTheWindowReplayHeadlessToTheSamePicture) {
    const qel::Result recorded = run_windowed(
        {"--frames", "600"}, "VANTLE_INPUT_RECORD=trace.txt",
        "timeout 20 xdotool windowfocus --sync \"$W\"; "
        "while kill -0 $QEL_PID 2>/dev/null; do xdotool keydown x; sleep 0.25; xdotool keydown Right; sleep 0.2; "
        "xdotool keyup x; sleep 0.15; xdotool keyup Right; sleep 0.3; done");
    ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
    ASSERT_EQ(columns.keys.size(), std::size_t{kColumns});
    EXPECT_GT(count_of(columns.keys, kAPressed), 0) << "the keys reached the window";
    EXPECT_GT(count_of(columns.keys, static_cast<u16>(kReleased & ~0x11)), 0) << "A with Right";
    std::filesystem::rename(box / "last.png", box / "window.png");

    const qel::Result replayed = box.run(kHeadless + std::vector<std::string>{"--frames", "600"} +
                                             qel::cartridge_args(program()),
                                         "VANTLE_INPUT_REPLAY=trace.txt");
    ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
    EXPECT_TRUE(replayed.out_has("input_replay=ENABLED")) << replayed.out;
    EXPECT_EQ(testfiles::read_file(box / "window.png"), testfiles::read_file(box / "last.png"))
        << "the replayed run's last picture differs from the window's";
}

}  // namespace
