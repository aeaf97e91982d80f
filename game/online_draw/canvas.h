// The online menu's picture: ARGB pixels drawn in menu pixels of scale x scale picture pixels,
// text in the cartridge's font and colour ramp.
#pragma once

#include <string>

#include "common/types.h"

namespace qel::online {

struct Canvas {
    u32* pixels = nullptr;
    s32 width = 0;
    s32 height = 0;
    s32 scale = 1;

    void dot(s32 x, s32 y, u32 colour);
    // Every channel of the rectangle times level / 256, alpha opaque.
    void shade(s32 x, s32 y, s32 w, s32 h, s32 level);
    s32 menu_width() const { return width / scale; }
    s32 menu_height() const { return height / scale; }
};

// The cartridge text of `id` (empty when the id or its address does not resolve).
std::string cartridge_text(const u8* rom, u64 size, u32 id);

s32 text_width(const std::string& text);
void draw_text(Canvas& canvas, s32 x, s32 y, const std::string& text, s32 brightness, bool highlight);
void draw_centered(Canvas& canvas, s32 y, const std::string& text, s32 brightness, bool highlight);

}  // namespace qel::online
