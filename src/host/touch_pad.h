// The on-screen touch pad: its layout from the last present's geometry, the hit test the
// window's touch handling uses, and the drawing of the pad and the rest of the host chrome
// through a HostOverlay. Window thread.
#pragma once

#include <string>

#include "common/types.h"
#include "host/host_overlay.h"

namespace vantle {

struct PadRect {
    float x = 0, y = 0, width = 0, height = 0;
};

// Drawable pixels.
struct PadLayout {
    float dpad_x = 0, dpad_y = 0;
    float dpad_half = 0;  // half length of each bar
    float dpad_arm = 0;   // arm width
    float a_x = 0, a_y = 0, a_radius = 0;
    float b_x = 0, b_y = 0, b_radius = 0;
    PadRect l, r, select, start, toggle;
};

// KEYINPUT bit order, active high.
inline constexpr u16 kPadA = 1u << 0, kPadB = 1u << 1, kPadSelect = 1u << 2, kPadStart = 1u << 3,
                     kPadRight = 1u << 4, kPadLeft = 1u << 5, kPadUp = 1u << 6, kPadDown = 1u << 7,
                     kPadR = 1u << 8, kPadL = 1u << 9;

PadLayout compute_pad_layout(const OverlayWindowState& state);

// The console keys a touch at (x, y) presses; rectangles grow by 2 x slop on every side.
u16 pad_buttons_at(const PadLayout& pad, float x, float y, float slop);

// The line the window logs when a present changes the layout while touch controls are on.
std::string pad_layout_log_line(const OverlayInsets& insets, const PadLayout& pad);

void draw_touch_pad(const OverlayWindowState& state, HostOverlay& overlay);

// FPS box, the game layer's overlay, the pad, its toggle and the long-press rings; nothing while
// the settings menu is open.
void draw_host_chrome(const OverlayWindowState& state, HostOverlay& overlay, bool menu_open);

}  // namespace vantle
