// Drawing the host chrome over the picture: FPS box, the game layer's overlay, the touch pad, its
// toggle button and the long-press progress rings. Everything here is in drawable pixels.
#include <algorithm>
#include <cstdio>

#include "host/touch_hub.h"
#include "host/touch_pad.h"

namespace vantle {
namespace {

constexpr OverlayColor kBody = overlay_rgba(12, 16, 28, 150);
constexpr OverlayColor kPressed = overlay_rgba(255, 214, 74, 230);
constexpr OverlayColor kOutline = overlay_rgba(240, 244, 252, 210);
constexpr OverlayColor kLabel = overlay_rgba(255, 255, 255, 235);
constexpr OverlayColor kButtonA = overlay_rgba(196, 52, 64, 190);
constexpr OverlayColor kButtonB = overlay_rgba(40, 120, 200, 190);
constexpr OverlayColor kRing = overlay_rgba(80, 210, 255, 200);
constexpr auto D = OverlaySpace::drawable;

// The pad is two crossed bars: dpad_half reaches from the centre to a tip and dpad_arm is the
// thickness of a bar. Each direction is tested by itself, so a diagonal lights two arms.
void draw_dpad(HostOverlay& o, const PadLayout& p, u16 pressed, float t) {
    const float x = p.dpad_x, y = p.dpad_y, d = p.dpad_half, f = p.dpad_arm, radius = 0.2f * f;
    o.fill_rect(x - f / 2, y - d, f, 2 * d, radius, kBody, D);
    o.fill_rect(x - d, y - f / 2, 2 * d, f, radius, kBody, D);
    // Length of an arm from its tip to the edge of the centre square, which therefore never lights
    // up. With d = 30 and f = 20 it is 20, and the up highlight covers y - 30 to y - 10.
    const float arm = d - f / 2;
    if (pressed & kPadUp) o.fill_rect(x - f / 2, y - d, f, arm, radius, kPressed, D);
    if (pressed & kPadDown) o.fill_rect(x - f / 2, y + f / 2, f, arm, radius, kPressed, D);
    if (pressed & kPadLeft) o.fill_rect(x - d, y - f / 2, arm, f, radius, kPressed, D);
    if (pressed & kPadRight) o.fill_rect(x + f / 2, y - f / 2, arm, f, radius, kPressed, D);
    // The outlines come last so that a highlight does not cover them.
    o.stroke_rect(x - f / 2, y - d, f, 2 * d, radius, t, kOutline, D);
    o.stroke_rect(x - d, y - f / 2, 2 * d, f, radius, t, kOutline, D);
}

void draw_round_button(HostOverlay& o, float x, float y, float r, bool pressed, OverlayColor idle, const char* label,
                       float t, float p) {
    o.fill_circle(x, y, r, pressed ? kPressed : idle, D);
    o.stroke_circle(x, y, r, t, kOutline, D);
    // The text is 5.2 mm high, so starting it 2.6 mm above the centre centres it vertically. A
    // back end without text still shows the shape and its pressed colour.
    if (o.text_supported()) o.text(x, y - 2.6f * p, 5.2f * p, kLabel, label, OverlayAlign::centre, D);
}

void draw_labelled_rect(HostOverlay& o, const PadRect& r, float radius, bool pressed, const char* label, float t,
                        float p) {
    o.fill_rect(r.x, r.y, r.width, r.height, radius, pressed ? kPressed : kBody, D);
    o.stroke_rect(r.x, r.y, r.width, r.height, radius, t, kOutline, D);
    if (!o.text_supported()) return;
    // The label shrinks with a low button so it stays inside: at 10 pixels per millimetre and a
    // height of 40, the limit is 24.8 rather than 34 pixels.
    const float size = std::min(3.4f * p, 0.62f * r.height);
    o.text(r.x + r.width / 2, r.y + (r.height - size) / 2, size, kLabel, label, OverlayAlign::centre, D);
}

void draw_fps_box(const OverlayWindowState& s, HostOverlay& o) {
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    // Without text the box would be empty, so it is skipped too.
    if (!s.fps_readout || !(s.fps > 0.0f) || !o.text_supported()) return;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f fps", static_cast<double>(s.fps));
    const float m = o.drawable_px_per_mm();
    const OverlayInsets in = o.safe_insets();
    const float left = static_cast<float>(in.left), top = static_cast<float>(in.top);
    // The box starts 2 mm inside the safe area and the text 3 mm inside, leaving 1 mm of padding
    // on each side. At 4 pixels per millimetre the box is 20 pixels high around text of 12.
    o.fill_rect(left + 2 * m, top + 2 * m, o.text_width(text, 3 * m, D) + 2 * m, 5 * m, m,
                overlay_rgba(0, 0, 0, 170), D);
    o.text(left + 3 * m, top + 3 * m, 3 * m, kLabel, text, OverlayAlign::left, D);
}

void draw_toggle(const OverlayWindowState& s, HostOverlay& o) {
    // pad_visible is not tested here, so the button stays on screen while the pad is hidden.
    if (!s.game_touch_policy || !(s.touch_controls || s.mouse_emulation)) return;
    const PadRect r = compute_pad_layout(s).toggle;
    // Being held takes precedence over the colour that shows whether the pad is visible.
    const OverlayColor fill = s.toggle_held   ? overlay_rgba(80, 210, 255, 170)
                              : s.pad_visible ? overlay_rgba(255, 214, 74, 120)
                                              : overlay_rgba(20, 26, 38, 110);
    const float radius = 0.3f * r.height;
    o.fill_rect(r.x, r.y, r.width, r.height, radius, fill, D);
    o.stroke_rect(r.x, r.y, r.width, r.height, radius, 1.5f, overlay_rgba(230, 238, 248, 150), D);
    const OverlayColor glyph = overlay_rgba(230, 238, 248, 190);
    // The glyph is a small gamepad, a plus sign and two dots, sized from the button's height. A
    // height of 50 gives g = 9, so each bar of the plus measures 7.2 by 21.6 pixels.
    const float g = 0.18f * r.height, gx = r.x + 0.32f * r.width, gy = r.y + r.height / 2;
    o.fill_rect(gx - 0.4f * g, gy - 1.2f * g, 0.8f * g, 2.4f * g, 0, glyph, D);
    o.fill_rect(gx - 1.2f * g, gy - 0.4f * g, 2.4f * g, 0.8f * g, 0, glyph, D);
    o.fill_circle(r.x + 0.68f * r.width, gy - 0.5f * g, 0.55f * g, glyph, D);
    o.fill_circle(r.x + 0.8f * r.width, gy + 0.5f * g, 0.55f * g, glyph, D);
}

// A ring fills while a still finger is held, until the hub's long-press time.
void draw_long_press_rings(const OverlayWindowState& s, HostOverlay& o) {
    if (!s.touch_hub || !s.menu_attached || (s.touch_hub->claims() & kTouchClaimLongPress)) return;
    const u32 long_press_ms = s.touch_hub->gesture_config().long_press_ms;
    // A time of zero would also be the divisor of the progress below.
    if (long_press_ms == 0) return;
    const float p = s.px_per_mm;
    const u32 now = touch_clock_ms();
    for (const TouchPointSnapshot& point : s.touch_hub->points()) {
        if (point.moved || point.long_fired) continue;
        // Unsigned subtraction stays right when the millisecond clock wraps: down at 0xFFFFFFF0
        // and now at 0x10 gives 32.
        const u32 held = now - point.down_ms;
        // Short taps show no ring. Progress still counts from the touch itself, so with a long
        // press of 600 ms the ring first appears a quarter full, at 150 ms.
        if (held <= 149) continue;
        const float progress = std::min(static_cast<float>(held) / static_cast<float>(long_press_ms), 1.0f);
        o.arc(point.drawable_x, point.drawable_y, 7 * p, 1.2f * p, 0.0f, progress, kRing, D);
    }
}

}  // namespace

void draw_touch_pad(const OverlayWindowState& s, HostOverlay& o) {
    if (!s.pad_visible || !s.touch_controls) return;
    const PadLayout pad = compute_pad_layout(s);
    const u16 pressed = s.pad_pressed;
    // Outlines scale with the touch density but never drop below 2 pixels: 3 pixels per millimetre
    // would give 1.35 and is raised to 2, while 10 gives 4.5.
    const float p = s.px_per_mm, t = std::max(0.45f * p, 2.0f);
    draw_dpad(o, pad, pressed, t);
    draw_round_button(o, pad.a_x, pad.a_y, pad.a_radius, pressed & kPadA, kButtonA, "A", t, p);
    draw_round_button(o, pad.b_x, pad.b_y, pad.b_radius, pressed & kPadB, kButtonB, "B", t, p);
    draw_labelled_rect(o, pad.l, 2 * p, pressed & kPadL, "L", t, p);
    draw_labelled_rect(o, pad.r, 2 * p, pressed & kPadR, "R", t, p);
    // A radius of half the height rounds the ends fully, giving SELECT and START a pill shape.
    draw_labelled_rect(o, pad.select, pad.select.height / 2, pressed & kPadSelect, "SELECT", t, p);
    draw_labelled_rect(o, pad.start, pad.start.height / 2, pressed & kPadStart, "START", t, p);
}

// Later calls draw over earlier ones, so the touch controls lie above whatever the game layer's
// callback draws. An open menu suppresses all of it, including that callback. The callback is
// tested first because calling an empty std::function throws.
void draw_host_chrome(const OverlayWindowState& s, HostOverlay& o, bool menu_open) {
    if (menu_open) return;
    draw_fps_box(s, o);
    if (s.overlay_callback) s.overlay_callback(&o);
    draw_touch_pad(s, o);
    draw_toggle(s, o);
    draw_long_press_rings(s, o);
}

}  // namespace vantle
