// Drawing into a caller's 0xAARRGGBB buffer for the software menu renderer: clipped filled
// rectangles (opaque or blended), outlines and text in a 5 x 7 bitmap font scaled by whole
// pixels. No allocation; the buffer belongs to the caller.
#pragma once

#include <cstdint>

namespace vantle::menu {

struct Canvas {
    uint32_t* pixels;
    int32_t width, height;
    int32_t stride_bytes;
    int32_t scale;  // font and metric scale, at least 1
};

// Colour bytes, alpha 255 when opaque.
struct Rgba8 {
    uint8_t r, g, b, a;
};

void rect(const Canvas& c, int32_t x, int32_t y, int32_t w, int32_t h, Rgba8 colour);
void outline(const Canvas& c, int32_t x, int32_t y, int32_t w, int32_t h, int32_t thickness, Rgba8 colour);
// Draws until the next glyph would cross right_limit; returns the x after the last glyph drawn.
int32_t draw_text(const Canvas& c, int32_t x, int32_t y, const char* text, Rgba8 colour, int32_t right_limit);
// 6 s per character below 128 (bytes of 128 and more take no space).
int32_t text_width(const Canvas& c, const char* text);

// The 35-bit glyph of a character: row r (0 = top) in bits 5r..5r+4, bit 4 the leftmost column.
uint64_t glyph_bits(unsigned char ch);

}  // namespace vantle::menu
