// qel's windowed run for real. Under an X server (the suite runs QelWindowX11 under xvfb-run, on
// SDL's software renderer): the window shows the picture the exit dump writes, integer scale and
// scanlines darken the rows the scanline pass picks, the run prints "bounded_window" and the
// health line, VANTLE_FRAME_PHASE and the frame series work, and Escape opens the settings menu
// over the picture (compared with a golden). On SDL's dummy drivers: a 20 s run never lets the
// sound bridge run dry.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qel_run.h"

namespace {

using qel::operator+;

std::filesystem::path stripes() { return testfiles::testroms_dir() / "gba-tests" / "ppu" / "stripes.gba"; }

// Pixels of a picture as ImageMagick decodes them, RGB888; empty when it cannot.
struct Picture {
    int width = 0, height = 0;
    std::vector<u8> rgb;
    const u8* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

Picture decode(const std::filesystem::path& path) {
    Picture p;
    const std::string size_command = "identify -format '%w %h' " + qel::quoted(path.string()) + " 2>/dev/null";
    FILE* pipe = popen(size_command.c_str(), "r");
    if (!pipe) return p;
    if (std::fscanf(pipe, "%d %d", &p.width, &p.height) != 2) p.width = p.height = 0;
    pclose(pipe);
    if (p.width <= 0) return Picture{};
    p.rgb = qel::decoded_rgb(path);
    if (p.rgb.size() != static_cast<std::size_t>(p.width) * p.height * 3) return Picture{};
    return p;
}

// Shell text: waits for qel's window, keeps its id in $W.
const char* const kFindWindow =
    "W=$(timeout 120 xdotool search --sync --onlyvisible --name 'Varnhollow Ridozav' | head -n 1); "
    "[ -n \"$W\" ] || echo 'window not found' >find_window.txt";

// The X server's picture of the window: "import" by window id, into NAME in the sandbox.
std::string screenshot(const std::string& name) { return "timeout 20 import -depth 8 -window \"$W\" " + name; }

// Shell text: screenshots until the window goes, keeping the last one as NAME (the picture of the
// run's last frames; the test programs' pictures stand still once drawn).
std::string last_screenshot(const std::string& name) {
    return "while " + screenshot("next.png") + " 2>/dev/null; do mv next.png " + name + "; sleep 0.3; done";
}

// Shell text: waits until the window shows ppu/stripes.gba's stripes (the BIOS intro is over):
// native columns 4 and 20 share a stripe, column 12 is the other one.
const char* const kWaitForStripes =
    "for i in $(seq 400); do "
    "if timeout 20 import -depth 8 -window \"$W\" probe.png 2>/dev/null; then "
    "set -- $(convert probe.png -format '%[pixel:p{12,240}] %[pixel:p{36,240}] %[pixel:p{60,240}]' info:); "
    "[ \"$1\" != \"$2\" ] && [ \"$1\" = \"$3\" ] && break; fi; sleep 0.25; done";

// The FPS readout (on by default) draws its box in the window's top left corner: the picture
// comparisons leave out this corner of the window.
bool in_fps_box(int window_x, int window_y) { return window_x < 96 && window_y < 48; }

bool same_outside_fps_box(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (!in_fps_box(x, y) && !std::equal(a.at(x, y), a.at(x, y) + 3, b.at(x, y))) return false;
    return true;
}

// The run under X: SDL's x11 video and software renderer, dummy sound; the leak checker is off
// for qel, as SDL's X and D-Bus libraries keep allocations past SDL_Quit.
const std::string kX11 = "SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software ASAN_OPTIONS=detect_leaks=0";

class QelWindowX11 : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (the suite runs this under xvfb-run)";
        if (std::system("command -v xdotool >/dev/null 2>&1 && command -v import >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "xdotool or ImageMagick is missing";
        SKIP_WITHOUT_TESTROMS();
        // The pointer waits in a corner, outside the window, so nothing shows hover.
        ASSERT_EQ(std::system("xdotool mousemove 0 0"), 0);
    }
    void expect_window_found() const {
        EXPECT_FALSE(std::filesystem::exists(box / "find_window.txt")) << "qel's window did not appear";
    }
    // A run on ppu/stripes.gba with extra arguments that dumps its last frame to "last.png", with
    // the window's picture of its last frames in "shot.png"; both decoded.
    qel::Result run_and_shoot(const std::vector<std::string>& extra, const std::string& environment) {
        const qel::Result r =
            box.run(std::vector<std::string>{"--window", "--dump-png", "last.png"} + extra + qel::cartridge_args(stripes()),
                    kX11 + " " + environment, std::string(kFindWindow) + "; " + last_screenshot("shot.png"));
        last = decode(box / "last.png");
        shot = decode(box / "shot.png");
        return r;
    }
    void expect_native_and_window_sizes() const {
        EXPECT_EQ(last.width, 240);
        EXPECT_EQ(last.height, 160);
        EXPECT_EQ(shot.width, 720) << "the default window scale is 3";
        EXPECT_EQ(shot.height, 480);
    }
    qel::Sandbox box;
    Picture last, shot;
};

TEST_F(QelWindowX11, WindowShowsTheDumpedFrameAndTheRunReportsItsHealth) {
    const qel::Result r = run_and_shoot({"--frames", "300"}, "VANTLE_FRAME_PHASE=phase.csv");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_window_found();
    expect_native_and_window_sizes();
    ASSERT_FALSE(HasFailure());
    int differing = 0;
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 240; ++x)
            differing += !in_fps_box(3 * x, 3 * y) && !std::equal(last.at(x, y), last.at(x, y) + 3, shot.at(3 * x, 3 * y));
    EXPECT_EQ(differing, 0) << "pixels of the window's picture, sampled every third pixel, unlike the dump";

    EXPECT_TRUE(r.out_has("bounded_window ")) << r.out;
    EXPECT_TRUE(r.out_has("presented=300")) << r.out;
    // The guest rate is recorded, not asserted: the suite runs under the sanitizers on a shared machine.
    RecordProperty("guest_fps", r.field("guest_fps"));
    std::printf("guest_fps=%s\n", r.field("guest_fps").c_str());
    EXPECT_TRUE(r.err_has("host_window: session_health (exit) frames=")) << r.err;

    std::ifstream phase((box / "phase.csv").string());
    std::string line;
    ASSERT_TRUE(std::getline(phase, line)) << "VANTLE_FRAME_PHASE wrote nothing";
    EXPECT_EQ(line, "frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us");
    int rows = 0;
    while (std::getline(phase, line)) rows += !line.empty();
    EXPECT_GE(rows, 299) << "a row per frame";
    EXPECT_LE(rows, 301);
}

TEST_F(QelWindowX11, IntegerScaleAndScanlinesDarkenTheLowerTwoRowsOfEachBlock) {
    const qel::Result r = run_and_shoot({"--frames", "200", "--integer-scale", "1", "--scanlines", "1"}, "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_window_found();
    expect_native_and_window_sizes();
    ASSERT_FALSE(HasFailure());
    // Strength 35 is alpha 89 over black: the lower half of each 3-pixel row, rows 1 and 2.
    int wrong = 0;
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 240; x += 7)
            for (int k = 0; k < 3; ++k) {
                if (in_fps_box(3 * x + 1, 3 * y + k)) continue;
                for (int c = 0; c < 3; ++c) {
                    const int source = last.at(x, y)[c];
                    const int want = k == 0 ? source : source * (255 - 89) / 255;
                    const int got = shot.at(3 * x + 1, 3 * y + k)[c];
                    wrong += std::abs(got - want) > 1;
                }
            }
    EXPECT_EQ(wrong, 0);
}

TEST_F(QelWindowX11, FrameSeriesInAWindowedRunEndsItAfterItsLastFile) {
    std::filesystem::create_directories(box / "series");
    const qel::Result r = box.run(std::vector<std::string>{"--window", "--uncapped"} + qel::cartridge_args(stripes()),
                                  kX11 + " VANTLE_PRESENT_IN_PLACE=0 VANTLE_FRAMEDUMP_START=100 "
                                         "VANTLE_FRAMEDUMP_COUNT=3 VANTLE_FRAMEDUMP_DIR=series");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(box / "series")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f_000100.png", "f_000101.png", "f_000102.png"}));
    EXPECT_EQ(r.field("ppu_frames"), "102");
}

// The goldens belong to the ImGui and SDL versions they were made with.
bool menu_goldens_apply() {
    SDL_version v;
    SDL_GetVersion(&v);
    return IMGUI_VERSION_NUM == 18600 && v.major == 2 && v.minor == 26 && v.patch == 5;
}

// The X server's picture against tests/session/goldens/NAME.png: differing pixels, -1
// when they cannot be compared. VANTLE_UPDATE_GOLDENS=1 rewrites the golden first (review it).
long golden_difference(const std::filesystem::path& shot, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path golden = testfiles::source_dir() / "tests" / "session" / "goldens" / (name + ".png");
    const char* update = std::getenv("VANTLE_UPDATE_GOLDENS");
    if (update && update[0] && update[0] != '0') {
        fs::create_directories(golden.parent_path());
        fs::copy_file(shot, golden, fs::copy_options::overwrite_existing);
    }
    const std::string command =
        "compare -metric AE " + qel::quoted(shot.string()) + " " + qel::quoted(golden.string()) + " null: 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    long differing = -1;
    if (std::fscanf(pipe, "%ld", &differing) != 1) differing = -1;
    pclose(pipe);
    return differing;
}

// Escape opens the menu over the picture; Down picks the Graphics section, Return enters it and
// Right switches its first item, integer scaling, on through the session's menu callbacks (the
// picture already fills the window at 3x, so only the row's value changes). Each step goes through the window's pump as X key events.
TEST_F(QelWindowX11, KeysDriveTheSettingsMenuOverThePicture) {
    const char* const keys[] = {"Escape", "Down", "Return", "Right"};
    std::string steps = std::string(kFindWindow) + "; timeout 20 xdotool windowfocus --sync \"$W\"; " +
                        kWaitForStripes + "; sleep 1; " + screenshot("before.png");
    // After Right the status line says "Saved" for 1.5 s: its picture is taken once that has gone.
    for (const char* key : keys)
        steps += std::string("; xdotool key --clearmodifiers ") + key + (key == keys[3] ? "; sleep 3; " : "; sleep 1; ") +
                 screenshot(std::string(key) + ".png");
    steps += "; kill -TERM $QEL_PID";
    const qel::Result r = box.run(std::vector<std::string>{"--window", "--frames", "600"} +
                                      qel::cartridge_args(stripes()),
                                  kX11, steps);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_window_found();
    const Picture before = decode(box / "before.png");
    const Picture menu = decode(box / "Escape.png");
    ASSERT_EQ(menu.width, 720);
    ASSERT_EQ(menu.height, 480);
    ASSERT_EQ(before.rgb.size(), menu.rgb.size());
    // Keys and SIGTERM reach the session only through the window's pump, which the session's host
    // service calls each frame; a session that does not pump its window shows neither.
    EXPECT_FALSE(same_outside_fps_box(before, menu)) << "Escape changed nothing on the screen";
    EXPECT_LT(std::stoi(r.field("ppu_frames").empty() ? "600" : r.field("ppu_frames")), 600)
        << "SIGTERM ends the run through its normal path";
    if (!menu_goldens_apply()) GTEST_SKIP() << "the menu goldens belong to ImGui 1.86 with SDL 2.26.5";
    for (const char* key : keys) {
        const std::string name = std::string("qel_menu_") + key;
        EXPECT_EQ(golden_difference(box / (std::string(key) + ".png"), name), 0)
            << "after " << key << " the window differs from its golden " << name << ".png; the screenshot is at "
            << (box / (std::string(key) + ".png"));
    }
}

// SDL's dummy audio driver at 64,000 Hz (at 65,536 it pulls about 3.4 % fast, beyond the bridge's
// correction): after the 250 ms prime the bridge never runs dry in 20 s of play. That needs a qel
// that keeps about the console's 59.73 frames a second: sanitizer builds leave it out, and a run that
// fell behind on a loaded machine reports its rate and health line instead of failing.
TEST(QelWindowSound, TwentySecondsOnTheDummyDriversNeverRunDry) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer build does not keep the console's rate; the release suite runs this";
#endif
    SKIP_WITHOUT_TESTROMS();
    qel::Sandbox box;
    const qel::Result r = box.run(std::vector<std::string>{"--window", "--frames", "1195", "--audio-rate", "64000"} +
                                  qel::cartridge_args(stripes()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::size_t at = r.err.find("session_health (exit)");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string health = r.err.substr(at, r.err.find('\n', at) - at);
    const double guest_fps = std::atof(r.field("guest_fps").c_str());
    std::printf("guest_fps=%.3f %s\n", guest_fps, health.c_str());
    if (guest_fps < 59.73 * 0.9)
        GTEST_SKIP() << "qel ran at " << guest_fps << " fps, below the console's rate: " << health;
    EXPECT_NE(health.find("audio_dry_ms=0.0 "), std::string::npos) << health;
}

}  // namespace
