// The match process's overlay over the netplay picture: the set-up progress, the wait for a
// silent peer and the second Escape.
#include <algorithm>
#include <string>
#include <vector>

#include "gba/bus.h"
#include "online_draw/canvas.h"
#include "online_draw/console_picture.h"
#include "online_draw/match_overlay.h"
#include "online_draw/rom_view.h"

namespace qel::online {
namespace {

// Backs the composed picture. The frame's output points into it after the call, so it has to
// outlive the frame, and a later assign may move the pixels.
std::vector<u32> g_overlay;

void fill_row(Canvas& c, s32 x0, s32 x1, s32 y, u32 colour) {
    for (s32 x = x0; x < x1; ++x) c.dot(x, y, colour);
}

// Whole steps only: 479 rows give 1, 480 give 2 and 720 give 3.
s32 overlay_scale(s32 height) { return height >= 480 ? height / 240 : 1; }

}  // namespace

}  // namespace qel::online

bool qel_online_match_overlay(vantle::GbaNetplayPresentFrame& frame, bool has_picture) {
    using namespace qel::online;
    // The last tick still counts, so the bar is seen full. A zero script_end means no bar, which
    // also keeps the division below from dividing by zero.
    const bool setting_up = frame.script_end != 0 && frame.tick <= frame.script_end;
    // With nothing to show, the frame stays untouched and the caller's own answer goes back.
    if (!setting_up && !frame.close_pending && frame.seconds_waiting == 0) return has_picture;
    if (frame.bus == nullptr) return has_picture;
    rom() = RomView{frame.bus->rom_data, frame.bus->rom_size};
    s32 width = 0, height = 0;
    if (has_picture && frame.output != nullptr) {
        width = frame.output_width;
        height = frame.output_height;
        g_overlay.assign(frame.output, frame.output + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    } else {
        if (frame.pixels == nullptr || frame.width == 0 || frame.height == 0) return has_picture;
        const s32 fw = static_cast<s32>(frame.width), fh = static_cast<s32>(frame.height);
        // The largest whole enlargement that fits, held to 1 to 6: a 240x160 picture in a 1280x720
        // drawable gives min(5, 4) = 4.
        const s32 s = std::clamp(std::min(frame.drawable_width / fw, frame.drawable_height / fh), 1, 6);
        // The drawable's shape, as the netplay picture itself is shown: enlarged by s, in the middle.
        width = std::max(frame.drawable_width, fw * s);
        // In a drawable smaller than the picture the scale stays 1 and the canvas takes the
        // picture's size instead.
        height = std::max(frame.drawable_height, fh * s);
        draw_console_picture(g_overlay, width, height, ConsolePicture{frame.pixels, fw, fh, fw}, s);
    }
    Canvas c{g_overlay.data(), width, height, overlay_scale(height)};
    const s32 w = c.menu_width(), h = c.menu_height();
    if (setting_up) {
        c.shade(0, h - 42, w, 42, 70);
        draw_centered(c, h - 38, "SETTING UP THE MATCH", 256, true);
        const s32 b = std::min(w - 40, 220);
        const s32 x0 = (w - b) / 2;
        if (w > 40) {
            fill_row(c, x0, x0 + b, h - 16, 0xFF421810);
            fill_row(c, x0, x0 + b, h - 9, 0xFF421810);
        }
        for (s32 y = h - 16; y <= h - 9; ++y) {
            c.dot(x0, y, 0xFF421810);
            c.dot(x0 + b - 1, y, 0xFF421810);
        }
        // Multiplied in 64 bits so that a large tick cannot overflow. A 220 wide bar has 218
        // inside: tick 150 of 300 fills 109.
        const s32 p = static_cast<s32>(static_cast<u64>(frame.tick) * static_cast<u64>(std::max(b - 2, 0)) / frame.script_end);
        const u32 bands[3] = {0xFFFFEF00, 0xFFE7BD10, 0xFFCE9C21};
        // Six rows between the border rows h - 16 and h - 9, two for each shade.
        for (s32 row = 0; row < 6; ++row) fill_row(c, x0 + 1, x0 + 1 + p, h - 15 + row, bands[row / 2]);
    }
    // Both texts use the middle of the picture, so a pending close replaces the waiting text.
    if (frame.seconds_waiting != 0 && !frame.close_pending) {
        c.shade(0, h / 2 - 24, w, 48, 60);
        draw_centered(c, h / 2 - 18, "WAITING FOR THE OTHER PLAYER... " + std::to_string(frame.seconds_waiting), 256, true);
        draw_centered(c, h / 2 + 2, "ESC TWICE: LEAVE THE MATCH", 200, false);
    }
    if (frame.close_pending) {
        c.shade(0, h / 2 - 14, w, 28, 60);
        draw_centered(c, h / 2 - 8, "PRESS ESC AGAIN TO LEAVE THE MATCH", 256, true);
    }
    frame.output = g_overlay.data();
    frame.output_width = width;
    frame.output_height = height;
    return true;
}
