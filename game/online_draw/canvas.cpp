/*
 * Draws text straight from the cartridge image into a clipped ARGB canvas. A string is walked
 * character by character: each printable one has its glyph drawn through the colour ramp, then the
 * pen moves by that character's advance. Measuring uses the same advances, so centred text agrees
 * with what is drawn. Each table read is checked against the image size first.
 */
#include "online_draw/canvas.h"

#include <algorithm>

#include "image_words.h"
#include "online_draw/rom_view.h"

namespace qel::online {
namespace {

constexpr u64 kGlyphs = 0x82F4D0;
constexpr u64 kAdvances = 0x83F4B0;
constexpr u64 kTextTable = 0xEC4324;
constexpr u32 kLastTextId = 617;
constexpr u32 kRamp[9] = {0xFFFFEF00, 0xFFF7D608, 0xFFE7BD10, 0xFFD6A518, 0xFFCE9C21,
                          0xFF846310, 0xFF421810, 0xFF100800, 0xFF000000};

// Level 256 keeps a channel and 128 halves it (255 becomes 127). Levels must stay within 0 to 256,
// or a channel would spill into its neighbour.
u32 scaled(u32 colour, s32 level) {
    const u32 l = static_cast<u32>(level);
    const u32 r = ((colour >> 16 & 0xFF) * l) >> 8, g = ((colour >> 8 & 0xFF) * l) >> 8, b = ((colour & 0xFF) * l) >> 8;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// A width outside 1 to 16, or a character without an entry, counts as 8 pixels, so the pen still
// moves.
s32 advance(const RomView& view, unsigned char c) {
    if (view.data == nullptr || c < 32 || c > 126 || kAdvances + c >= view.size) return 8;
    const u8 width = view.data[kAdvances + c];
    return width >= 1 && width <= 16 ? width : 8;
}

void draw_glyph(Canvas& canvas, const RomView& view, s32 x, s32 y, unsigned char c, s32 brightness, bool highlight) {
    // A glyph is 256 bytes, one per pixel, as four 8x8 tiles: top left, top right, bottom left,
    // bottom right. 'A' (65) starts 0x4100 bytes into the table.
    const u64 glyph = kGlyphs + 256u * c;
    if (glyph + 256 > view.size) return;
    for (int tile = 0; tile < 4; ++tile)
        for (int row = 0; row < 8; ++row)
            for (int column = 0; column < 8; ++column) {
                const u8 value = view.data[glyph + static_cast<u64>(tile * 64 + row * 8 + column)];
                // Other values are transparent and leave the canvas as it is.
                if (value < 1 || value > 9) continue;
                u32 colour = kRamp[value - 1];
                // Highlighting replaces the first six ramp steps with white and light grey; steps
                // 7 to 9 keep their dark ramp colours. Brightness applies afterwards to both.
                if (highlight && value <= 3) colour = 0xFFFFFFFF;
                else if (highlight && value <= 6) colour = 0xFFD8D8D8;
                canvas.dot(x + (tile & 1) * 8 + column, y + (tile >> 1) * 8 + row, scaled(colour, brightness));
            }
}

}  // namespace

void Canvas::dot(s32 x, s32 y, u32 colour) {
    // At scale 3, dot (2, 0) fills columns 6 to 8 of rows 0 to 2. Clipping is per picture pixel,
    // so a dot may lie partly or wholly outside.
    for (s32 py = y * scale; py < (y + 1) * scale; ++py) {
        if (py < 0 || py >= height) continue;
        for (s32 px = x * scale; px < (x + 1) * scale; ++px)
            if (px >= 0 && px < width) pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + px] = colour;
    }
}

void Canvas::shade(s32 x, s32 y, s32 w, s32 h, s32 level) {
    const s32 x0 = std::max(x * scale, 0), x1 = std::min((x + w) * scale, width);
    const s32 y0 = std::max(y * scale, 0), y1 = std::min((y + h) * scale, height);
    for (s32 py = y0; py < y1; ++py)
        for (s32 px = x0; px < x1; ++px) {
            u32& pixel = pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + px];
            pixel = scaled(pixel, level);
        }
}

std::string cartridge_text(const u8* data, u64 size, u32 id) {
    if (data == nullptr || id > kLastTextId || kTextTable + 4u * id + 4 > size) return {};
    const u64 entry = kTextTable + 4u * id;
    const u32 address = qel::image_word(data, entry);
    // Table entries are addresses counted from 0x08000000, so 0x08001000 means offset 0x1000 in
    // the image.
    if (address < 0x08000000u || address - 0x08000000u >= size) return {};
    std::string text;
    // The image's end also stops the text if no zero byte comes before it.
    for (u64 at = address - 0x08000000u; at < size && data[at] != 0; ++at) text.push_back(static_cast<char>(data[at]));
    return text;
}

s32 text_width(const std::string& text) {
    const RomView& view = rom();
    s32 width = 0;
    for (const char c : text) width += advance(view, static_cast<unsigned char>(c));
    return width;
}

void draw_text(Canvas& canvas, s32 x, s32 y, const std::string& text, s32 brightness, bool highlight) {
    const RomView& view = rom();
    if (view.data == nullptr) return;
    for (const char character : text) {
        const auto c = static_cast<unsigned char>(character);
        if (c >= 32 && c <= 126) draw_glyph(canvas, view, x, y, c, brightness, highlight);
        x += advance(view, c);
    }
}

// Text wider than the menu gets a negative x and loses both ends to clipping.
void draw_centered(Canvas& canvas, s32 y, const std::string& text, s32 brightness, bool highlight) {
    draw_text(canvas, (canvas.menu_width() - text_width(text)) / 2, y, text, brightness, highlight);
}

}  // namespace qel::online
