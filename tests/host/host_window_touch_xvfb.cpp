// The on-screen pad in a real X window (run on a virtual X server by with_xvfb.sh) that is larger
// than its logical size: the native picture without integer scale, drawn through SDL's logical
// size, with the pad in the bars beside it. A press is a real pointer press from the X server
// (xdotool), which SDL turns into a finger (mouse touch events) while reading the X queue inside
// the window's pump; SDL's renderer then maps the finger into the picture. The pad's button must
// still be held while the pointer is down and let go when it lifts.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_overlay.h"
#include "host/host_window.h"
#include "host/host_window_internal.h"
#include "host/touch_pad.h"

namespace vantle {
namespace {

constexpr int kWindowW = 960, kWindowH = 480;

class TouchPadXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (the suite runs this on Xvfb)";
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is missing";
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("SDL_MOUSE_TOUCH_EVENTS", "1", 1);
        setenv("VANTLE_TOUCH_DPI", "96", 1);
        setenv("VANTLE_TOUCH_CONTROLS", "1", 1);
        const bool opened = window.open(1, 240, 160, "vantle touch pad test", nullptr, false, false, false, false, 0);
        unsetenv("VANTLE_TOUCH_CONTROLS");
        ASSERT_TRUE(opened);
        b = window.backend_for_tests();
        window.set_fps_readout(false);
        SDL_SetWindowPosition(b->window, 0, 0);
        SDL_SetWindowSize(b->window, kWindowW, kWindowH);
        frames(10);
        ASSERT_EQ(b->layout.drawable_w, kWindowW);
        ASSERT_EQ(b->layout.drawable_h, kWindowH);
        int logical_w = 0, logical_h = 0;
        SDL_RenderGetLogicalSize(b->renderer, &logical_w, &logical_h);
        ASSERT_EQ(logical_w, 240) << "the picture is drawn through SDL's logical size";
        ASSERT_TRUE(b->pad_visible);
    }
    void TearDown() override {
        window.close();
        SDL_Quit();
    }

    // One pump, whose keys are kept, then one present.
    void frame() {
        keys = window.pump().keys;
        window.present(picture.data());
        SDL_Delay(5);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // Frames until the pump's keys are `wanted` (at most about four seconds).
    bool frames_until_keys(u16 wanted) {
        for (int i = 0; i < 400 && keys != wanted; ++i) frame();
        return keys == wanted;
    }

    // Runs xdotool with the steps, "WINDOW" standing for the window's X id.
    int xdotool(std::string steps) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(b->window, &info) || info.subsystem != SDL_SYSWM_X11) return -1;
        const std::string id = std::to_string(static_cast<unsigned long>(info.info.x11.window));
        for (std::size_t at = steps.find("WINDOW"); at != std::string::npos; at = steps.find("WINDOW", at))
            steps.replace(at, 6, id);
        return std::system(("xdotool " + steps).c_str());
    }

    HostWindow window;
    HostWindow::Backend* b = nullptr;
    std::vector<u8> picture = std::vector<u8>(240 * 160 * 3, 0x40);
    u16 keys = 0x3FF;
};

TEST_F(TouchPadXvfb, PressOnThePadBesideTheLogicalPictureHoldsItsButton) {
    const PadLayout pad = compute_pad_layout(overlay_window_state(*b));
    const int picture_right = b->layout.x + b->layout.w;
    struct Case {
        const char* name;
        float x, y;
        u16 keys;
    };
    const Case cases[] = {{"A right of the picture", pad.a_x, pad.a_y, 0x3FE},
                          {"left on the pad left of the picture", pad.dpad_x - pad.dpad_half * 0.7f, pad.dpad_y, 0x3DF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int x = static_cast<int>(c.x), y = static_cast<int>(c.y);
        ASSERT_TRUE(x < b->layout.x || x >= picture_right) << "the point lies beside the picture";
        ASSERT_EQ(xdotool("mousemove --window WINDOW " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1"), 0);
        EXPECT_TRUE(frames_until_keys(c.keys)) << "keys 0x" << std::hex << keys;
        ASSERT_EQ(xdotool("mouseup 1"), 0);
        EXPECT_TRUE(frames_until_keys(0x3FF)) << "keys 0x" << std::hex << keys;
    }
}

}  // namespace
}  // namespace vantle
