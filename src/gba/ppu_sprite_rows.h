// Sprite rows of one line: the regular and affine texel walks, the keys of a box row, the
// native sprite pass over a line's listed sprites and the OBJ-window marking. Inline, so that each
// build of the native line renderer (ppu_compose.cpp) draws them with its own instruction set.
#pragma once

#include <algorithm>
#include <utility>

#include "gba/ppu_internal.h"

namespace gba::ppu_detail {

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

// The native line's sprite planes carry in each key, in place of the colour, the texel's
// palette index (256 + its OBJ palette index); the line looks the colours up once per column
// when all its sprites are in, instead of once per texel.
inline constexpr u32 kObjIndexBase = 0x100;

// Where the tile rows of a regular sprite's box row lie.
struct RegularRow {
    u32 first_tile;  // VRAM address of the row in the sprite's first tile
    u32 stride;      // 32 (4bpp) or 64 (8bpp) bytes from tile to tile
    int tiles;
    int first_shown;  // the tiles (in screen order) that reach the screen
    int end_shown;
    bool hflip;
    bool bpp8;
    u32 base;  // rank and semi-transparent bit; in 4bpp also the palette bank above the nibble
};

// The eight-lane groups of a box row at screen column x, `groups` wide, that reach the screen.
inline void shown_groups(int x, int groups, int& first, int& end) {
    first = x > -8 ? 0 : (-x - 8) / 8 + 1;
    end = std::min(groups, (static_cast<int>(kScreenWidth) - x + 7) / 8);
}

inline RegularRow regular_row(const SpriteEntry& e, int ly, bool map_1d) {
    const int row = e.vflip ? e.height - 1 - ly : ly;
    // A sprite is a first target only through its semi-transparent mode.
    const u32 base = sprite_key(sprite_rank(e.priority, e.index), e.mode == 1, 0) | kObjIndexBase;
    RegularRow r{sprite_texel_address(e, map_1d, 0, row), e.bpp8 ? 64u : 32u, e.width / 8, 0, 0, e.hflip, e.bpp8,
                 e.bpp8 ? base : base | e.bank << 4};
    shown_groups(e.x, r.tiles, r.first_shown, r.end_shown);
    return r;
}

// An affine sprite's key without its texel: rank, semi-transparent bit, and in 4bpp the
// palette bank above the nibble.
inline u32 affine_row_base(const SpriteEntry& e) {
    return sprite_key(sprite_rank(e.priority, e.index), e.mode == 1, 0) | kObjIndexBase | (e.bpp8 ? 0 : e.bank << 4);
}

// The eight texels of the row's tile `t` (counted in screen order), one byte each in screen
// order: the palette index, or in 4bpp the nibble; 0 is transparent. A tile row lies wholly
// inside VRAM or wholly past it (then transparent).
inline u64 regular_tile_texels(const RegularRow& r, const u8* vram, int t) {
    const int source = r.hflip ? r.tiles - 1 - t : t;
    const u32 address = r.first_tile + static_cast<u32>(source) * r.stride;
    u64 texels = 0;
    if (r.bpp8) {
        if (address + 8 <= kVramBytes) texels = load64(vram, address);
    } else if (address + 4 <= kVramBytes) {
        texels = nibbles_to_bytes(load32(vram, address));
    }
    return r.hflip ? __builtin_bswap64(texels) : texels;
}

// A regular sprite's row; `hidden` is null where the window shows sprites in every column.
// The row's keys first, then one insertion, which vectorises.
inline void offer_regular_row(u32* top, u32* second, const u32* hidden, const RegularRow& r, const u8* vram) {
    u32 keys[64];  // regular sprites are at most 64 wide
    for (int t = r.first_shown; t < r.end_shown; ++t) {
        const u64 texels = regular_tile_texels(r, vram, t);
        for (int j = 0; j < 8; ++j) {
            const u32 texel = static_cast<u32>(texels >> (8 * j)) & 0xFF;
            keys[8 * t + j] = texel == 0 ? kNoSprite : r.base | texel;
        }
    }
    const int skip = 8 * r.first_shown;
    const int width = 8 * (r.end_shown - r.first_shown);
    if (hidden != nullptr) {
        insert_row<true>(top + skip, second + skip, hidden + skip, keys + skip, width);
    } else {
        insert_row<false>(top + skip, second + skip, nullptr, keys + skip, width);
    }
}

// An affine sprite's box row as keys with palette indices.
inline void affine_row_index_keys(const SpriteEntry& e, int ly, bool map_1d, const u8* vram, u32* keys) {
    const u32 base = affine_row_base(e);
    decode_box_row(e, ly, map_1d, vram,
                   [&](int column, unsigned value) { keys[column] = value == 0 ? kNoSprite : base | value; });
}

// The default sprite rows of draw_indexed_line_sprites: `regular` offers a regular sprite's row
// (offer_regular_row), `affine` the eight-lane groups [first, end) of an affine sprite's box row.
struct PortableSpriteRows {
    void regular(u32* top, u32* second, const u32* hidden, const RegularRow& r, const u8* vram) const {
        offer_regular_row(top, second, hidden, r, vram);
    }
    void affine(u32* top, u32* second, const u32* hidden, const SpriteEntry& e, int ly, bool map_1d, const u8* vram,
                int first, int end) const {
        u32 keys[128];
        affine_row_index_keys(e, ly, map_1d, vram, keys);
        const int skip = 8 * first;
        const int width = 8 * (end - first);
        if (hidden != nullptr) {
            insert_row<true>(top + skip, second + skip, hidden + skip, keys + skip, width);
        } else {
            insert_row<false>(top + skip, second + skip, nullptr, keys + skip, width);
        }
    }
};

// The columns the native sprite pass may write for the line's listed sprites: their boxes,
// clipped to the eight-lane groups that reach the screen (the screen and eight columns either
// side); first == end when none is drawn. Only the bitmap modes' tile rule takes entries out
// of the listed span.
inline void line_sprite_span(const LineSprites& sprites, u16 dispcnt, int& first, int& end) {
    first = sprites.drawn_first;
    end = sprites.drawn_end;
    const unsigned bg_mode = dispcnt & 7;
    if (bg_mode >= 3 && bg_mode <= 5) {
        first = SpriteLine::kWholeEnd;
        end = SpriteLine::kWholeFirst;
        for (unsigned n = 0; n < sprites.drawn_count; ++n) {
            const SpriteEntry& entry = sprites.entries[sprites.drawn[n]];
            if (sprite_tiles_in_bitmap(entry, dispcnt)) continue;
            first = std::min(first, entry.x);
            end = std::max(end, entry.x + entry.box_width);
        }
    }
    first = std::max(first, -SpriteLine::kClippedGuard);
    end = std::min(end, static_cast<int>(kScreenWidth) + SpriteLine::kClippedGuard);
    if (first >= end) first = end = 0;
}

// The line's listed sprites into the planes, keyed with palette indices; `rows` offers their
// rows (PortableSpriteRows or a wider form of it, with the same bytes).
template <class Rows = PortableSpriteRows>
inline void draw_indexed_line_sprites(SpriteLine& out, unsigned line, u16 dispcnt, const PictureMemory& memory,
                                      const LineSprites& sprites, Rows rows = {}) {
    const u8* vram = memory.vram;
    const bool map_1d = (dispcnt & 0x40) != 0;
    for (unsigned n = 0; n < sprites.drawn_count; ++n) {
        const SpriteEntry& entry = sprites.entries[sprites.drawn[n]];
        if (sprite_tiles_in_bitmap(entry, dispcnt)) continue;
        out.any = true;
        out.any_semi = out.any_semi || entry.mode == 1;
        const int ly = static_cast<int>(line) - entry.y;
        const std::size_t at = static_cast<std::size_t>(kSpriteGuard + entry.x);
        u32* top = out.top.data() + at;
        u32* second = out.second.data() + at;
        const u32* hidden = out.window_hides ? out.hidden.data() + at : nullptr;
        if (!entry.affine) {
            rows.regular(top, second, hidden, regular_row(entry, ly, map_1d), vram);
            continue;
        }
        int first = 0;
        int end = 0;
        shown_groups(entry.x, entry.box_width / 8, first, end);
        rows.affine(top, second, hidden, entry, ly, map_1d, vram, first, end);
    }
}

// The nearest sprite's palette index to its colour in each screen column (for lines whose
// background pairs hold colours). Columns without a
// sprite get some colour, which nothing reads; ranks and flags stay.
inline void sprite_index_colours(SpriteLine& out, const u8* palette) {
    u32* top = out.top.data() + kSpriteGuard;
    const unsigned first = static_cast<unsigned>(std::max(out.first, 0));
    const unsigned end = static_cast<unsigned>(std::clamp(out.end, 0, static_cast<int>(kScreenWidth)));
    for (unsigned x = first; x < end; ++x) top[x] = (top[x] & 0xFFFF'0000u) | obj_colour(palette, top[x] & 0xFF);
}

inline void sprite_row_keys(const SpriteEntry& entry, int ly, bool map_1d, const u8* vram, const u8* palette,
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

// Offers the listed sprites' rows in batches: a batch's rows are all decoded before any is
// inserted, so that the vector loads of a row's keys come well after the stores that wrote
// them. The two nearest keys of a column do not depend on the order of insertion.
inline void mark_line_window(std::array<u8, kScreenWidth>& marks, unsigned line, u16 dispcnt, const PictureMemory& memory,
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
