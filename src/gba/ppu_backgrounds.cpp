// The three bitmap modes on BG2 (the text and affine rows are in ppu_background_rows.h): the
// line's 240 columns into the background planes; windows and ranks apply when the line is
// composed.

#include "gba/ppu_background_rows.h"

namespace gba::ppu_detail {

void draw_bitmap_background(BackgroundLine& out, unsigned line, u16 dispcnt, const u8* io,
                            const u8* vram) {
    if ((dispcnt & 0x0400) == 0) return;
    const unsigned mode = dispcnt & 7;
    const u32 width = mode == 5 ? 160 : kScreenWidth;
    const u32 height = mode == 5 ? 128 : kScreenHeight;
    // Modes 4 and 5 have two pages; mode 3's single page fills the area of both.
    const u32 base = (mode != 3 && (dispcnt & 0x10) != 0) ? 0xA000 : 0;

    u8* index = out.index[2].data() + kPlaneGuard;
    out.opaque_mask[2] = 0xFF;
    out.drawn = static_cast<u8>(out.drawn | (1u << 2));
    out.direct = mode != 4;

    AffineWalk walk = affine_walk(io, 2, line);
    for (unsigned x = 0; x < kScreenWidth; ++x, walk.x += walk.pa, walk.y += walk.pc) {
        const u32 px = static_cast<u32>(walk.x >> 8);
        const u32 py = static_cast<u32>(walk.y >> 8);
        const bool inside = px < width && py < height;
        const u32 at = inside ? py * width + px : 0;
        if (mode == 4) {
            index[x] = inside ? vram[base + at] : 0;
        } else {
            // Direct colours are always opaque.
            const bool shown = inside && base + at * 2 + 2 <= kVramBytes;
            out.direct_colour[x] = shown ? load16(vram, base + at * 2) : 0;
            out.direct_opaque[x] = shown ? 0xFFFF : 0;
        }
    }
}

void draw_backgrounds(BackgroundLine& out, unsigned line, u16 dispcnt, const PictureMemory& memory) {
    draw_line_backgrounds(out, line, dispcnt, memory);
}

}  // namespace gba::ppu_detail
