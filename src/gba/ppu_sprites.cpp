// Sprites of one line: OAM entry selection, the zoomed rows and the whole-OAM sprite pass of
// a focus transform, and the OBJ-window marking of callers that keep nothing (the texel walks
// are in ppu_sprite_rows.h). A line takes its sprites from one walk of
// OAM or from the unit's line cache; there is no per-line sprite limit.

#include <algorithm>

#include "gba/ppu_foreign.h"
#include "gba/ppu_sprite_rows.h"

namespace gba::ppu_detail {

// Fills entry from the three attribute halfwords and returns false for entries that draw nothing.
// The fields are written only after the last rejection, so entry is unset after a false return.
// OBJ-window entries still succeed here; decode_sprite sorts those out.
bool decode_sprite_entry(const u8* oam, unsigned index, SpriteEntry& entry) {
    const std::size_t base = static_cast<std::size_t>(index) * 8;
    const u16 attr0 = load16(oam, base);
    const u16 attr1 = load16(oam, base + 2);
    const u16 attr2 = load16(oam, base + 4);

    const bool affine = (attr0 & 0x100) != 0;
    // Bit 9 doubles an affine sprite's box but disables a regular sprite.
    if (!affine && (attr0 & 0x200) != 0) return false;
    const u8 mode = static_cast<u8>((attr0 >> 10) & 3);
    if (mode == 3) return false;
    const unsigned shape = attr0 >> 14;
    if (shape == 3) return false;
    const unsigned tile = attr2 & 0x3FF;

    const SpriteSize size = kSpriteWH[shape][attr1 >> 14];
    const bool double_size = affine && (attr0 & 0x200) != 0;
    const int y = attr0 & 0xFF;
    const int x = attr1 & 0x1FF;
    entry.index = index;
    // Coordinates past the screen wrap to negative ones, so a sprite can hang over the top or left
    // edge: y 250 becomes -6 and x 508 becomes -4.
    entry.y = y >= static_cast<int>(kScreenHeight) ? y - 256 : y;
    entry.x = x >= 256 ? x - 512 : x;
    entry.width = size.width;
    entry.height = size.height;
    // width and height measure the texture, while the box is the area covered on screen; all line
    // and column tests must use the box.
    entry.box_width = double_size ? size.width * 2 : size.width;
    entry.box_height = double_size ? size.height * 2 : size.height;
    entry.tile = tile;
    entry.priority = (attr2 >> 10) & 3;
    entry.bank = attr2 >> 12;
    entry.mode = mode;
    entry.affine = affine;
    entry.bpp8 = (attr0 & 0x2000) != 0;
    // On an affine sprite these two bits belong to the five-bit group number, so they must not be
    // read as flips.
    entry.hflip = !affine && (attr1 & 0x1000) != 0;
    entry.vflip = !affine && (attr1 & 0x2000) != 0;
    entry.pa = entry.pb = entry.pc = entry.pd = 0;
    if (affine) {
        // Affine group k is the fourth halfword of entries 4k..4k+3.
        const std::size_t group = static_cast<std::size_t>((attr1 >> 9) & 31) * 32;
        // Groups lie 32 bytes apart, four entries of 8 bytes. Group 2 starts at byte 64, so its pa
        // is at 70, pb at 78, pc at 86 and pd at 94.
        entry.pa = static_cast<s16>(load16(oam, group + 6));
        entry.pb = static_cast<s16>(load16(oam, group + 14));
        entry.pc = static_cast<s16>(load16(oam, group + 22));
        entry.pd = static_cast<s16>(load16(oam, group + 30));
    }
    return true;
}

// Keeps only OBJ-window sprites when obj_window_pass is set and only the others when it is not, so
// one entry can never serve both passes.
bool decode_sprite(const u8* oam, unsigned index, u16 dispcnt, bool obj_window_pass, SpriteEntry& entry) {
    if (!decode_sprite_entry(oam, index, entry)) return false;
    if ((entry.mode == 2) != obj_window_pass) return false;
    return !sprite_tiles_in_bitmap(entry, dispcnt);
}

// Sorts the line's sprites into two index lists, both in descending OAM order. The result points
// into this object's arrays, so the next scan overwrites it, and an entries slot is meaningful
// only if a list names it. No DISPCNT is taken, so the bitmap tile test of decode_sprite is not
// applied here.
LineSprites SpriteScan::scan(const u8* oam, unsigned line) {
    LineSprites out{entries.data(), drawn.data(), 0, window.data(), 0};
    // The bounds start crossed, so that the min and max below pull them to the sprites' edges; a
    // line without drawn sprites keeps them crossed.
    out.drawn_first = SpriteLine::kWholeEnd;
    out.drawn_end = SpriteLine::kWholeFirst;
    for (unsigned i = 128; i-- > 0;) {
        if (!sprite_may_cover_line(oam, i, line)) continue;
        SpriteEntry& entry = entries[i];
        if (!decode_sprite_entry(oam, i, entry)) continue;
        if (static_cast<unsigned>(static_cast<int>(line) - entry.y) >= static_cast<unsigned>(entry.box_height)) continue;
        if (entry.mode == 2) {
            window[out.window_count++] = static_cast<u8>(i);
        } else if (sprite_reaches_screen_columns(entry)) {
            drawn[out.drawn_count++] = static_cast<u8>(i);
            out.drawn_first = std::min(out.drawn_first, entry.x);
            out.drawn_end = std::max(out.drawn_end, entry.x + entry.box_width);
            out.semi = out.semi || entry.mode == 1;
        }
    }
    return out;
}

// Writes dw keys for shown row ly, which must lie in 0..dh-1. It samples texel centres and ignores
// the affine matrix, which suits draw_sprites because focus_sprite resizes only regular sprites.
void scaled_sprite_row_keys(const SpriteEntry& e, int ly, int dw, int dh, bool map_1d, const u8* vram,
                            const u8* palette, u32* keys) {
    const u32 base = sprite_key(sprite_rank(e.priority, e.index), e.mode == 1, 0);
    // Height 16 shown as 8 maps row 0 to 16 * 1 / 16 = 1 and row 7 to 16 * 15 / 16 = 15, so the
    // result stays inside the texture.
    int row = (e.height * (2 * ly + 1)) / (2 * dh);
    if (e.vflip) row = e.height - 1 - row;
    for (int i = 0; i < dw; ++i) {
        int column = (e.width * (2 * i + 1)) / (2 * dw);
        if (e.hflip) column = e.width - 1 - column;
        const u32 address = sprite_texel_address(e, map_1d, column, row);
        unsigned value = 0;
        // A texel address past the end of VRAM keeps value 0 and comes out transparent.
        if (address < kVramBytes) {
            const u8 byte = vram[address];
            value = e.bpp8 ? byte : ((column & 1) != 0 ? byte >> 4 : byte & 0xF);
        }
        const unsigned colour_index = e.bpp8 ? value : e.bank * 16 + value;
        // Transparency is decided by the texel value, not the palette index: value 0 in bank 3
        // gives index 48 but still shows nothing.
        keys[i] = value == 0 ? kNoSprite : base | obj_colour(palette, colour_index);
    }
}

// The scale is in 1/256 steps and the result rounds to nearest: size 8 at 144 gives 1280 >> 8 = 5.
// It never returns less than 1, which the divisions in scaled_sprite_row_keys rely on.
int scaled_sprite_size(int size, unsigned scale) {
    const int scaled = size * static_cast<int>(scale);
    return scaled < 384 ? 1 : (scaled + 128) >> 8;
}

// Moves the entry in place, so position tests must come after it. On false the shown sizes are not
// written. Affine sprites are moved but keep their box size.
bool focus_sprite(const GbaForeignObjFocusTransform& transform, SpriteEntry& entry, int& shown_width,
                  int& shown_height) {
    int x = entry.x;
    int y = entry.y;
    const auto [status, scale] = apply_foreign_obj_focus(&transform, &x, &y, entry.box_width, entry.box_height,
                                                         entry.tile, !entry.affine, entry.index);
    if (status == FocusStatus::Hide) return false;
    entry.x = x;
    entry.y = y;
    shown_width = entry.box_width;
    shown_height = entry.box_height;
    if (!entry.affine && scale != 256) {
        shown_width = scaled_sprite_size(entry.width, scale);
        shown_height = scaled_sprite_size(entry.height, scale);
    }
    return true;
}

void draw_sprites(SpriteLine& out, unsigned line, u16 dispcnt, const PictureMemory& memory,
                  const GbaForeignObjFocusTransform* transform) {
    const u8* vram = memory.vram;
    const u8* oam = memory.oam;
    const u8* palette = memory.palette;
    const bool map_1d = (dispcnt & 0x40) != 0;
    // A focus transform moves sprites, so the quick line test on the attributes cannot be used.
    const bool focus = valid_foreign_obj_focus(transform);
    // Room for the widest box rounded up to whole eight-lane groups.
    u32 keys[128 + 8];
    for (int index = 127; index >= 0; --index) {
        const unsigned i = static_cast<unsigned>(index);
        if (!focus && !sprite_may_cover_line(oam, i, line)) continue;
        SpriteEntry entry;
        if (!decode_sprite(oam, i, dispcnt, false, entry)) continue;
        int shown_width = entry.box_width;
        int shown_height = entry.box_height;
        if (focus && !focus_sprite(*transform, entry, shown_width, shown_height)) continue;
        const int ly = static_cast<int>(line) - entry.y;
        if (ly < 0 || ly >= shown_height) continue;
        if (entry.x + shown_width <= 0 || entry.x >= static_cast<int>(kScreenWidth)) continue;
        int lanes = entry.box_width;
        // A scale close to 256 can round back to the same size, and such a sprite takes the normal
        // row path.
        if (shown_width == entry.box_width && shown_height == entry.box_height) {
            sprite_row_keys(entry, ly, map_1d, vram, palette, keys);
        } else {
            scaled_sprite_row_keys(entry, ly, shown_width, shown_height, map_1d, vram, palette, keys);
            // Rows are inserted in groups of eight, so a width of 13 becomes 16 lanes. Columns 13
            // to 15 must be blanked, as they may hold keys of an earlier sprite.
            lanes = (shown_width + 7) & ~7;
            for (int k = shown_width; k < lanes; ++k) keys[k] = kNoSprite;
        }
        out.any = true;
        const std::size_t at = static_cast<std::size_t>(kSpriteGuard + entry.x);
        if (out.window_hides) {
            insert_row<true>(out.top.data() + at, out.second.data() + at, out.hidden.data() + at, keys, lanes);
        } else {
            insert_row<false>(out.top.data() + at, out.second.data() + at, out.hidden.data() + at, keys, lanes);
        }
    }
}

}  // namespace gba::ppu_detail

namespace gba {

// Only sets marks and never clears them, so the caller must pass a cleared array. It does not look
// at the OBJ-window enable bit either; build_masks tests that before calling.
void mark_obj_window_scanline(std::array<bool, kScreenWidth>& marks, unsigned line, u16 dispcnt,
                              const PictureMemory& memory) {
    const u8* vram = memory.vram;
    const u8* oam = memory.oam;
    const bool map_1d = (dispcnt & 0x40) != 0;
    for (int index = 127; index >= 0; --index) {
        const unsigned i = static_cast<unsigned>(index);
        if (!ppu_detail::sprite_may_cover_line(oam, i, line)) continue;
        ppu_detail::SpriteEntry entry;
        if (!ppu_detail::decode_sprite(oam, i, dispcnt, true, entry)) continue;
        ppu_detail::decode_sprite_row(entry, line, map_1d, vram, [&](int column, unsigned value) {
            const int x = entry.x + column;
            if (value != 0 && x >= 0 && x < static_cast<int>(kScreenWidth))
                marks[static_cast<unsigned>(x)] = true;
        });
    }
}

}  // namespace gba
