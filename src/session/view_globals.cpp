/*
 * Mirrors the picture unit's margins into plain global integers that other code can read without a
 * session.
 */
#include "session/view_globals.h"

#include <algorithm>

namespace vantle {

int g_ws_view_width = 240;
int g_ws_extra_left = 0;
int g_ws_extra_right = 0;
int g_ws_extra = 0;
int g_ws_active = 0;

namespace session {

void set_view_globals(const gba::GbaPpu& ppu) {
    g_ws_view_width = static_cast<int>(ppu.frame_width());
    g_ws_extra_left = static_cast<int>(ppu.margin_left);
    g_ws_extra_right = static_cast<int>(ppu.margin_right);
    g_ws_extra = std::max(g_ws_extra_left, g_ws_extra_right);
    // Vertical margins count too, so a view that only grew taller is active while both side extras
    // are 0.
    g_ws_active = (ppu.margin_left | ppu.margin_right | ppu.margin_top | ppu.margin_bottom) != 0 ? 1 : 0;
}

}  // namespace session

}  // namespace vantle
