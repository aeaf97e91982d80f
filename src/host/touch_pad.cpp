// Touch-pad layout and hit test. Sizes are millimetres times the touch density, so the pad keeps
// its physical size on any screen; a portrait screen shrinks it (never below 0.65) to fit the
// room under the picture.
#include "host/touch_pad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vantle {
namespace {

// Edges in drawable pixels after the insets are taken off; right and bottom are positions, not
// sizes.
struct Usable {
    float left, top, right, bottom;
};

Usable usable_area(const OverlayWindowState& s) {
    return {static_cast<float>(s.insets.left), static_cast<float>(s.insets.top),
            static_cast<float>(s.drawable_w - s.insets.right), static_cast<float>(s.drawable_h - s.insets.bottom)};
}

float pad_scale(const OverlayWindowState& s, const Usable& a, float k, float picture_bottom) {
    if (s.drawable_h <= s.drawable_w) return 1.0f;
    float c = (a.right - a.left) / k / 63.95f;
    if (c < 0.65f) return 0.65f;
    c = std::min(c, 1.0f);
    const float free_mm = (a.bottom - picture_bottom) / k;
    return free_mm >= 32.5f && free_mm / 50.0f < c ? free_mm / 50.0f : c;
}

PadRect toggle_button(const OverlayWindowState& s, const Usable& a, float k, float gap) {
    const float w = 8 * k, h = 5.76f * k;
    float cx = a.right - gap - 4 * k, cy = a.bottom - gap - 2.88f * k;
    if (s.toggle_saved) {
        // The saved position is the button's centre as a fraction of the usable area, so it
        // carries over to another window size. A value of 1 would put half the button outside,
        // which the limits below prevent.
        cx = a.left + s.toggle_x * (a.right - a.left);
        cy = a.top + s.toggle_y * (a.bottom - a.top);
    }
    // The lower limit wins when the usable area is narrower than the button.
    cx = std::max(std::min(cx, a.right - 4 * k), a.left + 4 * k);
    cy = std::max(std::min(cy, a.bottom - 2.88f * k), a.top + 2.88f * k);
    return {cx - w / 2, cy - h / 2, w, h};
}

bool inside_grown(const PadRect& r, float x, float y, float grow) {
    return x >= r.x - grow && x <= r.x + r.width + grow && y >= r.y - grow && y <= r.y + r.height + grow;
}

// The touch area reaches 1.3 times the drawn radius; comparing squares saves the root.
bool inside_circle(float cx, float cy, float radius, float x, float y) {
    const float dx = x - cx, dy = y - cy, reach = 1.3f * radius;
    return dx * dx + dy * dy <= reach * reach;
}

}  // namespace

PadLayout compute_pad_layout(const OverlayWindowState& s) {
    // The floor keeps the pad visible, and pad_scale's divisions defined, when the density is zero
    // or very small.
    const float k = s.px_per_mm > 1.0f ? s.px_per_mm : 1.0f;
    const Usable a = usable_area(s);
    const float picture_bottom = static_cast<float>(s.game.y + s.game.height);
    const float u = pad_scale(s, a, k, picture_bottom);

    const float e = 4 * u * k, d = 11.5f * u * k, r = 6.5f * u * k;
    const float shoulder_w = 18 * u * k, shoulder_h = 7.5f * u * k;
    const float small_w = 11 * u * k, small_h = 4.5f * u * k;
    PadLayout p;
    p.dpad_half = d;
    p.dpad_arm = 9 * u * k;
    p.a_radius = p.b_radius = r;
    // The y values left at 0 here, and the x of select and start, are set further down.
    p.l = {a.left + e, 0, shoulder_w, shoulder_h};
    p.r = {a.right - e - shoulder_w, 0, shoulder_w, shoulder_h};
    p.select = {0, 0, small_w, small_h};
    p.start = {0, 0, small_w, small_h};

    if (s.drawable_h <= s.drawable_w) {
        const float game_x = static_cast<float>(s.game.x);
        const float free_left = std::max(game_x - a.left, 0.0f);
        const float free_right = std::max(a.right - (game_x + static_cast<float>(s.game.width)), 0.0f);
        // 13.975 mm is 2.15 button radii, half the width of the A and B pair. The pair is centred
        // in the strip right of the picture if it fits with a margin on both sides, at 6 px per mm
        // from 215.7 px; otherwise it sits at the right edge and may cover the picture.
        const float fx = free_right >= 2 * (e + 13.975f * k) ? a.right - free_right / 2 : a.right - e - 13.975f * k;
        p.dpad_x = 2 * (d + e) <= free_left ? a.left + free_left / 2 : a.left + e + d;
        // The extra 6 mm lift the d-pad clear of the 4.5 mm high select and start row.
        p.dpad_y = a.bottom - e - d - 6 * k;
        // A and B lie 2.3 radii apart across and 1.8 down, about 2.92 in all. That is more than
        // twice the 1.3 touch reach, so one touch can't press both; the portrait branch keeps the
        // same spacing.
        p.a_x = fx + 1.15f * r;
        p.a_y = p.dpad_y - 0.9f * r;
        p.b_x = fx - 1.15f * r;
        p.b_y = p.dpad_y + 0.9f * r;
        p.l.y = p.r.y = a.top + e;
        p.select.y = p.start.y = a.bottom - e - small_h;
    } else {
        // The top of the pad: the picture's lower edge, or higher if fewer than 50 x u mm are free
        // below it.
        const float o = std::min(picture_bottom, a.bottom - 50 * u * k);
        p.l.y = p.r.y = o;
        p.select.y = p.start.y = a.bottom - 0.75f * e - small_h;
        // Halfway between the shoulder buttons and the select row.
        const float my = (o + shoulder_h + p.select.y) / 2;
        p.dpad_x = a.left + e + d;
        p.dpad_y = my;
        p.a_x = a.right - e - r;
        p.a_y = my - 0.9f * r;
        p.b_x = a.right - e - 3.3f * r;
        p.b_y = my + 0.9f * r;
    }
    const float gap = 3 * k, cx = (a.left + a.right) / 2;
    p.select.x = cx - small_w - gap;
    p.start.x = cx + gap;
    p.toggle = toggle_button(s, a, k, gap);
    return p;
}

// Each control is tested on its own, so a touch where areas overlap presses several keys; 0 means
// none.
u16 pad_buttons_at(const PadLayout& pad, float x, float y, float slop) {
    u16 keys = 0;
    const float dx = x - pad.dpad_x, dy = y - pad.dpad_y, d = pad.dpad_half;
    // With a half length of 69 px, touches count up to 93.15 px from the centre on each axis, and
    // the middle 12.42 px give no direction.
    if (std::fabs(dx) <= 1.35f * d && std::fabs(dy) <= 1.35f * d) {
        const float dead = 0.18f * d;
        // One direction at most; a touch on a diagonal counts as vertical.
        if (std::fabs(dx) > std::fabs(dy)) {
            if (dx > dead) keys |= kPadRight;
            if (dx < -dead) keys |= kPadLeft;
        } else {
            if (dy < -dead) keys |= kPadUp;
            if (dy > dead) keys |= kPadDown;
        }
    }
    if (inside_circle(pad.a_x, pad.a_y, pad.a_radius, x, y)) keys |= kPadA;
    if (inside_circle(pad.b_x, pad.b_y, pad.b_radius, x, y)) keys |= kPadB;
    if (inside_grown(pad.select, x, y, 2 * slop)) keys |= kPadSelect;
    if (inside_grown(pad.start, x, y, 2 * slop)) keys |= kPadStart;
    if (inside_grown(pad.r, x, y, 2 * slop)) keys |= kPadR;
    if (inside_grown(pad.l, x, y, 2 * slop)) keys |= kPadL;
    return keys;
}

// Select and start are logged by their centres, though the layout stores their corners. The first
// r is the d-pad's half length, the second the radius A and B share.
std::string pad_layout_log_line(const OverlayInsets& in, const PadLayout& p) {
    char line[320];
    const auto f = [](float v) { return static_cast<double>(v); };
    std::snprintf(line, sizeof line,
                  "host_window: pad insets=%d,%d,%d,%d dpad=%.0f,%.0f r=%.0f a=%.0f,%.0f b=%.0f,%.0f r=%.0f "
                  "select=%.0f,%.0f start=%.0f,%.0f\n",
                  in.left, in.top, in.right, in.bottom, f(p.dpad_x), f(p.dpad_y), f(p.dpad_half), f(p.a_x), f(p.a_y),
                  f(p.b_x), f(p.b_y), f(p.a_radius), f(p.select.x + p.select.width / 2),
                  f(p.select.y + p.select.height / 2), f(p.start.x + p.start.width / 2),
                  f(p.start.y + p.start.height / 2));
    return line;
}

}  // namespace vantle
