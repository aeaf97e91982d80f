// Backgrounds of the extended view. Text maps wrap into the margins and affine and bitmap
// walks continue across them; the view's providers move source positions, supply map entries
// outside the console picture and filter affine planes, each tested for null before use.
#include <algorithm>
#include <cstring>

#include "gba/ppu_wide_internal.h"

namespace gba::ppu_detail {

namespace {

struct TextLayer {
    unsigned bg;
    u32 char_base;
    u32 screen_base;
    bool bpp8;
    bool wide;
    bool tall;
    unsigned hofs;
    unsigned vofs;

    TextLayer(unsigned n, const u8* io) : bg(n) {
        const u16 cnt = load16(io, kBgcnt + 2 * n);
        char_base = ((cnt >> 2) & 3) * 0x4000u;
        screen_base = ((cnt >> 8) & 0x1F) * 0x800u;
        bpp8 = (cnt & 0x80) != 0;
        wide = (cnt & 0x4000) != 0;
        tall = (cnt & 0x8000) != 0;
        hofs = load16(io, kBghofs + 4 * n) & 0x1FF;
        vofs = load16(io, kBgvofs + 4 * n) & 0x1FF;
    }
    unsigned map_y(int sy) const { return (vofs + static_cast<unsigned>(sy)) & (tall ? 511u : 255u); }
    unsigned map_x(int sx) const { return (hofs + static_cast<unsigned>(sx)) & (wide ? 511u : 255u); }
    // Byte address of the map entry at map pixel (mx, my).
    u32 entry_address(unsigned mx, unsigned my) const {
        u32 row_base = screen_base + ((my >> 3) & 31) * 64;
        if (tall && my >= 256) row_base += wide ? 0x1000 : 0x800;
        return row_base + (mx >= 256 ? 0x800 : 0) + ((mx >> 3) & 31) * 2;
    }
};

// Columns x0 <= x < x1 of a console line, walked a whole tile row per map entry; the walk
// may write up to seven guard-side lanes past either end.
void text_span(u8* index, const WideLine& w, const TextLayer& t, const u8* vram, int x0, int x1) {
    const unsigned y = t.map_y(w.line);
    const unsigned start = t.map_x(w.native_x(x0));
    const unsigned columns_mask = t.wide ? 63 : 31;
    unsigned column = (start >> 3) & columns_mask;
    for (int x = x0 - static_cast<int>(start & 7); x < x1; x += 8, column = (column + 1) & columns_mask) {
        const u16 entry = load16(vram, t.entry_address(column * 8, y));
        store_bytes(index + x, text_tile_row(vram, t.char_base, t.bpp8, entry, y));
    }
}

// The palette index of text-map source pixel (sx, sy), 0 for none.
u8 text_source_pixel(const WideLine& w, const TextLayer& t, const u8* vram, int sx, int sy) {
    const unsigned my = t.map_y(sy);
    const unsigned mx = t.map_x(sx);
    u16 entry = load16(vram, t.entry_address(mx, my));
    const bool outside = sx < 0 || sx >= static_cast<int>(kScreenWidth) || sy < 0 ||
                         sy >= static_cast<int>(kScreenHeight);
    if (outside && w.tilemap) {
        u16 provided = 0;
        const int r = w.view->tilemap_provider(static_cast<int>(t.bg), sx, sy, &provided);
        if (r == 1) {
            entry = provided;
        } else if (r != 2) {
            return 0;
        }
    }
    const u64 row = text_tile_row(vram, t.char_base, t.bpp8, entry, my);
    const u8 texel = static_cast<u8>(row >> (8 * (mx & 7)));
    return (texel & (t.bpp8 ? 0xFF : 0x0F)) != 0 ? texel : 0;
}

// The window rule at a provider's source position (sx, sy). A source on another line has no
// OBJ-window marks: outside WIN0 and WIN1 it is then in no window while the OBJ window is on.
u8 source_window(const WideLine& w, int sx, int sy, u16 dispcnt, const u8* io,
                 const std::array<bool, kScreenWidth>* marks) {
    const WideWindowArea area = wide_window_area(sx, sx, sy, dispcnt, io, sy == w.line ? marks : nullptr);
    if (sy != w.line && (dispcnt & 0x8000) != 0 && area == WideWindowArea::Outside) return 0;
    return wide_window_mask(area, io);
}

void text_pixel_column(WideLine& w, const TextLayer& t, int x, u16 dispcnt, const u8* io, const u8* vram,
                       const std::array<bool, kScreenWidth>* marks, bool xy, bool xp) {
    const unsigned c = static_cast<unsigned>(x);
    const unsigned bit = 1u << t.bg;
    const int nx = w.native_x(x);
    const bool windows = (dispcnt & 0xE000) != 0;
    u8* index = w.index[t.bg].data() + kPlaneGuard;
    u8* effects = w.effects[t.bg].data();
    index[c] = 0;
    effects[c] = static_cast<u8>((w.mask[c] >> 5) & 1);
    int sx = nx;
    int sy = w.line;
    int r = 0;
    bool drawn = false;
    if (xy) {
        r = w.view->bg_xy_provider(static_cast<int>(t.bg), nx, w.line, &sx, &sy);
        if (r < 0) {
            w.not_native();
            return;
        }
        if (r > 0) {
            if (sx != nx || sy != w.line) w.not_native();
            if (w.remap) {
                drawn = (w.mask[c] & bit) != 0;
            } else {
                const u8 m = source_window(w, sx, sy, dispcnt, io, marks);
                effects[c] = static_cast<u8>((m >> 5) & 1);
                const bool gated = windows && sx >= 0 && sx < static_cast<int>(kScreenWidth);
                drawn = !gated || (m & bit) != 0;
            }
        } else {
            sx = nx;
            sy = w.line;
        }
    }
    if (r == 0) {
        drawn = (w.mask[c] & bit) != 0 || w.bypass[c] != 0;
        if (drawn && xp) {
            sx = nx;
            const int rx = w.view->bg_x_provider(static_cast<int>(t.bg), x, w.line, &sx);
            if (rx < 0) {
                w.not_native();
                return;
            }
            if (rx == 0) sx = nx;
            if (sx != nx) w.not_native();
            const bool margin = nx < 0 || nx >= static_cast<int>(kScreenWidth);
            if (rx > 0 && margin && !w.remap && sx >= 0 && sx < static_cast<int>(kScreenWidth) && windows)
                drawn = (source_window(w, sx, w.line, dispcnt, io, marks) & bit) != 0;
        }
    }
    if (drawn) index[c] = text_source_pixel(w, t, vram, sx, sy);
}

// Keeps a background's texels where its window bit is set or the margin bypasses the window,
// and gives them the column's effects bit; `columns` is a multiple of kWideBlock.
void gate_columns(unsigned columns, unsigned bg, const u8* __restrict mask, const u8* __restrict bypass,
                  u8* __restrict index, u8* __restrict effects) {
    for (unsigned x = 0; x < columns; ++x) {
        const u8 on = static_cast<u8>(((mask[x] >> bg) | bypass[x]) & 1);
        index[x] = static_cast<u8>(index[x] & (0u - on));
        effects[x] = static_cast<u8>((mask[x] >> 5) & 1);
    }
}

void draw_wide_text(WideLine& w, unsigned bg, u16 dispcnt, const u8* io, const u8* vram,
                    const std::array<bool, kScreenWidth>* marks) {
    const TextLayer t(bg, io);
    const bool xy = w.view->bg_xy_provider != nullptr && ((w.view->bg_xy_provider_layers >> bg) & 1) != 0;
    const bool xp = w.view->bg_x_provider != nullptr && ((w.view->bg_x_provider_layers >> bg) & 1) != 0;
    u8* index = w.index[bg].data() + kPlaneGuard;
    u8* effects = w.effects[bg].data();
    w.opaque_mask[bg] = t.bpp8 ? 0xFF : 0x0F;
    w.drawn = static_cast<u8>(w.drawn | (1u << bg));
    const int padded = w.blocks() * static_cast<int>(kWideBlock);
    std::fill(index + w.width, index + padded, u8{0});
    int span_begin = 0;
    int span_end = 0;
    if (w.console_line && !xy && !xp) {
        span_begin = w.tilemap ? std::max(0, w.left) : 0;
        span_end = w.tilemap ? std::min(w.width, w.left + static_cast<int>(kScreenWidth)) : w.width;
        text_span(index, w, t, vram, span_begin, span_end);
        if (span_begin == 0 && span_end == w.width) {
            gate_columns(static_cast<unsigned>(padded), bg, w.mask.data(), w.bypass.data(), index, effects);
        } else {
            for (int x = span_begin; x < span_end; ++x) {
                const unsigned c = static_cast<unsigned>(x);
                const bool shown = ((w.mask[c] >> bg) & 1) != 0 || w.bypass[c] != 0;
                index[c] = shown ? index[c] : 0;
                effects[c] = static_cast<u8>((w.mask[c] >> 5) & 1);
            }
        }
    }
    for (int x = 0; x < w.width; ++x) {
        if (x == span_begin && span_end > span_begin) {
            x = span_end - 1;
            continue;
        }
        text_pixel_column(w, t, x, dispcnt, io, vram, marks, xy, xp);
    }
    std::fill(effects + w.width, effects + padded, u8{0});
}

// Start of an affine walk at the row's column 0.
struct WideAffineWalk {
    u32 x, y;
    s32 pa, pc;
};

WideAffineWalk wide_affine_walk(const WideLine& w, const u8* io, unsigned bg) {
    const std::size_t regs = kBg2pa + (bg - 2) * 0x10;
    const s32 pa = static_cast<s16>(load16(io, regs));
    const s32 pb = static_cast<s16>(load16(io, regs + 2));
    const s32 pc = static_cast<s16>(load16(io, regs + 4));
    const s32 pd = static_cast<s16>(load16(io, regs + 6));
    const u32 n = static_cast<u32>(w.line);
    const u32 l = static_cast<u32>(w.left);
    // Unsigned arithmetic: the walk wraps like the console's registers.
    return {static_cast<u32>(sign_extend28(load32(io, regs + 8))) + static_cast<u32>(pb) * n - static_cast<u32>(pa) * l,
            static_cast<u32>(sign_extend28(load32(io, regs + 12))) + static_cast<u32>(pd) * n - static_cast<u32>(pc) * l,
            pa, pc};
}

struct AffinePlane {
    const u8* map;
    const u8* tiles;
    u32 size_mask;
    unsigned row_shift;
    bool wrap;

    // Palette index of texel (tx, ty), 0 outside a plane without wrap-around.
    u8 texel(s32 tx, s32 ty) const {
        u32 ux = static_cast<u32>(tx);
        u32 uy = static_cast<u32>(ty);
        if (!wrap && ((ux | uy) & ~size_mask) != 0) return 0;
        ux &= size_mask;
        uy &= size_mask;
        return tiles[map[((uy >> 3) << row_shift) + (ux >> 3)] * 64u + (((uy & 7) << 3) | (ux & 7))];
    }
    bool inside(s32 tx, s32 ty) const {
        return wrap || ((static_cast<u32>(tx) | static_cast<u32>(ty)) & ~size_mask) == 0;
    }
};

// A bilinear texel: the four neighbours weighted by the walk's fractions; the plain texel
// when a neighbour is outside or transparent. `colour_at(tx, ty, &colour)` answers whether a
// texel is inside the plane and opaque, and its direct colour. The result has bit 15 clear.
template <typename ColourAt>
u16 bilinear_colour(u32 x, u32 y, u16 centre, ColourAt colour_at) {
    const s32 tx = static_cast<s32>(x) >> 8;
    const s32 ty = static_cast<s32>(y) >> 8;
    const u32 fx = x & 0xFF;
    const u32 fy = y & 0xFF;
    const s32 nx[3] = {tx + 1, tx, tx + 1};
    const s32 ny[3] = {ty, ty + 1, ty + 1};
    u16 colours[4] = {centre, 0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        if (!colour_at(nx[k], ny[k], &colours[k + 1])) return centre & 0x7FFF;
    }
    const u32 weights[4] = {(256 - fx) * (256 - fy), fx * (256 - fy), (256 - fx) * fy, fx * fy};
    u32 channel[3] = {0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        for (int ch = 0; ch < 3; ++ch) channel[ch] += weights[k] * ((colours[k] >> (5 * ch)) & 31u);
    }
    u16 result = 0;
    for (int ch = 0; ch < 3; ++ch) result = static_cast<u16>(result | (((channel[ch] + 0x8000) >> 16) << (5 * ch)));
    return result;
}

u16 filtered_colour(const AffinePlane& plane, u32 x, u32 y, const u8* palette, u8 centre) {
    return bilinear_colour(x, y, bg_colour(palette, centre), [&](s32 tx, s32 ty, u16* colour) {
        if (!plane.inside(tx, ty)) return false;
        const u8 t = plane.texel(tx, ty);
        *colour = bg_colour(palette, t);
        return t != 0;
    });
}

// Whether an affine background is drawn bilinear on this line.
bool filter_affine(const WideLine& w, unsigned bg) {
    return w.view->affine_filter_enabled != 0 && w.view->affine_filter_provider != nullptr &&
           w.view->affine_filter_provider(static_cast<int>(bg), w.line) != 0;
}

// The texels of an affine plane along the walk, in two passes as in the native renderer: the
// map and pixel offsets of every column first (a vectorisable loop), then the two dependent
// fetches. Outside a plane without wrap-around the fetch is kept in bounds and masked off.
template <bool Wrap>
void affine_walk_texels(u8* __restrict index, unsigned columns, WideAffineWalk walk, const AffinePlane& plane,
                        u32* __restrict map_at, u32* __restrict pixel_at, u8* __restrict keep) {
    for (unsigned x = 0; x < columns; ++x) {
        u32 tx = static_cast<u32>(static_cast<s32>(walk.x + static_cast<u32>(walk.pa) * x) >> 8);
        u32 ty = static_cast<u32>(static_cast<s32>(walk.y + static_cast<u32>(walk.pc) * x) >> 8);
        keep[x] = Wrap || ((tx | ty) & ~plane.size_mask) == 0 ? 0xFF : 0;
        tx &= plane.size_mask;
        ty &= plane.size_mask;
        map_at[x] = ((ty >> 3) << plane.row_shift) + (tx >> 3);
        pixel_at[x] = ((ty & 7) << 3) | (tx & 7);
    }
    for (unsigned x = 0; x < columns; ++x) {
        index[x] = static_cast<u8>(plane.tiles[plane.map[map_at[x]] * 64u + pixel_at[x]] & keep[x]);
    }
}

void draw_wide_affine(WideLine& w, unsigned bg, const u8* io, const u8* vram, const u8* palette) {
    const u16 cnt = load16(io, kBgcnt + 2 * bg);
    const unsigned size_shift = cnt >> 14;
    const AffinePlane plane{vram + ((cnt >> 8) & 0x1F) * 0x800u, vram + ((cnt >> 2) & 3) * 0x4000u,
                            (128u << size_shift) - 1, 4 + size_shift, (cnt & 0x2000) != 0};
    u8* index = w.index[bg].data() + kPlaneGuard;
    u8* effects = w.effects[bg].data();
    w.opaque_mask[bg] = 0xFF;
    w.drawn = static_cast<u8>(w.drawn | (1u << bg));
    const WideAffineWalk walk = wide_affine_walk(w, io, bg);
    const unsigned columns = static_cast<unsigned>(w.blocks()) * kWideBlock;
    {
        WidePlane<u32> map_at;
        WidePlane<u32> pixel_at;
        WidePlane<u8> keep;
        if (plane.wrap) {
            affine_walk_texels<true>(index, columns, walk, plane, map_at.data(), pixel_at.data(), keep.data());
        } else {
            affine_walk_texels<false>(index, columns, walk, plane, map_at.data(), pixel_at.data(), keep.data());
        }
    }
    const u8 bit = static_cast<u8>(1u << bg);
    const u8* __restrict mask = w.mask.data();
    for (unsigned x = 0; x < columns; ++x) {
        index[x] = (mask[x] & bit) != 0 ? index[x] : 0;
        effects[x] = static_cast<u8>((mask[x] >> 5) & 1);
    }
    if (!filter_affine(w, bg)) return;
    w.filtered = static_cast<u8>(w.filtered | bit);
    u16* filtered = w.filtered_colour[bg - 2].data();
    for (int x = 0; x < w.width; ++x) {
        const unsigned c = static_cast<unsigned>(x);
        if (index[c] == 0) continue;
        const u32 wx = walk.x + static_cast<u32>(walk.pa) * c;
        const u32 wy = walk.y + static_cast<u32>(walk.pc) * c;
        filtered[c] = filtered_colour(plane, wx, wy, palette, index[c]);
    }
}

// The bitmap of modes 3-5 drawn bilinear: neighbours must lie inside the bitmap (it never
// wraps); in mode 4 palette index 0 is transparent, direct colours are always opaque.
void filter_wide_bitmap(WideLine& w, WideAffineWalk walk, unsigned mode, u32 base, u32 width, u32 height,
                        const u8* vram, const u8* palette) {
    const auto colour_at = [&](s32 tx, s32 ty, u16* colour) {
        const u32 px = static_cast<u32>(tx);
        const u32 py = static_cast<u32>(ty);
        if (px >= width || py >= height) return false;
        const u32 at = py * width + px;
        if (mode == 4) {
            const u8 t = vram[base + at];
            *colour = bg_colour(palette, t);
            return t != 0;
        }
        if (base + at * 2 + 2 > kVramBytes) return false;
        *colour = load16(vram, base + at * 2);
        return true;
    };
    const u8* index = w.index[2].data() + kPlaneGuard;
    u16* filtered = w.filtered_colour[0].data();
    for (int x = 0; x < w.width; ++x, walk.x += static_cast<u32>(walk.pa), walk.y += static_cast<u32>(walk.pc)) {
        const unsigned c = static_cast<unsigned>(x);
        if (mode == 4) {
            if (index[c] != 0) filtered[c] = bilinear_colour(walk.x, walk.y, bg_colour(palette, index[c]), colour_at);
        } else if (w.direct_opaque[c] != 0) {
            w.direct_colour[c] = bilinear_colour(walk.x, walk.y, w.direct_colour[c], colour_at);
        }
    }
    // Mode 4's filtered colours replace the palette lookups in composition; direct colours
    // were replaced in place.
    if (mode == 4) w.filtered = static_cast<u8>(w.filtered | (1u << 2));
}

void draw_wide_bitmap(WideLine& w, u16 dispcnt, const u8* io, const u8* vram, const u8* palette) {
    if ((dispcnt & 0x0400) == 0) return;
    const unsigned mode = dispcnt & 7;
    const u32 width = mode == 5 ? 160 : kScreenWidth;
    const u32 height = mode == 5 ? 128 : kScreenHeight;
    // Modes 4 and 5 have two pages; mode 3's single page fills the area of both.
    const u32 base = (mode != 3 && (dispcnt & 0x10) != 0) ? 0xA000 : 0;
    u8* index = w.index[2].data() + kPlaneGuard;
    u8* effects = w.effects[2].data();
    w.opaque_mask[2] = 0xFF;
    w.drawn = static_cast<u8>(w.drawn | (1u << 2));
    w.direct = mode != 4;
    const WideAffineWalk start = wide_affine_walk(w, io, 2);
    WideAffineWalk walk = start;
    for (int x = 0; x < w.width; ++x, walk.x += static_cast<u32>(walk.pa), walk.y += static_cast<u32>(walk.pc)) {
        const unsigned c = static_cast<unsigned>(x);
        const u32 px = static_cast<u32>(static_cast<s32>(walk.x) >> 8);
        const u32 py = static_cast<u32>(static_cast<s32>(walk.y) >> 8);
        const bool inside = px < width && py < height;
        const bool shown_here = (w.mask[c] & 0x04) != 0;
        const u32 at = inside ? py * width + px : 0;
        effects[c] = static_cast<u8>((w.mask[c] >> 5) & 1);
        if (mode == 4) {
            index[c] = inside && shown_here ? vram[base + at] : 0;
        } else {
            // Direct colours are always opaque.
            const bool shown = inside && shown_here && base + at * 2 + 2 <= kVramBytes;
            w.direct_colour[c] = shown ? load16(vram, base + at * 2) : 0;
            w.direct_opaque[c] = shown ? 0xFFFF : 0;
        }
    }
    std::fill(index + w.width, index + w.blocks() * kWideBlock, u8{0});
    if (filter_affine(w, 2)) filter_wide_bitmap(w, start, mode, base, width, height, vram, palette);
}

}  // namespace

void draw_wide_backgrounds(WideLine& w, u16 dispcnt, const PictureMemory& memory,
                           const std::array<bool, kScreenWidth>* marks) {
    const u8* io = memory.io;
    const u8* vram = memory.vram;
    const u8* palette = memory.palette;
    const auto enabled = [dispcnt](unsigned bg) { return (dispcnt & (0x100u << bg)) != 0; };
    const unsigned mode = dispcnt & 7;
    // Margin rows carry text backgrounds only.
    if (mode == 0 || mode == 1) {
        for (unsigned bg = 0; bg < (mode == 0 ? 4u : 2u); ++bg) {
            if (enabled(bg)) draw_wide_text(w, bg, dispcnt, io, vram, marks);
        }
    }
    if (!w.console_line) return;
    if (mode == 1 && enabled(2)) draw_wide_affine(w, 2, io, vram, palette);
    if (mode == 2) {
        if (enabled(3)) draw_wide_affine(w, 3, io, vram, palette);
        if (enabled(2)) draw_wide_affine(w, 2, io, vram, palette);
    }
    if (mode >= 3 && mode <= 5) draw_wide_bitmap(w, dispcnt, io, vram, palette);
}

}  // namespace gba::ppu_detail
