// Background layers of one line: scrolled text maps (4bpp and 8bpp tiles) and rotated and
// scaled affine planes. Each decodes its 240 columns into the line's background planes;
// windows and ranks apply when the line is composed. Inline, so that each build of the
// native line renderer (ppu_compose.cpp) draws them with its own instruction set.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "gba/ppu_internal.h"

namespace gba::ppu_detail {

// Start of the affine walk for this line: the reference point plus line x PB (or PD).
struct AffineWalk {
    s32 x, y, pa, pc;
};

inline AffineWalk affine_walk(const u8* io, unsigned bg, unsigned line) {
    const std::size_t regs = kBg2pa + (bg - 2) * 0x10;
    const s32 pa = static_cast<s16>(load16(io, regs));
    const s32 pb = static_cast<s16>(load16(io, regs + 2));
    const s32 pc = static_cast<s16>(load16(io, regs + 4));
    const s32 pd = static_cast<s16>(load16(io, regs + 6));
    const s32 n = static_cast<s32>(line);
    return {sign_extend28(load32(io, regs + 8)) + pb * n, sign_extend28(load32(io, regs + 12)) + pd * n, pa, pc};
}

// The line's tile rows, one map entry per eight columns from the tile holding column 0; the
// plane's guard lanes take the columns outside the screen. `entries` is the map row's first
// screen block; a 64-wide map's second block follows it 2 KiB on.
template <bool Bpp8>
inline void text_tile_rows(u8* index, const u8* vram, u32 char_base, u32 row_base, unsigned hofs, unsigned y,
                           unsigned columns_mask) {
    unsigned column = (hofs >> 3) & columns_mask;  // map column of the tile at screen column 0
    int x = -static_cast<int>(hofs & 7);
    if constexpr (!Bpp8) {
        // 4bpp rows end by character base 0xC000 + 1024 tiles x 32 bytes, inside VRAM: no
        // row needs the end test. A vertical flip picks the other of two row offsets; a
        // horizontal flip reverses the spread bytes.
        const u8* tiles = vram + char_base;
        const u32 row = (y & 7) * 4;
        const u32 flipped = (7 - (y & 7)) * 4;
        for (; x < static_cast<int>(kScreenWidth); x += 8, column = (column + 1) & columns_mask) {
            const u16 entry = load16(vram, row_base + (column & 32) * 64 + (column & 31) * 2);
            const u32 bits = load32(tiles, (entry & 0x3FFu) * 32 + ((entry & 0x800) != 0 ? flipped : row));
            const u64 bytes = nibbles_to_bytes(bits);
            const u64 reversed = __builtin_bswap64(bytes);
            const u64 shown = (entry & 0x400) != 0 ? reversed : bytes;
            store_bytes(index + x, shown | (static_cast<u64>(entry >> 12) * 0x1010'1010'1010'1010u));
        }
        return;
    }
    for (; x < static_cast<int>(kScreenWidth); x += 8, column = (column + 1) & columns_mask) {
        const u16 entry = load16(vram, row_base + (column & 32) * 64 + (column & 31) * 2);
        store_bytes(index + x, text_tile_row<Bpp8>(vram, char_base, entry, y));
    }
}

// The default row walk for draw_text_background: rows(std::bool_constant<Bpp8>{}, ...) walks a
// layer's tile rows as text_tile_rows<Bpp8> does (or a wider form of it, with the same bytes).
struct PortableTextRows {
    template <bool Bpp8>
    void operator()(std::bool_constant<Bpp8>, u8* index, const u8* vram, u32 char_base, u32 row_base, unsigned hofs,
                    unsigned y, unsigned columns_mask) const {
        text_tile_rows<Bpp8>(index, vram, char_base, row_base, hofs, y, columns_mask);
    }
};

// `rows` walks the layer's tile rows (PortableTextRows or a wider form of it).
template <class Rows = PortableTextRows>
inline void draw_text_background(BackgroundLine& out, unsigned bg, unsigned line, const u8* io, const u8* vram,
                                 Rows rows = {}) {
    const u16 cnt = load16(io, kBgcnt + 2 * bg);
    const u32 char_base = ((cnt >> 2) & 3) * 0x4000u;
    const u32 screen_base = ((cnt >> 8) & 0x1F) * 0x800u;
    const bool bpp8 = (cnt & 0x80) != 0;
    const bool wide = (cnt & 0x4000) != 0;
    const bool tall = (cnt & 0x8000) != 0;
    const unsigned y_mask = tall ? 511 : 255;
    const unsigned hofs = load16(io, kBghofs + 4 * bg) & 0x1FF;
    const unsigned vofs = load16(io, kBgvofs + 4 * bg) & 0x1FF;

    const unsigned y = (vofs + line) & y_mask;
    // Screen blocks are 32 x 32 entries; a 512-tall map's lower half starts after the one or
    // two blocks of its upper half.
    u32 row_base = screen_base + ((y >> 3) & 31) * 64;
    if (tall && y >= 256) row_base += wide ? 0x1000 : 0x800;

    u8* index = out.index[bg].data() + kPlaneGuard;
    out.opaque_mask[bg] = bpp8 ? 0xFF : 0x0F;
    out.drawn = static_cast<u8>(out.drawn | (1u << bg));

    // The tile grid is fixed across the line, so the walk goes a whole tile row (eight
    // columns) per map entry. Tile rows are 4 or 8 bytes and aligned to their size, so a row
    // lies wholly inside VRAM or wholly past it; a row past the end is transparent. The row's
    // texels are consumed from the low bits, in screen order.
    const unsigned columns_mask = wide ? 63 : 31;
    if (bpp8) {
        rows(std::true_type{}, index, vram, char_base, row_base, hofs, y, columns_mask);
    } else {
        rows(std::false_type{}, index, vram, char_base, row_base, hofs, y, columns_mask);
    }
}

// One affine layer's texels; index 0, also used outside a plane without wrap-around, is
// transparent. The walk is done in two passes: the coordinates of all columns first (a
// vectorisable loop), then the two dependent fetches per column. Every address stays inside
// VRAM: the map ends by 0xF800 + 128 x 128 and the tile data by 0xC000 + 256 x 64.
template <bool Wrap>
inline void affine_texels(u8* index, AffineWalk walk, const u8* map, const u8* tiles, unsigned size_shift) {
    const u32 size_mask = (128u << size_shift) - 1;
    const unsigned row_shift = 4 + size_shift;  // log2 of the map's width in tiles
    std::array<u32, kScreenWidth> map_at;
    std::array<u32, kScreenWidth> pixel_at;
    std::array<u8, kScreenWidth> keep;
    for (unsigned x = 0; x < kScreenWidth; ++x, walk.x += walk.pa, walk.y += walk.pc) {
        u32 tx = static_cast<u32>(walk.x >> 8);
        u32 ty = static_cast<u32>(walk.y >> 8);
        // Outside a plane without wrap-around the fetch is kept in bounds and masked off.
        keep[x] = Wrap || ((tx | ty) & ~size_mask) == 0 ? 0xFF : 0;
        tx &= size_mask;
        ty &= size_mask;
        map_at[x] = ((ty >> 3) << row_shift) + (tx >> 3);
        pixel_at[x] = ((ty & 7) << 3) | (tx & 7);
    }
    for (unsigned x = 0; x < kScreenWidth; ++x) {
        index[x] = static_cast<u8>(tiles[map[map_at[x]] * 64u + pixel_at[x]] & keep[x]);
    }
}

// A walk with PC = 0 stays on one plane row for the whole line. With PA = 0 it samples one
// texel; with PA = 1.0 it reads the row's texels in order, a whole tile row (8 bytes) per map
// entry. Whole tiles lie inside the plane or outside it, as its edges are tile edges. Stores
// reach up to 7 columns before column 0 and 8 past the last, inside the plane's guards. False
// for any other walk. Out of line: scalar work, and the line renderer's loops keep their
// registers.
template <bool Wrap>
[[gnu::noinline]] bool affine_row_texels(u8* index, AffineWalk walk, const u8* map, const u8* tiles, unsigned size_shift) {
    if (walk.pc != 0 || (walk.pa != 0 && walk.pa != 256)) return false;
    const s32 size = 128 << size_shift;
    const s32 ty = walk.y >> 8;
    const s32 tx = walk.x >> 8;
    const u32 size_mask = static_cast<u32>(size) - 1;
    if (!Wrap && (ty < 0 || ty >= size)) {
        std::memset(index, 0, kScreenWidth);
        return true;
    }
    const u32 row = static_cast<u32>(ty) & size_mask;
    const u8* map_row = map + ((row >> 3) << (4 + size_shift));
    const u8* tile_row = tiles + (row & 7) * 8;
    if (walk.pa == 0) {
        const bool inside = Wrap || (tx >= 0 && tx < size);
        const u32 column = static_cast<u32>(tx) & size_mask;
        const u8 texel = inside ? tile_row[map_row[column >> 3] * 64u + (column & 7)] : 0;
        std::memset(index, texel, kScreenWidth);
        return true;
    }
    const s32 first_tile = tx >> 3;  // may be negative
    u8* at = index - (tx & 7);
    const s32 row_tiles = static_cast<s32>((tx & 7) + kScreenWidth + 7) / 8;
    const s32 columns = size / 8;
    if constexpr (Wrap) {
        // Runs of map columns up to the map's right edge, then on from column 0.
        s32 column = first_tile & (columns - 1);
        for (s32 k = 0; k < row_tiles;) {
            const s32 run = std::min(row_tiles - k, columns - column);
            for (s32 j = 0; j < run; ++j) store_bytes(at + 8 * (k + j), load64(tile_row, map_row[column + j] * 64u));
            k += run;
            column = 0;
        }
        return true;
    }
    // The tiles inside the plane, with transparent ones before and after.
    const s32 inside_first = std::clamp(-first_tile, 0, row_tiles);
    const s32 inside_end = std::clamp(columns - first_tile, inside_first, row_tiles);
    for (s32 k = 0; k < inside_first; ++k) store_bytes(at + 8 * k, 0);
    for (s32 k = inside_first; k < inside_end; ++k)
        store_bytes(at + 8 * k, load64(tile_row, map_row[first_tile + k] * 64u));
    for (s32 k = inside_end; k < row_tiles; ++k) store_bytes(at + 8 * k, 0);
    return true;
}

inline void draw_affine_background(BackgroundLine& out, unsigned bg, unsigned line, const u8* io, const u8* vram) {
    const u16 cnt = load16(io, kBgcnt + 2 * bg);
    const u8* tiles = vram + ((cnt >> 2) & 3) * 0x4000u;
    const u8* map = vram + ((cnt >> 8) & 0x1F) * 0x800u;
    const unsigned size_shift = cnt >> 14;  // 128 << size_shift pixels square
    u8* index = out.index[bg].data() + kPlaneGuard;
    out.opaque_mask[bg] = 0xFF;
    out.drawn = static_cast<u8>(out.drawn | (1u << bg));
    const AffineWalk walk = affine_walk(io, bg, line);
    if ((cnt & 0x2000) != 0) {
        if (!affine_row_texels<true>(index, walk, map, tiles, size_shift))
            affine_texels<true>(index, walk, map, tiles, size_shift);
    } else if (!affine_row_texels<false>(index, walk, map, tiles, size_shift)) {
        affine_texels<false>(index, walk, map, tiles, size_shift);
    }
}

// The enabled backgrounds of the display mode; `rows` as for draw_text_background.
template <class Rows = PortableTextRows>
inline void draw_line_backgrounds(BackgroundLine& out, unsigned line, u16 dispcnt, const PictureMemory& memory,
                                  Rows rows = {}) {
    const u8* io = memory.io;
    const u8* vram = memory.vram;
    const auto enabled = [dispcnt](unsigned bg) { return (dispcnt & (0x100u << bg)) != 0; };
    switch (dispcnt & 7) {
    case 0:
        for (unsigned bg = 0; bg < 4; ++bg) {
            if (enabled(bg)) draw_text_background(out, bg, line, io, vram, rows);
        }
        break;
    case 1:
        if (enabled(2)) draw_affine_background(out, 2, line, io, vram);
        if (enabled(1)) draw_text_background(out, 1, line, io, vram, rows);
        if (enabled(0)) draw_text_background(out, 0, line, io, vram, rows);
        break;
    case 2:
        if (enabled(3)) draw_affine_background(out, 3, line, io, vram);
        if (enabled(2)) draw_affine_background(out, 2, line, io, vram);
        break;
    case 3:
    case 4:
    case 5:
        draw_bitmap_background(out, line, dispcnt, io, vram);
        break;
    default:
        // Modes 6 and 7 have no backgrounds.
        break;
    }
}

}  // namespace gba::ppu_detail
