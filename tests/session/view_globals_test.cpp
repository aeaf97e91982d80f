// The extended view's globals follow the margins the picture unit applied, a previous view's
// values included.
#include <gtest/gtest.h>

#include "gba/ppu.h"
#include "session/view_globals.h"

namespace {

// Gives a new picture unit each row's margins, publishes them with set_view_globals and reads the
// globals back. The globals outlive each row's picture unit, so the last row must clear the active
// flag the row before it set.
struct ViewCase {
    const char* what;
    unsigned left, right, top, bottom;
    int width, extra, active;
};

constexpr ViewCase kViewCases[] = {
    {"wide, uneven sides", 21, 22, 0, 0, 283, 22, 1},
    {"taller only: active, no side margins", 0, 0, 10, 11, 240, 0, 1},
    {"faithful view after a wide one", 0, 0, 0, 0, 240, 0, 0},
};

TEST(ViewGlobals, FollowThePictureUnitsMargins) {
    for (const ViewCase& c : kViewCases) {
        SCOPED_TRACE(c.what);
        gba::GbaPpu ppu;
        ppu.set_view_margins(c.left, c.right, c.top, c.bottom);
        vantle::session::set_view_globals(ppu);
        // The width is 240 plus both sides, 283 for 21 and 22, while extra holds the larger side,
        // 22.
        EXPECT_EQ(vantle::g_ws_view_width, c.width);
        EXPECT_EQ(vantle::g_ws_extra_left, static_cast<int>(c.left));
        EXPECT_EQ(vantle::g_ws_extra_right, static_cast<int>(c.right));
        EXPECT_EQ(vantle::g_ws_extra, c.extra);
        EXPECT_EQ(vantle::g_ws_active, c.active);
    }
}

}  // namespace
