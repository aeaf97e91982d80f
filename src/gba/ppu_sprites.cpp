// Sprites of one line: OAM entry selection, regular and affine texel walks, the sprite pass
// into the sprite planes and the OBJ-window marking. A line takes its sprites from one walk of
// OAM or from the unit's line cache; there is no per-line sprite limit.

#include <algorithm>
#include <utility>

#include "gba/ppu_foreign.h"
#include "gba/ppu_internal.h"

namespace gba::ppu_detail {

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
    entry.y = y >= static_cast<int>(kScreenHeight) ? y - 256 : y;
    entry.x = x >= 256 ? x - 512 : x;
    entry.width = size.width;
    entry.height = size.height;
    entry.box_width = double_size ? size.width * 2 : size.width;
    entry.box_height = double_size ? size.height * 2 : size.height;
    entry.tile = tile;
    entry.priority = (attr2 >> 10) & 3;
    entry.bank = attr2 >> 12;
    entry.mode = mode;
    entry.affine = affine;
    entry.bpp8 = (attr0 & 0x2000) != 0;
    entry.hflip = !affine && (attr1 & 0x1000) != 0;
    entry.vflip = !affine && (attr1 & 0x2000) != 0;
    entry.pa = entry.pb = entry.pc = entry.pd = 0;
    if (affine) {
        // Affine group k is the fourth halfword of entries 4k..4k+3.
        const std::size_t group = static_cast<std::size_t>((attr1 >> 9) & 31) * 32;
        entry.pa = static_cast<s16>(load16(oam, group + 6));
        entry.pb = static_cast<s16>(load16(oam, group + 14));
        entry.pc = static_cast<s16>(load16(oam, group + 22));
        entry.pd = static_cast<s16>(load16(oam, group + 30));
    }
    return true;
}

bool decode_sprite(const u8* oam, unsigned index, u16 dispcnt, bool obj_window_pass, SpriteEntry& entry) {
    if (!decode_sprite_entry(oam, index, entry)) return false;
    if ((entry.mode == 2) != obj_window_pass) return false;
    return !sprite_tiles_in_bitmap(entry, dispcnt);
}

LineSprites SpriteScan::scan(const u8* oam, unsigned line) {
    LineSprites out{entries.data(), drawn.data(), 0, window.data(), 0};
    for (unsigned i = 128; i-- > 0;) {
        if (!sprite_may_cover_line(oam, i, line)) continue;
        SpriteEntry& entry = entries[i];
        if (!decode_sprite_entry(oam, i, entry)) continue;
        if (static_cast<unsigned>(static_cast<int>(line) - entry.y) >= static_cast<unsigned>(entry.box_height)) continue;
        if (entry.mode == 2) {
            window[out.window_count++] = static_cast<u8>(i);
        } else {
            drawn[out.drawn_count++] = static_cast<u8>(i);
        }
    }
    return out;
}

namespace {

// VRAM address of the byte holding texel (tx, ty) of an entry (may lie past the end of VRAM).
template <bool Bpp8, bool Map1D>
inline u32 sprite_texel_address(const SpriteEntry& entry, int tx, int ty) {
    const u32 x = static_cast<u32>(tx);
    const u32 y = static_cast<u32>(ty);
    const u32 in_tile = Bpp8 ? (y & 7) * 8 + (x & 7) : (y & 7) * 4 + (x & 7) / 2;
    if constexpr (Map1D) {
        const u32 n = (y >> 3) * static_cast<u32>(entry.width / 8) + (x >> 3);
        // In 8bpp the tile number counts 32-byte units and its low bit is kept.
        return Bpp8 ? kObjTileBase + entry.tile * 32 + n * 64 + in_tile : kObjTileBase + (entry.tile + n) * 32 + in_tile;
    }
    // 2D mapping: the tile sheet is 32 tiles (1 KiB) wide.
    const u32 row = kObjTileBase + entry.tile * 32 + (y >> 3) * 1024;
    return row + (x >> 3) * (Bpp8 ? 64 : 32) + in_tile;
}

inline u32 sprite_texel_address(const SpriteEntry& entry, bool map_1d, int tx, int ty) {
    if (entry.bpp8) {
        return map_1d ? sprite_texel_address<true, true>(entry, tx, ty) : sprite_texel_address<true, false>(entry, tx, ty);
    }
    return map_1d ? sprite_texel_address<false, true>(entry, tx, ty) : sprite_texel_address<false, false>(entry, tx, ty);
}

// Calls texel(i, value) for every column i of a regular sprite's box on this line, in screen
// order: the texel's nibble (4bpp) or byte (8bpp), 0 where transparent. The walk goes one
// tile row (4 or 8 bytes, aligned to their size) at a time, so a row lies wholly inside VRAM
// or wholly past it, and a row past the end is transparent.
template <bool Bpp8, bool HFlip, class Texel>
void decode_regular_row(const SpriteEntry& e, int ly, bool map_1d, const u8* vram, Texel&& texel) {
    const int row = e.vflip ? e.height - 1 - ly : ly;
    const int tiles = e.width / 8;
    // The row's tiles are evenly spaced in both mappings: 32 bytes apart in 4bpp, 64 in 8bpp.
    const u32 first_tile = sprite_texel_address(e, map_1d, 0, row);
    constexpr u32 kStride = Bpp8 ? 64 : 32;
    for (int t = 0; t < tiles; ++t) {
        const int source = HFlip ? tiles - 1 - t : t;
        const u32 address = first_tile + static_cast<u32>(source) * kStride;
        const int first = t * 8;
        // Texels are consumed from the low bits in screen order; a flipped row is reversed.
        // The eight texels are written out one by one rather than looped over.
        if constexpr (Bpp8) {
            u64 bits = address + 8 <= kVramBytes ? load64(vram, address) : 0;
            if constexpr (HFlip) bits = __builtin_bswap64(bits);
            [&]<int... K>(std::integer_sequence<int, K...>) {
                (texel(first + K, static_cast<unsigned>((bits >> (8 * K)) & 0xFF)), ...);
            }
            (std::make_integer_sequence<int, 8>{});
        } else {
            u32 bits = address + 4 <= kVramBytes ? load32(vram, address) : 0;
            if constexpr (HFlip) bits = reverse_nibbles(bits);
            [&]<int... K>(std::integer_sequence<int, K...>) {
                (texel(first + K, (bits >> (4 * K)) & 0xF), ...);
            }
            (std::make_integer_sequence<int, 8>{});
        }
    }
}

// Affine sprite: the texel walk starts at the box's left edge relative to its centre and
// steps by (PA, PC) per column; texels outside the sprite leave the box transparent.
template <bool Bpp8, bool Map1D, class Texel>
void decode_affine_row(const SpriteEntry& e, int ly, const u8* vram, Texel&& texel) {
    const s32 dy = ly - e.box_height / 2;
    const s32 half = e.box_width / 2;
    s32 u = dy * e.pb - half * e.pa;
    s32 v = dy * e.pd - half * e.pc;
    const unsigned width = static_cast<unsigned>(e.width);
    const unsigned height = static_cast<unsigned>(e.height);
    for (int i = 0; i < e.box_width; ++i, u += e.pa, v += e.pc) {
        const int tx = e.width / 2 + (u >> 8);
        const int ty = e.height / 2 + (v >> 8);
        unsigned value = 0;
        if (static_cast<unsigned>(tx) < width && static_cast<unsigned>(ty) < height) {
            const u32 address = sprite_texel_address<Bpp8, Map1D>(e, tx, ty);
            if (address < kVramBytes) {
                const u8 byte = vram[address];
                value = Bpp8 ? byte : ((tx & 1) != 0 ? byte >> 4 : byte & 0xF);
            }
        }
        texel(i, value);
    }
}

// Decodes row `ly` of the entry's box (every column, in screen order).
template <class Texel>
void decode_box_row(const SpriteEntry& e, int ly, bool map_1d, const u8* vram, Texel&& texel) {
    if (e.affine) {
        if (e.bpp8) {
            if (map_1d) {
                decode_affine_row<true, true>(e, ly, vram, texel);
            } else {
                decode_affine_row<true, false>(e, ly, vram, texel);
            }
        } else if (map_1d) {
            decode_affine_row<false, true>(e, ly, vram, texel);
        } else {
            decode_affine_row<false, false>(e, ly, vram, texel);
        }
    } else if (e.bpp8) {
        if (e.hflip) {
            decode_regular_row<true, true>(e, ly, map_1d, vram, texel);
        } else {
            decode_regular_row<true, false>(e, ly, map_1d, vram, texel);
        }
    } else if (e.hflip) {
        decode_regular_row<false, true>(e, ly, map_1d, vram, texel);
    } else {
        decode_regular_row<false, false>(e, ly, map_1d, vram, texel);
    }
}

// Decodes the entry's box row on this line; false when the box misses the line or lies
// wholly off the screen.
template <class Texel>
bool decode_sprite_row(const SpriteEntry& e, unsigned line, bool map_1d, const u8* vram,
                       Texel&& texel) {
    const int ly = static_cast<int>(line) - e.y;
    if (ly < 0 || ly >= e.box_height) return false;
    if (e.x + e.box_width <= 0 || e.x >= static_cast<int>(kScreenWidth)) return false;
    decode_box_row(e, ly, map_1d, vram, texel);
    return true;
}

// Offers a box row of keys to the sprite planes, eight lanes at a time (box widths are
// multiples of eight). Hidden lanes offer kNoSprite, which displaces nothing. Keys stay below
// 2^31, so they compare as signed words.
template <bool Hidden>
void insert_row(u32* __restrict top, u32* __restrict second, const u32* __restrict hidden,
                const u32* __restrict keys, int width) {
    for (int c = 0; c < width; c += 8) {
        for (int j = 0; j < 8; ++j) {
            const int i = c + j;
            const s32 key = static_cast<s32>(Hidden ? keys[i] | hidden[i] : keys[i]);
            const s32 t = static_cast<s32>(top[i]);
            const s32 s = static_cast<s32>(second[i]);
            const s32 behind = key < t ? t : key;
            top[i] = static_cast<u32>(key < t ? key : t);
            second[i] = static_cast<u32>(behind < s ? behind : s);
        }
    }
}

}  // namespace

void sprite_row_keys(const SpriteEntry& entry, int ly, bool map_1d, const u8* vram, const u8* palette,
                     u32* keys) {
    // A sprite is a first target only through its semi-transparent mode; BLDCNT's OBJ bit
    // and the window's effects bit are not consulted.
    const u32 base = sprite_key(sprite_rank(entry.priority, entry.index), entry.mode == 1, 0);
    if (entry.bpp8) {
        decode_box_row(entry, ly, map_1d, vram, [&](int column, unsigned value) {
            keys[column] =
                base | obj_colour(palette, value) | ((static_cast<u32>(value != 0) - 1u) & kNoSprite);
        });
        return;
    }
    // The sixteen keys of the entry's palette bank; nibble 0 is transparent.
    u32 bank_keys[16];
    const u8* colours = palette + kObjPaletteBase + entry.bank * 32;
    for (unsigned n = 0; n < 16; ++n) bank_keys[n] = base | load16(colours, n * 2);
    bank_keys[0] = kNoSprite;
    decode_box_row(entry, ly, map_1d, vram, [&](int column, unsigned value) { keys[column] = bank_keys[value]; });
}

void scaled_sprite_row_keys(const SpriteEntry& e, int ly, int dw, int dh, bool map_1d, const u8* vram,
                            const u8* palette, u32* keys) {
    const u32 base = sprite_key(sprite_rank(e.priority, e.index), e.mode == 1, 0);
    int row = (e.height * (2 * ly + 1)) / (2 * dh);
    if (e.vflip) row = e.height - 1 - row;
    for (int i = 0; i < dw; ++i) {
        int column = (e.width * (2 * i + 1)) / (2 * dw);
        if (e.hflip) column = e.width - 1 - column;
        const u32 address = sprite_texel_address(e, map_1d, column, row);
        unsigned value = 0;
        if (address < kVramBytes) {
            const u8 byte = vram[address];
            value = e.bpp8 ? byte : ((column & 1) != 0 ? byte >> 4 : byte & 0xF);
        }
        const unsigned colour_index = e.bpp8 ? value : e.bank * 16 + value;
        keys[i] = value == 0 ? kNoSprite : base | obj_colour(palette, colour_index);
    }
}

int scaled_sprite_size(int size, unsigned scale) {
    const int scaled = size * static_cast<int>(scale);
    return scaled < 384 ? 1 : (scaled + 128) >> 8;
}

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
        if (shown_width == entry.box_width && shown_height == entry.box_height) {
            sprite_row_keys(entry, ly, map_1d, vram, palette, keys);
        } else {
            scaled_sprite_row_keys(entry, ly, shown_width, shown_height, map_1d, vram, palette, keys);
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

void draw_line_sprites(SpriteLine& out, unsigned line, u16 dispcnt, const PictureMemory& memory,
                       const LineSprites& sprites) {
    const u8* vram = memory.vram;
    const u8* palette = memory.palette;
    const bool map_1d = (dispcnt & 0x40) != 0;
    u32 keys[128 + 8];
    for (unsigned n = 0; n < sprites.drawn_count; ++n) {
        const SpriteEntry& entry = sprites.entries[sprites.drawn[n]];
        if (sprite_tiles_in_bitmap(entry, dispcnt)) continue;
        if (entry.x + entry.box_width <= 0 || entry.x >= static_cast<int>(kScreenWidth)) continue;
        sprite_row_keys(entry, static_cast<int>(line) - entry.y, map_1d, vram, palette, keys);
        out.any = true;
        const std::size_t at = static_cast<std::size_t>(kSpriteGuard + entry.x);
        if (out.window_hides) {
            insert_row<true>(out.top.data() + at, out.second.data() + at, out.hidden.data() + at, keys,
                             entry.box_width);
        } else {
            insert_row<false>(out.top.data() + at, out.second.data() + at, out.hidden.data() + at, keys,
                              entry.box_width);
        }
    }
}

void mark_line_window(std::array<u8, kScreenWidth>& marks, unsigned line, u16 dispcnt, const PictureMemory& memory,
                      const LineSprites& sprites) {
    const bool map_1d = (dispcnt & 0x40) != 0;
    for (unsigned n = 0; n < sprites.window_count; ++n) {
        const SpriteEntry& entry = sprites.entries[sprites.window[n]];
        if (sprite_tiles_in_bitmap(entry, dispcnt)) continue;
        decode_sprite_row(entry, line, map_1d, memory.vram, [&](int column, unsigned value) {
            const int x = entry.x + column;
            if (value != 0 && x >= 0 && x < static_cast<int>(kScreenWidth)) marks[static_cast<unsigned>(x)] = 0xFF;
        });
    }
}

}  // namespace gba::ppu_detail

namespace gba {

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
