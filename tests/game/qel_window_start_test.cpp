// The game's program started as a player starts it, on an X display: no arguments, the
// game.toml beside it, no saved settings, so it opens its window over the whole screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "session/qel_run.h"

namespace {

TEST(QelProgramX11, StartsFullscreenWithItsTitleAndEndsOnSigterm) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (the suite runs this under xvfb-run)";
    SKIP_WITHOUT_TESTROMS();
    qel::Sandbox box{VANTLE_QEL_BIN};
    std::filesystem::copy_file(VANTLE_QEL_GAME_TOML, box / "game.toml");
    const std::string meanwhile =
        "W=$(timeout 120 xdotool search --sync --onlyvisible --name '^Varnhollow Ridozav' | head -n 1); "
        "[ -n \"$W\" ] && xdotool getwindowname \"$W\" >title.txt; sleep 2; "
        "xdotool getdisplaygeometry | tr ' ' x >screen.txt; "
        "sleep 1; kill -TERM $QEL_PID";
    const qel::Result r = box.run({}, "SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software ASAN_OPTIONS=detect_leaks=0",
                                  meanwhile);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testfiles::read_text(box / "title.txt"), "Varnhollow Ridozav\n");
    std::string screen = testfiles::read_text(box / "screen.txt");
    while (!screen.empty() && screen.back() == '\n') screen.pop_back();
    ASSERT_FALSE(screen.empty());
    // No saved settings: the saved display choice "--fullscreen=1" puts the window over the screen.
    EXPECT_NE(r.err.find("host_window: fullscreen-borderless"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("host_window: presentation drawable=" + screen + " output=" + screen + " window=" + screen),
              std::string::npos)
        << r.err;
}

}  // namespace
