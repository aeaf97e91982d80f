// qel's window on a virtual X server (the suite runs QelGameX11 on Xvfb display :76, screen
// 2560x1440, larger than any window here), watched through the observe port beside the running
// game. The menu stand-in is driven by the real pointer and keyboard (xdotool) and every input is
// checked in the guest's own variables before the next one (the menu mouse drops clicks that come
// during its taps, so inputs sent on a wall-clock schedule race it); the city stand-in's window, sized
// 1920x1080, shows what the scene-shot command writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "programs/city/city_blob.h"
#include "qel_debug_client.h"
#include "session/qel_run.h"
#include "support/elf_symbols.h"

namespace {

namespace fs = std::filesystem;

// The output of a shell command, without its last line feed.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class QelGameX11 : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (the suite runs this on Xvfb)";
        if (std::system("command -v xdotool >/dev/null 2>&1 && command -v import >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "xdotool or ImageMagick is missing";
        SKIP_WITHOUT_TESTROMS();
        // The pointer waits outside the window until a test moves it.
        ASSERT_EQ(std::system("xdotool mousemove 2550 1430"), 0);
    }
    void TearDown() override {
        if (child <= 0) return;
        ::kill(child, SIGTERM);
        int status = 0;
        for (int i = 0; i < 600 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    }

    // qel windowed (not fullscreen: no saved settings would start it so) with the observe port;
    // `display` chooses another display mode.
    void start(const std::string& program, const std::string& display = "--fullscreen=0") {
        const fs::path rom = testfiles::program_image(program);
        const int port = qeltest::test_port(1);
        child = qeltest::start_in(
            qel::quoted(box.path().string()),
            "env VANTLE_FORCE_INTERP=1 VANTLE_DIAGNOSTICS=0 SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software "
            "SDL_AUDIODRIVER=dummy ASAN_OPTIONS=detect_leaks=0 ./qel --window " + display + " --tcp-observe " +
                std::to_string(port) + " --bios-skip-intro --rom " + qel::quoted(rom.string()) + " --rom-sha1 " +
                testfiles::sha1sum_of(rom) + " --bios " + qel::quoted(qel::open_bios().string()));
        ASSERT_TRUE(client.connect_to(port)) << "qel --tcp-observe did not listen";
        window = shell("timeout 120 xdotool search --sync --onlyvisible --name '^Varnhollow Ridozav' | head -n 1");
        ASSERT_FALSE(window.empty()) << "qel's window did not appear";
    }

    // Polls until done() holds, at most `limit` of wall time.
    static bool wait_for(const std::function<bool()>& done, std::chrono::minutes limit = std::chrono::minutes(2)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    void xdotool(const std::string& arguments) {
        EXPECT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << "xdotool " << arguments;
    }

    int window_size(const char* key) {
        const std::string geometry = shell("xdotool getwindowgeometry --shell " + window);
        const std::size_t at = geometry.find(std::string(key) + "=");
        return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + std::strlen(key) + 1);
    }

    std::string stderr_text() const { return testfiles::read_text(box / "err.txt"); }

    qel::Sandbox box{VANTLE_QEL_BIN};
    qeltest::DebugClient client;
    pid_t child = -1;
    std::string window;
};

// The menu program's variables (EWRAM): selected, chosen, B presses, frames.
enum MenuField { kSelected, kChosen, kBPresses, kFrame };

// The first start is desktop fullscreen. Xvfb runs no window manager to carry that out: the
// window itself must come to cover the screen, and the picture is laid out for the size it has.
TEST_F(QelGameX11, DesktopFullscreenCoversTheScreenWithoutAWindowManager) {
    start("menu_4m", "--fullscreen=1");
    ASSERT_TRUE(wait_for([&] { return window_size("WIDTH") == 2560 && window_size("HEIGHT") == 1440; },
                         std::chrono::minutes(1)))
        << "the window is " << window_size("WIDTH") << "x" << window_size("HEIGHT");
    ASSERT_TRUE(wait_for([&] { return stderr_text().find("host_window: presentation drawable=") != std::string::npos; }));
    const std::string err = stderr_text();
    EXPECT_NE(err.find(" window=2560x1440 "), std::string::npos) << err;
}

TEST_F(QelGameX11, MenuMouseAndKeysThroughTheRealPointerAndKeyboard) {
    start("menu_4m");
    const u32 menu = testfiles::program_symbols("menu")["g_menu"];
    const auto field = [&](MenuField f) { return client.ewram_word(menu + 4 * static_cast<u32>(f)); };
    // Waits n guest frames. Inputs are held and spaced in guest frames, not in wall time: the
    // menu mouse looks at the pointer once a frame, ignores clicks and the wheel for 11 frames
    // after a screen appears or a line is chosen, and for 9 frames after each tap.
    const auto frames = [&](u32 n) {
        const u32 from = field(kFrame);
        ASSERT_TRUE(wait_for([&] { return field(kFrame) - from >= n; })) << "the guest stopped";
    };
    const auto expect_field = [&](MenuField f, u32 value, const char* what) {
        EXPECT_TRUE(wait_for([&] { return field(f) == value; })) << what << ": " << field(f) << " not " << value;
        frames(30);  // past the settle and the ignoring frames
    };
    const auto hold = [&](const std::string& down, const std::string& up) {
        xdotool(down);
        frames(3);
        xdotool(up);
    };

    xdotool("windowfocus --sync " + window);
    frames(40);
    ASSERT_EQ(field(kSelected), 0u);
    ASSERT_EQ(field(kChosen), ~0u) << "nothing chosen yet";
    // The console picture is letterboxed into the window at the largest scale that fits.
    const int w = window_size("WIDTH"), h = window_size("HEIGHT");
    const double scale = std::min(w / 240.0, h / 160.0);
    const auto at = [&](int x, int y) {
        return std::to_string(static_cast<int>((w - 240 * scale) / 2 + (x + 0.5) * scale)) + " " +
               std::to_string(static_cast<int>((h - 160 * scale) / 2 + (y + 0.5) * scale));
    };

    // Line 3's box is rows 64 to 72. The pointer over a line walks the highlight there, a tap at
    // a time; a click during a tap or its settle is lost by design, so the click waits for the
    // walk to end. On the highlighted line a click is an A at once.
    xdotool("mousemove --window " + window + " " + at(60, 68));
    expect_field(kSelected, 3, "the pointer over line 3 walks the highlight there");
    EXPECT_EQ(field(kChosen), ~0u) << "no A without a click";
    hold("mousedown 1", "mouseup 1");
    expect_field(kChosen, 3, "a left click on line 3 chooses it");
    EXPECT_EQ(field(kSelected), 3u);

    const u32 b_presses = field(kBPresses);
    hold("mousedown 3", "mouseup 3");
    expect_field(kBPresses, b_presses + 1, "a right click is a B");

    hold("keydown w", "keyup w");
    expect_field(kSelected, 2, "W moves the highlight up");
    xdotool("click 5");
    expect_field(kSelected, 3, "a wheel notch down moves it down");
    hold("keydown s", "keyup s");
    expect_field(kSelected, 4, "S moves it down");

    EXPECT_EQ(field(kChosen), 3u) << "no other line was chosen";
    EXPECT_EQ(field(kBPresses), b_presses + 1) << "no other B";
}

// Pixels of a picture as ImageMagick decodes them, RGB888.
struct Picture {
    int width = 0, height = 0;
    std::vector<u8> rgb;
};

Picture decode(const fs::path& path) {
    Picture p;
    if (std::sscanf(shell("identify -format '%w %h' " + qel::quoted(path.string()) + " 2>/dev/null").c_str(), "%d %d",
                    &p.width, &p.height) != 2)
        return {};
    p.rgb = qel::decoded_rgb(path);
    if (p.rgb.size() != static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3) return {};
    return p;
}

TEST_F(QelGameX11, CityViewWindowShowsTheSceneShot) {
    start("city");
    std::map<std::string, u32> symbols;
    for (const auto& [name, value] : testfiles::program_symbols("city_code")) symbols[name] = value;
    const auto counter = [&](int index) { return client.iwram_word(symbols["g_city"] + 4 * static_cast<u32>(index)); };
    constexpr int kSteps = 1, kInCity = 2;

    // Moved into the screen's corner first: import sees only the part of a window on the screen.
    xdotool("windowmove --sync " + window + " 0 0");
    xdotool("windowsize --sync " + window + " 1920 1080");
    // Interpreted under the sanitizers at this size the guest runs at a few frames a second: the
    // city comes to rest after about 300 frames, and the presentation line follows 300 frames on.
    const std::chrono::minutes patience(6);
    ASSERT_TRUE(wait_for([&] { return counter(kInCity) == 1 && counter(kSteps) == static_cast<u32>(CITY_STEPS); },
                         patience))
        << "the city stand-in did not come to rest";
    const std::string presents = "qel: native presents 1.0 per game frame (60 a second)";
    EXPECT_TRUE(wait_for([&] { return stderr_text().find(presents) != std::string::npos; }, patience)) << stderr_text();
    EXPECT_NE(stderr_text().find("host_window: presentation drawable=1920x1080"), std::string::npos) << stderr_text();

    // At rest the picture stands still: the window's picture and the command's are of one scene.
    xdotool("mousemove 2550 1430");
    ASSERT_EQ(std::system(("timeout 30 import -depth 8 -window " + window + " " +
                           qel::quoted((box / "window.png").string()))
                              .c_str()),
              0);
    EXPECT_NE(client.ask(R"({"cmd":"qel_scene_shot","w":1920,"h":1080})").find(R"("ok":true)"), std::string::npos);
    const Picture shot = decode(box / "window.png");
    const Picture scene = decode(box / "scene_shot.ppm");
    ASSERT_EQ(shot.width, 1920);
    ASSERT_EQ(shot.height, 1080);
    ASSERT_EQ(scene.width, 1920);
    ASSERT_EQ(scene.height, 1080);
    // The FPS readout (on by default) draws its box over the top left corner: left out.
    long differing = 0;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            if (x < 160 && y < 64) continue;
            const std::size_t i = (static_cast<std::size_t>(y) * 1920 + static_cast<std::size_t>(x)) * 3;
            differing += !std::equal(&shot.rgb[i], &shot.rgb[i] + 3, &scene.rgb[i]);
        }
    EXPECT_EQ(differing, 0) << "the window against the 1920x1080 shot";
}

}  // namespace
