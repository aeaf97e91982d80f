// The view geometry: the adaptive view's size from the drawable, the fixed view of each mode,
// what applying a geometry reaches (picture unit, globals, frame buffer, the game's callbacks,
// the fallback touch mapping) in a session without a window, and the view-mode changes and
// the resize-driven view with a window (SDL's dummy driver).
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <memory>

#include "gba/bus.h"
#include "gba/console_wiring.h"
#include "gba/ppu.h"
#include "host/host_window_internal.h"
#include "host/touch_hub.h"
#include "session/session.h"
#include "session/view_geometry.h"

namespace {

using vantle::ViewGeometry;
using namespace vantle::session;

// Tests view sizes in three stages: the arithmetic alone, what applying a geometry changes in a
// session without a window, and the same path driven by an open window. The pure sizing functions
// are compared here by size and margins. HeadlessSession wires a bus and a picture unit and plugs
// in callbacks that record into globals, so its constructor clears the counters for each test.
// WindowedSession builds on it: a test changes the mode or the window size, calls
// run_resize_driven_view and compares the outcome with expect_surface.
void expect_geometry(const ViewGeometry& g, u32 width, u32 height, u32 left, u32 right, u32 top, u32 bottom) {
    EXPECT_EQ(g.width, width);
    EXPECT_EQ(g.height, height);
    EXPECT_EQ(g.left, left);
    EXPECT_EQ(g.right, right);
    EXPECT_EQ(g.top, top);
    EXPECT_EQ(g.bottom, bottom);
}

// The view starts at 240x160 and grows along one axis towards the drawable's shape, rounded to the
// nearest pixel: 160 * 1920 / 1080 is 284.4, so 284, and 240 * 1920 / 1080 is 426.7, so 427. An
// odd pixel of growth goes right or down: 187 extra columns become 93 and 94.
TEST(ViewGeometry, AdaptiveViewFollowsTheDrawable) {
    const struct {
        const char* what;
        int dw, dh;
        u32 width_limit, height_limit;
        u32 width, height, left, right, top, bottom;
    } cases[] = {
        {"16:9 under a 426 limit: 284 wide", 1920, 1080, 426, 160, 284, 160, 22, 22, 0, 0},
        {"16:9 under a 240 limit: native", 1920, 1080, 240, 160, 240, 160, 0, 0, 0, 0},
        {"very wide: capped by the limit, the odd pixel right", 4000, 1000, 427, 160, 427, 160, 93, 94, 0, 0},
        {"a limit beyond the picture unit: 1280", 8000, 500, 4000, 160, 1280, 160, 520, 520, 0, 0},
        {"portrait at the default height limit: no growth", 1080, 1920, 426, 160, 240, 160, 0, 0, 0, 0},
        {"portrait with room to grow: 427 high", 1080, 1920, 426, 864, 240, 427, 0, 0, 133, 134},
        {"portrait, a height limit below 160: native", 1080, 1920, 426, 100, 240, 160, 0, 0, 0, 0},
        {"an empty drawable: native", 0, 1080, 426, 864, 240, 160, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AdaptiveSizing sizing;
        sizing.width_limit = c.width_limit;
        sizing.height_limit = c.height_limit;
        expect_geometry(adaptive_view_geometry(c.dw, c.dh, sizing), c.width, c.height, c.left, c.right, c.top, c.bottom);
    }
}

// With density on, both axes can grow, because the drawable is divided by px_per_mm *
// view_density: 1920 / 6 by 1080 / 6 is 320x180, and the 80 extra columns and 20 extra rows are
// halved into margins.
TEST(ViewGeometry, DensitySizingScalesByPixelsPerMillimetre) {
    AdaptiveSizing sizing;
    sizing.width_limit = 426;
    sizing.height_limit = 864;
    sizing.density = true;
    sizing.px_per_mm = 20.0;
    sizing.view_density = 0.3;  // 6 drawable pixels per view pixel
    expect_geometry(adaptive_view_geometry(1920, 1080, sizing), 320, 180, 40, 40, 10, 10);
    // Now 0.3 drawable pixels make a view pixel, which would be 6400 columns. The width is cut to
    // 426 and the height keeps the 16:9 shape: 426 * 9 / 16 is 239.6, so 240.
    sizing.px_per_mm = 1.0;  // a coarse display: the width limit decides
    expect_geometry(adaptive_view_geometry(1920, 1080, sizing), 426, 240, 93, 93, 40, 40);
    // The 320x180 view is too tall for this limit, so the width shrinks along with the height to
    // 284 instead of staying at 320.
    sizing.height_limit = 160;  // and the height limit
    sizing.px_per_mm = 20.0;
    expect_geometry(adaptive_view_geometry(1920, 1080, sizing), 284, 160, 22, 22, 0, 0);
}

// Of these modes only 1 widens the view, to 284 or to the limit if that is lower, and a limit of 0
// leaves 240. With 251 the 11 extra columns split into 5 and 6.
TEST(ViewGeometry, FixedViewOfEachMode) {
    expect_geometry(fixed_view_geometry(1, 426), 284, 160, 22, 22, 0, 0);
    expect_geometry(fixed_view_geometry(1, 251), 251, 160, 5, 6, 0, 0);
    expect_geometry(fixed_view_geometry(1, 0), 240, 160, 0, 0, 0, 0);
    expect_geometry(fixed_view_geometry(0, 426), 240, 160, 0, 0, 0, 0);
    expect_geometry(fixed_view_geometry(2, 426), 240, 160, 0, 0, 0, 0);
}

int g_margin_calls = 0;
u32 g_margin_left = 0;
int g_frame_starts = 0;
vantle::ExtendedViewFrameInfo g_frame_info;

void count_margins(u32 left, u32) {
    ++g_margin_calls;
    g_margin_left = left;
}
// Copies the struct instead of keeping the pointer, so the test can read it after the callback has
// returned.
void count_frame_starts(const vantle::ExtendedViewFrameInfo* info) {
    ++g_frame_starts;
    g_frame_info = *info;
}
// A KEYINPUT bit is 0 while its key is pressed, so ten set bits mean no key is held.
u16 no_keys(const vantle::TouchFrameInfo*) { return 0x3FF; }

struct HeadlessSession {
    vantle::RunOptions options;
    // Declared after options, so it is destroyed first and the options outlive the session.
    std::unique_ptr<Session> session;

    HeadlessSession() {
        options.margins_changed = count_margins;
        options.frame_start = count_frame_starts;
        options.input = no_keys;
        session = std::make_unique<Session>(options);
        session->bus = std::make_unique<gba::GbaBus>();
        session->ppu = std::make_unique<gba::GbaPpu>();
        gba::wire_console(*session->bus, *session->ppu);
        vantle::TouchHub::instance().reset_for_tests();
        g_margin_calls = 0;
        g_frame_starts = 0;
    }
};

// Height, top and bottom keep their defaults, which the tests below take as the native 160 lines
// without margins.
ViewGeometry wide(u32 left, u32 right) {
    ViewGeometry g;
    g.left = left;
    g.right = right;
    g.width = 240 + left + right;
    return g;
}

TEST(ViewGeometry, ApplyReachesThePictureTheGlobalsAndTheGame) {
    HeadlessSession h;
    Session& s = *h.session;
    ASSERT_TRUE(apply_view_geometry(s, wide(22, 22)));
    EXPECT_EQ(s.ppu->frame_width(), 284u);
    EXPECT_EQ(s.args.view_width, 284);
    EXPECT_EQ(s.ppu->wide_view.view_width, 284);
    EXPECT_EQ(s.ppu->wide_view.extra, 22);
    EXPECT_EQ(s.ppu->wide_view.active, 1);
    EXPECT_EQ(s.frame_buffer.size(), 284u * 160u * 3u);
    EXPECT_EQ(g_margin_calls, 1);
    EXPECT_EQ(g_frame_starts, 1);
    EXPECT_EQ(g_frame_info.view_width, 284u);
    EXPECT_EQ(g_frame_info.left, 22u);
    EXPECT_EQ(vantle::TouchHub::instance().presentation().view_w, 284) << "the fallback touch mapping follows";
    EXPECT_EQ(vantle::TouchHub::instance().presentation().drawable_w, 284 * 4);

    // 240 + 20 + 24 is 284 again. The size decides whether anything is applied, so the margins of
    // 22 stay and no frame start is reported.
    EXPECT_FALSE(apply_view_geometry(s, wide(20, 24))) << "the same size with other margins is no change";
    EXPECT_EQ(s.ppu->margin_left, 22u);
    EXPECT_EQ(g_frame_starts, 1);

    // Going back to the native view first makes the next wide view a real change, so a margin
    // count still at 1 is not merely the result of a skipped call.
    ASSERT_TRUE(apply_view_geometry(s, ViewGeometry{}));
    EXPECT_EQ(s.ppu->wide_view.active, 0);
    EXPECT_EQ(s.ppu->wide_view.view_width, 240);
    ASSERT_TRUE(apply_view_geometry(s, wide(30, 30)));
    EXPECT_EQ(g_margin_calls, 1) << "the margins callback fires once per session";
    EXPECT_EQ(s.ppu->wide_view.extra_left, 30);
}

TEST(ViewGeometry, OversizedMarginsAreCutToWhatThePictureUnitDraws) {
    HeadlessSession h;
    Session& s = *h.session;
    // This asks for 10240 columns. The frame buffer has to be sized from the cut width, or it
    // would no longer match the frame the picture unit produces.
    ASSERT_TRUE(apply_view_geometry(s, wide(5000, 5000)));
    EXPECT_EQ(s.ppu->frame_width(), gba::GbaPpu::kMaxFrameWidth);
    EXPECT_EQ(s.frame_buffer.size(), s.ppu->frame_bytes());
}

TEST(ViewGeometry, AViewModeChangeWaitsForAWindow) {
    HeadlessSession h;
    Session& s = *h.session;
    s.view.mode = 1;
    s.view.mode_changed = true;
    // Clearing the flag here would lose the requested mode before a window could show it.
    EXPECT_FALSE(run_resize_driven_view(s));
    EXPECT_TRUE(s.view.mode_changed) << "kept for when a window exists";
    EXPECT_EQ(s.ppu->frame_width(), 240u);
}

u8 g_native_hint = 0;
void native_hint(u8* hints, int) { hints[0] = g_native_hint; }

// A session with an open window of 720x480 (scale 3) whose game allows a fixed view up to 284
// and the adaptive view up to 426 pixels wide.
struct WindowedSession : HeadlessSession {
    WindowedSession() {
        // SDL reads the driver names when its subsystems start, so both are set before the window
        // is opened.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        options.max_view_width = 426;
        options.resize_max_width = 426;
        options.max_view_height = 160;
        options.presentation_hints = native_hint;
        g_native_hint = 0;
        Session& s = *session;
        s.windowed = true;
        // Fatal gtest assertions cannot be used in a constructor, so the result is kept for the
        // test to assert.
        opened = s.window.open(3, 240, 160, "view", nullptr, false, false, false, true, 0);
    }
    // Runs before the base's members are destroyed, so the session still exists when its window
    // closes.
    ~WindowedSession() { session->window.close(); }
    void resize(int width, int height) {
        SDL_SetWindowSize(session->window.backend_for_tests()->window, width, height);
    }
    // The window's surface, the picture unit and the frame buffer must agree after each change;
    // 284x160 needs 136,320 bytes at three per pixel.
    void expect_surface(int width, int height) {
        const vantle::HostWindow::Backend& b = *session->window.backend_for_tests();
        EXPECT_EQ(b.surface_w, width);
        EXPECT_EQ(b.surface_h, height);
        EXPECT_EQ(session->ppu->frame_width(), static_cast<u32>(width));
        EXPECT_EQ(session->frame_buffer.size(), static_cast<std::size_t>(width) * height * 3);
    }
    bool opened = false;
};

TEST(ViewGeometry, ViewModesAndTheResizeDrivenViewWithAWindow) {
    WindowedSession w;
    ASSERT_TRUE(w.opened);
    Session& s = *w.session;
    s.view.mode = 1;
    s.view.mode_changed = true;
    ASSERT_TRUE(run_resize_driven_view(s)) << "the fixed widescreen view";
    EXPECT_FALSE(s.view.mode_changed);
    w.expect_surface(284, 160);
    EXPECT_EQ(s.window.backend_for_tests()->margins[0], 22u);

    // 160 * 720 / 480 is 240. This still counts as a change because the fixed view before it was
    // 284 wide.
    s.view.mode = 2;
    s.view.mode_changed = true;
    ASSERT_TRUE(run_resize_driven_view(s)) << "a 3:2 window gives the native width";
    EXPECT_TRUE(s.view.resize_driven);
    EXPECT_TRUE(s.window.backend_for_tests()->resize_driven);
    w.expect_surface(240, 160);

    w.resize(1920, 1080);
    ASSERT_TRUE(run_resize_driven_view(s));
    w.expect_surface(284, 160);
    EXPECT_EQ(s.ppu->wide_view.extra_right, 22);
    EXPECT_FALSE(run_resize_driven_view(s)) << "the same drawable again: nothing to do";

    // The drawable is still 1920x1080, so the hint alone takes the view from 284 back to 240.
    g_native_hint = 1;
    ASSERT_TRUE(run_resize_driven_view(s)) << "the game asks for the native view";
    w.expect_surface(240, 160);
    g_native_hint = 0;

    s.view.mode = 0;
    s.view.mode_changed = true;
    EXPECT_FALSE(run_resize_driven_view(s)) << "native again: the size stays";
    EXPECT_FALSE(s.view.resize_driven);
    // The hint is 0 again and this size gave 284 in mode 2, so a width that stays at 240 comes
    // from the mode.
    w.resize(1920, 1080);
    EXPECT_FALSE(run_resize_driven_view(s)) << "outside the adaptive mode the drawable does not matter";
    w.expect_surface(240, 160);
}

}  // namespace
