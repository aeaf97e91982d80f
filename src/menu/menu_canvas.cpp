// The canvas primitives and the font: 64 glyphs for the characters 32 to 95, capitals only.
#include "menu/menu_canvas.h"

#include <algorithm>
#include <array>

namespace vantle::menu {
namespace {

using Rows = std::array<uint8_t, 7>;

// Resembles the '?' glyph but differs from it in the third and fourth rows. Rows are written as
// they look on screen, with the leftmost pixel in bit 4.
constexpr Rows kFallback = {0b01110, 0b10001, 0b00010, 0b00100, 0b00100, 0b00000, 0b00100};

// Characters 32 to 95 in order; the fallback stands for the marks the font does not draw.
constexpr Rows kRows[64] = {
    {0, 0, 0, 0, 0, 0, 0},                                              // space
    {0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00000, 0b00100},  // !
    kFallback,                                                          // "
    {0b01010, 0b01010, 0b11111, 0b01010, 0b11111, 0b01010, 0b01010},  // #
    kFallback,                                                          // $
    {0b11000, 0b11001, 0b00010, 0b00100, 0b01000, 0b10011, 0b00011},  // %
    kFallback,                                                          // &
    {0b00100, 0b00100, 0b01000, 0b00000, 0b00000, 0b00000, 0b00000},  // '
    {0b00010, 0b00100, 0b01000, 0b01000, 0b01000, 0b00100, 0b00010},  // (
    {0b01000, 0b00100, 0b00010, 0b00010, 0b00010, 0b00100, 0b01000},  // )
    kFallback,                                                          // *
    {0b00000, 0b00100, 0b00100, 0b11111, 0b00100, 0b00100, 0b00000},  // +
    {0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b00100, 0b01000},  // ,
    {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000},  // -
    {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b01100},  // .
    {0b00000, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b00000},  // /
    {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110},  // 0
    {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110},  // 1
    {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111},  // 2
    {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110},  // 3
    {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010},  // 4
    {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110},  // 5
    {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110},  // 6
    {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000},  // 7
    {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110},  // 8
    {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100},  // 9
    {0b00000, 0b01100, 0b01100, 0b00000, 0b01100, 0b01100, 0b00000},  // :
    kFallback,                                                          // ;
    {0b00010, 0b00100, 0b01000, 0b10000, 0b01000, 0b00100, 0b00010},  // <
    {0b00000, 0b00000, 0b11111, 0b00000, 0b11111, 0b00000, 0b00000},  // =
    {0b01000, 0b00100, 0b00010, 0b00001, 0b00010, 0b00100, 0b01000},  // >
    {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b00000, 0b00100},  // ?
    kFallback,                                                          // @
    {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001},  // A
    {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110},  // B
    {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110},  // C
    {0b11100, 0b10010, 0b10001, 0b10001, 0b10001, 0b10010, 0b11100},  // D
    {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111},  // E
    {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000},  // F
    {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111},  // G
    {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001},  // H
    {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110},  // I
    {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100},  // J
    {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001},  // K
    {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111},  // L
    {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001},  // M
    {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001},  // N
    {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110},  // O
    {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000},  // P
    {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101},  // Q
    {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001},  // R
    {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110},  // S
    {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100},  // T
    {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110},  // U
    {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100},  // V
    {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010},  // W
    {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001},  // X
    {0b10001, 0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100},  // Y
    {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111},  // Z
    {0b01110, 0b01000, 0b01000, 0b01000, 0b01000, 0b01000, 0b01110},  // [
    kFallback,                                                          // backslash
    {0b01110, 0b00010, 0b00010, 0b00010, 0b00010, 0b00010, 0b01110},  // ]
    kFallback,                                                          // ^
    {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b11111},  // _
};

// Each row is widened to 64 bits before the shift, because the last row moves up by 30 and its
// five bits end at bit 34. A row must keep to five bits, or the extra ones would be merged into
// the row below it.
constexpr uint64_t pack(const Rows& rows) {
    uint64_t bits = 0;
    for (int r = 0; r < 7; ++r) bits |= uint64_t{rows[r]} << (5 * r);
    return bits;
}

// Packed at compile time, so drawing a character costs one table read.
constexpr std::array<uint64_t, 64> kGlyphs = [] {
    std::array<uint64_t, 64> g{};
    for (int i = 0; i < 64; ++i) g[i] = pack(kRows[i]);
    return g;
}();

// These two checks tie the table to its character codes: space must be at index 0 and 'A' at index
// 33. A row added or dropped ahead of 'A' stops the build; the order after 'A' is not checked.
static_assert(kGlyphs[0] == 0);
static_assert(kGlyphs['A' - 32] == pack({0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}));

// The stride is in bytes and may include padding, so the step is made on a byte pointer. The
// product is 64-bit to keep large buffers from overflowing it. y is not checked here; rect clips
// it first.
uint32_t* row_at(const Canvas& c, int32_t y) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(c.pixels) + int64_t{y} * c.stride_bytes);
}

// The weights a and 255 - a add up to 255, so no channel can exceed 255, and the division rounds
// down. Red 200 at alpha 128 over red 100 gives (25600 + 12700) / 255 = 150. The stored alpha is
// 255 whatever the source alpha was.
uint32_t blend(uint32_t dst, Rgba8 s) {
    const uint32_t a = s.a, ia = 255 - a;
    const uint32_t r = (s.r * a + ((dst >> 16) & 0xFF) * ia) / 255;
    const uint32_t g = (s.g * a + ((dst >> 8) & 0xFF) * ia) / 255;
    const uint32_t b = (s.b * a + (dst & 0xFF) * ia) / 255;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

}  // namespace

// Lower case shares the capital glyphs. Control characters, the backtick and everything above '_'
// that is not a lower-case letter get the fallback, so a line break in a text is drawn as a mark
// and does not start a new line.
uint64_t glyph_bits(unsigned char ch) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<unsigned char>(ch - 'a' + 'A');
    if (ch < 32 || ch > 95) return pack(kFallback);
    return kGlyphs[ch - 32];
}

// Clips to the half-open range x0..x1, y0..y1, so callers may pass positions partly or wholly off
// the canvas. With x = -3 and w = 10 the columns 0 to 6 are painted. A zero or negative size
// leaves the loops nothing to do. The sums are 64-bit so that x + w cannot overflow.
void rect(const Canvas& c, int32_t x, int32_t y, int32_t w, int32_t h, Rgba8 colour) {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{x} + w, c.width), y1 = std::min<int64_t>(int64_t{y} + h, c.height);
    const uint32_t solid = 0xFF000000u | uint32_t{colour.r} << 16 | uint32_t{colour.g} << 8 | colour.b;
    for (int64_t py = y0; py < y1; ++py) {
        uint32_t* row = row_at(c, static_cast<int32_t>(py));
        for (int64_t px = x0; px < x1; ++px) row[px] = colour.a == 255 ? solid : blend(row[px], colour);
    }
}

// The four bars lie inside the rectangle and overlap at the corners. Alpha is forced to 255
// because a translucent colour would be blended twice there.
void outline(const Canvas& c, int32_t x, int32_t y, int32_t w, int32_t h, int32_t thickness, Rgba8 colour) {
    colour.a = 255;
    rect(c, x, y, w, thickness, colour);
    rect(c, x, y + h - thickness, w, thickness, colour);
    rect(c, x, y, thickness, h, colour);
    rect(c, x + w - thickness, y, thickness, h, colour);
}

// A character takes 6 columns, 5 for the glyph and 1 for the gap, and the last gap is counted too:
// "AB" at scale 2 measures 24. This is the distance draw_text advances when the limit cuts nothing
// off.
int32_t text_width(const Canvas& c, const char* text) {
    int32_t n = 0;
    for (const char* p = text ? text : ""; *p; ++p)
        if (static_cast<unsigned char>(*p) < 128) ++n;
    return n * 6 * c.scale;
}

int32_t draw_text(const Canvas& c, int32_t x, int32_t y, const char* text, Rgba8 colour, int32_t right_limit) {
    const int32_t s = c.scale;
    colour.a = 255;
    for (const char* p = text ? text : ""; *p; ++p) {
        const auto ch = static_cast<unsigned char>(*p);
        // Non-ASCII bytes are skipped without advancing, as text_width does, so measured and drawn
        // widths agree.
        if (ch >= 128) continue;
        // Only the 5 glyph columns have to fit, not the gap after them: at scale 2 with a limit of
        // 100, a glyph at x = 90 is still drawn. A null text never gets this far and returns x
        // unchanged.
        if (x + 5 * s > right_limit) break;
        const uint64_t bits = glyph_bits(ch);
        // Column col counted from the left is bit 4 - col of its row, hence the shift. Each set
        // bit becomes an s by s square, and rect clips it, so a glyph at the canvas edge is cut by
        // pixels.
        for (int r = 0; r < 7; ++r)
            for (int col = 0; col < 5; ++col)
                if (bits >> (5 * r + 4 - col) & 1) rect(c, x + col * s, y + r * s, s, s, colour);
        x += 6 * s;
    }
    return x;
}

}  // namespace vantle::menu
