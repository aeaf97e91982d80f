// The settings menu through the real keyboard under an X server (the suite runs MenuSavesX11 under
// xvfb-run on its own display): keys go through the window's pump into the menu, the volume step
// lands in config.ini [Menu], and SIGTERM ends the run normally with the file in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qel_run.h"

namespace {

using qel::operator+;

class MenuSavesX11 : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (the suite runs this under xvfb-run)";
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is missing";
        SKIP_WITHOUT_TESTROMS();
        // The pointer waits in a corner, outside the window.
        ASSERT_EQ(std::system("xdotool mousemove 0 0"), 0);
    }
    qel::Sandbox box;
};

// Escape opens the menu on its sections (Display, Graphics, Audio, System); Down, Down, Return
// enter Audio; Down picks Volume and Right steps it from 50 to 55.
TEST_F(MenuSavesX11, AVolumeStepFromTheKeyboardIsInConfigIniAfterSigterm) {
    const std::filesystem::path rom = testfiles::testroms_dir() / "gba-tests" / "ppu" / "stripes.gba";
    std::string steps =
        "W=$(timeout 120 xdotool search --sync --onlyvisible --name 'Varnhollow Ridozav' | head -n 1); "
        "[ -n \"$W\" ] || echo 'window not found' >find_window.txt; "
        "timeout 20 xdotool windowfocus --sync \"$W\"; sleep 2";
    for (const char* key : {"Escape", "Down", "Down", "Return", "Down", "Right"})
        steps += std::string("; xdotool key --clearmodifiers ") + key + "; sleep 1";
    steps += "; sleep 1; kill -TERM $QEL_PID";
    const qel::Result r = box.run(std::vector<std::string>{"--window", "--volume", "50"} + qel::cartridge_args(rom),
                                  "SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software ASAN_OPTIONS=detect_leaks=0", steps);
    EXPECT_FALSE(std::filesystem::exists(box / "find_window.txt")) << "the session's window did not appear";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string config = testfiles::read_text(box / "config.ini");
    EXPECT_NE(config.find("[Menu]\naudio.volume = 55\n"), std::string::npos) << config;
    EXPECT_EQ(config.find("[Menu]"), config.rfind("[Menu]")) << config;
}

}  // namespace
