/*
 * Clears the canvas to opaque black, then copies the RGB picture into its middle, repeating each
 * source pixel and row factor times. Without a picture or a positive factor it stays black.
 */
#include "online_draw/console_picture.h"

#include <algorithm>

namespace qel::online {

void draw_console_picture(std::vector<u32>& canvas, s32 width, s32 height, const ConsolePicture& picture, s32 factor) {
    canvas.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0xFF000000u);
    if (picture.rgb == nullptr || factor < 1) return;
    // A 240x160 picture at factor 3 in 800x600 shows 720x480 at (40, 60). One too large loses its
    // right and bottom edges.
    const s32 shown_w = std::min(picture.width * factor, width), shown_h = std::min(picture.height * factor, height);
    const s32 left = (width - shown_w) / 2, top = (height - shown_h) / 2;
    for (s32 y = 0; y < shown_h; ++y) {
        const u8* row = picture.rgb + static_cast<std::size_t>(y / factor) * static_cast<std::size_t>(picture.stride) * 3;
        u32* out = canvas.data() + static_cast<std::size_t>(top + y) * static_cast<std::size_t>(width) + left;
        for (s32 x = 0; x < shown_w; ++x) {
            const u8* p = row + static_cast<std::size_t>(x / factor) * 3;
            out[x] = 0xFF000000u | static_cast<u32>(p[0]) << 16 | static_cast<u32>(p[1]) << 8 | p[2];
        }
    }
}

}  // namespace qel::online
