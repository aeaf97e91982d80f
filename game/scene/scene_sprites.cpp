// Sprites from an OAM image, scaled to the picture: the hardware's attribute rules, with the
// status sprites of priority 0 pinned to the picture's edges and the others centred.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/bytes.h"
#include "gba/bus.h"
#include "scene/scene_raster.h"
#include "scene/scene_raster_internal.h"
#include "scene/scene_spans.h"

namespace qelscene {

namespace {

constexpr u32 kSpriteVramOffset = 0x10000;
constexpr u32 kSpriteVramBytes = 0x8000;
constexpr u32 kSpritePaletteOffset = 0x200;

// Width and height by shape (square, wide, tall) and size.
constexpr u8 kSpriteSize[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

struct Sprite {
    u32 a0, a1, a2;
    int index;
    int w, h;    // sprite size
    int bw, bh;  // box size (doubled for double-size affine sprites)
    bool affine;
    float pa, pb, pc, pd;
    float x, y;  // console pixels
    float anchor;
};

struct Blend {
    u32 eva, evb, weight;
};

u16 reg16(const gba::GbaBus* bus, u32 offset) { return static_cast<u16>(bus->io.regs[offset] | bus->io.regs[offset + 1] << 8); }

u32 mix(u32 sprite, u32 destination, u32 weight) {
    const u32 other = 16 - weight;
    u32 out[3];
    for (int k = 0; k < 3; ++k) {
        const int shift = 16 - 8 * k;
        out[k] = std::min(255u, (detail::channel(sprite, shift) * weight + detail::channel(destination, shift) * other) >> 4);
    }
    return detail::pack_rgb(out[0], out[1], out[2]);
}

using detail::Bytes16;
using detail::Channels8;
using detail::Floats4;
using detail::Ints4;
using detail::Words4;

// Columns first..end - 1 of a row become min(255, (colour * a + picture * b) >> 4) per
// channel, where depth_row (when given) is not 0: the see-through mix and the alpha blend
// over a run of one texel. Four pixels at a time in 16-bit channels; with a and b at most 16
// no channel goes past 8,160, so each pixel equals the per-channel formula. The last group
// may reach past the run while the row (`width` pixels) goes on: those pixels are kept.
// Four pixels min(255, (source + picture * weight) >> 4) per channel, source being the
// sprite's channels times its weight, low and high pair.
inline Words4 mixed_quad(Channels8 source_lo, Channels8 source_hi, Bytes16 picture, Channels8 weight) {
    const Words4 alpha_words = Words4{} + 0xFF00'0000u;
    const Channels8 lo = (source_lo + detail::low_channels(picture) * weight) >> 4;
    const Channels8 hi = (source_hi + detail::high_channels(picture) * weight) >> 4;
    return reinterpret_cast<Words4>(detail::capped_bytes(lo, hi) | reinterpret_cast<Bytes16>(alpha_words));
}

void mix_run(u32* out, const float* depth_row, s32 first, s32 end, s32 width, u32 colour, u32 a, u32 b) {
    const Words4 colours = Words4{} + colour;
    const Channels8 weight = Channels8{} + static_cast<u16>(b);
    // All four pixels have the colour: both halves of its weighted channels are the same.
    const Channels8 source = detail::low_channels(reinterpret_cast<Bytes16>(colours)) * static_cast<u16>(a);
    const Ints4 lanes = {0, 1, 2, 3};
    s32 col = first;
    for (; col < end && width - col >= 4; col += 4) {
        Bytes16 bytes;
        std::memcpy(&bytes, out + col, sizeof bytes);
        Words4 result = mixed_quad(source, source, bytes, weight);
        Words4 old;
        std::memcpy(&old, &bytes, sizeof old);
        Ints4 put = (col + lanes) < end;
        if (depth_row != nullptr) {
            Floats4 depth;
            std::memcpy(&depth, depth_row + col, sizeof depth);
            put &= depth != Floats4{};
        }
        const Words4 keep = reinterpret_cast<Words4>(put);
        result = (result & keep) | (old & ~keep);
        std::memcpy(out + col, &result, sizeof result);
    }
    for (; col < end; ++col) {
        if (depth_row != nullptr && depth_row[col] == 0.0f) continue;
        out[col] = blend(colour, out[col], a, b);
    }
}

// Four pixels from `colours` where `draw` is set, put or with `mixes` mixed with the picture
// (each channel min(255, (colour * a + picture * b) >> 4)); the others kept.
inline void put_colours(u32* out, Words4 colours, Ints4 draw, bool mixes, Channels8 a, Channels8 b) {
    Words4 old;
    std::memcpy(&old, out, sizeof old);
    Words4 value = colours;
    if (mixes) {
        const Bytes16 bytes = reinterpret_cast<Bytes16>(colours);
        value = mixed_quad(detail::low_channels(bytes) * a, detail::high_channels(bytes) * a, reinterpret_cast<Bytes16>(old), b);
    }
    const Words4 keep = reinterpret_cast<Words4>(draw);
    const Words4 result = (value & keep) | (old & ~keep);
    std::memcpy(out, &result, sizeof result);
}

constexpr s32 kLinePadding = 8;

// One texel row of a plain sprite over columns first..first + count - 1 of the picture, a
// colour for each column from the runs of one texel column each, 0 where the texel is
// transparent or the sprite does not reach (no sprite colour is 0: all are opaque), and
// kLinePadding more 0 columns past the end for the groups of columns that reach past it.
void expand_texel_line(const u8* texel_line, const u32* palette, const s32* run_first, const s32* run_end,
                       const int* run_tx, int runs, s32 first, s32 count, u32* line) {
    std::memset(line, 0, (static_cast<std::size_t>(count) + kLinePadding) * sizeof(u32));
    for (int r = 0; r < runs; ++r) {
        const u32 index = texel_line[run_tx[r]];
        if (index != 0) detail::fill_pixels(line, run_first[r] - first, run_end[r] - first, palette[index]);
    }
}

// Columns first..last - 1 of a row from an expanded texel line: the colours put where they
// are not 0 (and, with depth_row, a polygon lies), or with `mixes` mixed as mix_run mixes.
// Four columns at a time while the row goes on; the others keep their pixels.
void put_texel_line(u32* out, const float* depth_row, const u32* line, s32 first, s32 last, s32 width, bool mixes,
                    u32 a, u32 b) {
    const Channels8 source_weight = Channels8{} + static_cast<u16>(a);
    const Channels8 picture_weight = Channels8{} + static_cast<u16>(b);
    s32 col = first;
    if (detail::wide_lanes_enabled()) col = detail::sprite_line_octets(out, depth_row, line, first, col, last, width, mixes, a, b);
    for (; col < last && width - col >= 4; col += 4) {
        Words4 colours;
        std::memcpy(&colours, line + (col - first), sizeof colours);
        Ints4 put = reinterpret_cast<Ints4>(colours != Words4{});
        if (depth_row != nullptr) {
            Floats4 depth;
            std::memcpy(&depth, depth_row + col, sizeof depth);
            put &= depth != Floats4{};
        }
        put_colours(out + col, colours, put, mixes, source_weight, picture_weight);
    }
    for (; col < last; ++col) {
        const u32 colour = line[col - first];
        if (colour == 0 || (depth_row != nullptr && depth_row[col] == 0.0f)) continue;
        out[col] = mixes ? blend(colour, out[col], a, b) : colour;
    }
}

float anchor_for(const Layout& layout, int level, float x, float y, int bw) {
    if (level != 0) return layout.x_offset;
    if (x + static_cast<float>(bw) <= 80.0f && y <= 63.0f) return 0.0f;
    if (x < 120.0f || (y >= 72.0f && y <= 135.0f)) return layout.x_offset;
    return static_cast<float>(layout.width) - 240.0f * layout.scale;
}

void set_position(const Layout& layout, int level, float shift, const SpritePos* positions, Sprite* s) {
    float y = static_cast<float>(s->a0 & 0xFF);
    if (y >= 160.0f) y -= 256.0f;
    const u32 raw_x = s->a1 & 0x1FF;
    float x;
    if (level == 0) {
        x = static_cast<float>(raw_x >= 256 ? static_cast<int>(raw_x) - 512 : static_cast<int>(raw_x));
    } else {
        x = static_cast<float>(raw_x > 447 ? static_cast<int>(raw_x) - 512 : static_cast<int>(raw_x)) - shift;
        if (positions != nullptr) {
            x = positions[s->index].x;
            y = positions[s->index].y;
        }
    }
    s->x = x;
    s->y = y;
    s->anchor = anchor_for(layout, level, x, y, s->bw);
}

// One row of the sprite's texels as colour indices into the sprite palette (for 16 colours
// with the bank folded in); 0 is transparent.
void decode_texel_row(const gba::GbaBus* bus, u16 dispcnt, const Sprite& s, int ty, u8* out) {
    const bool colours256 = (s.a0 & 0x2000) != 0;
    const u32 units = colours256 ? 2 : 1;
    const u32 stride = (dispcnt & 0x40) != 0 ? static_cast<u32>(s.w / 8) * units : 32;
    const u32 bank = 16 * (s.a2 >> 12);
    const u8* vram = bus->vram + kSpriteVramOffset;
    // Tile by tile: sprite widths are whole tiles.
    for (int tile_x = 0; tile_x < s.w / 8; ++tile_x) {
        const u32 tile = ((s.a2 & 0x3FF) + static_cast<u32>(ty / 8) * stride + static_cast<u32>(tile_x) * units) & 0x3FF;
        u8* texels = out + 8 * tile_x;
        if (colours256) {
            const u32 at = tile * 32 + static_cast<u32>(ty & 7) * 8;
            for (u32 k = 0; k < 8; ++k) texels[k] = at + k < kSpriteVramBytes ? vram[at + k] : 0;
            continue;
        }
        const u32 at = tile * 32 + static_cast<u32>(ty & 7) * 4;
        for (u32 k = 0; k < 4; ++k) {
            const u32 pair = at + k < kSpriteVramBytes ? vram[at + k] : 0;
            const u32 low = pair & 15u, high = pair >> 4;
            texels[2 * k] = static_cast<u8>(low == 0 ? 0 : low + bank);
            texels[2 * k + 1] = static_cast<u8>(high == 0 ? 0 : high + bank);
        }
    }
}

// The output rectangle the sprite can touch within the layout's rows; for affine sprites
// the box of the transformed sprite, not the whole (maybe doubled) square.
SpriteBox output_box(const Layout& layout, const Sprite& s) {
    const float bw = static_cast<float>(s.bw);
    const float bh = static_cast<float>(s.bh);
    float bx0 = 0, bx1 = bw, by0 = 0, by1 = bh;
    if (s.affine) {
        const float det = std::fabs(s.pa * s.pd - s.pb * s.pc);
        if (det > 1e-6f) {
            const float mx = (std::fabs(s.pd) * static_cast<float>(s.w) + std::fabs(s.pb) * static_cast<float>(s.h)) / 2.0f / det;
            const float my = (std::fabs(s.pc) * static_cast<float>(s.w) + std::fabs(s.pa) * static_cast<float>(s.h)) / 2.0f / det;
            bx0 = std::max(0.0f, bw / 2 - mx - 1);
            bx1 = std::min(bw, bw / 2 + mx + 1);
            by0 = std::max(0.0f, bh / 2 - my - 1);
            by1 = std::min(bh, bh / 2 + my + 1);
        }
    }
    SpriteBox box;
    box.col_begin = detail::floor_to_int((bx0 + s.x) * layout.scale + s.anchor, 0, layout.width);
    box.col_end = detail::ceil_to_int((bx1 + s.x) * layout.scale + s.anchor, 0, layout.width);
    box.row_begin = detail::floor_to_int((by0 + s.y) * layout.scale, layout.row_begin, layout.row_end);
    box.row_end = detail::ceil_to_int((by1 + s.y) * layout.scale, layout.row_begin, layout.row_end);
    box.affine = s.affine;
    return box;
}

// Columns first.. of one row of an affine sprite four at a time: where each column reads
// the sprite, computed in the order of the per-column formula in draw_sprite, and
// put(column, inside, offsets) for each group of four columns with one inside it (offsets
// 0 outside). Returns the first column left.
template <typename Put>
s32 affine_quads(const Sprite& s, float sy, const float* chunk_sx, s32 first, s32 last, Put&& put) {
    const float bw = static_cast<float>(s.bw);
    const float bh = static_cast<float>(s.bh);
    const float w = static_cast<float>(s.w);
    const float h = static_cast<float>(s.h);
    const float row_x = s.pb * (sy - bh / 2);
    const float row_y = s.pd * (sy - bh / 2);
    const Floats4 zero = {};
    s32 col = first;
    for (; last - col >= 4; col += 4) {
        Floats4 sx;
        std::memcpy(&sx, chunk_sx + (col - first), sizeof sx);
        const Floats4 fx = (s.pa * (sx - bw / 2) + row_x) + w / 2;
        const Floats4 fy = (s.pc * (sx - bw / 2) + row_y) + h / 2;
        const Ints4 inside = (sx >= 0) & (sx < bw) & (fx >= 0) & (fx < w) & (fy >= 0) & (fy < h);
        if (!detail::any_lane(inside)) continue;
        const Ints4 tx = __builtin_convertvector(inside ? fx : zero, Ints4);
        const Ints4 ty = __builtin_convertvector(inside ? fy : zero, Ints4);
        put(col, inside, ty * s.w + tx);
    }
    return col;
}

void draw_sprite(const Layout& layout, const gba::GbaBus* bus, u16 dispcnt, const Sprite& s, const Blend& blend_with,
                 const float* depth, u32* frame) {
    const float bw = static_cast<float>(s.bw);
    const float bh = static_cast<float>(s.bh);
    const SpriteBox box = output_box(layout, s);
    const s32 c0 = box.col_begin, c1 = box.col_end, r0 = box.row_begin, r1 = box.row_end;
    if (c0 >= c1 || r0 >= r1) return;

    u32 palette[256];
    const bool colours256 = (s.a0 & 0x2000) != 0;
    const u32 bank = colours256 ? 0 : 16 * (s.a2 >> 12);
    detail::convert_palette(bus->palette + kSpritePaletteOffset + 2 * bank, colours256 ? 256 : 16, palette + bank);
    palette[0] = palette[bank];  // read (never drawn) for transparent texels of other banks
    // Texel rows are decoded when a row of the band first needs them: a band often shows
    // only a few rows of a large sprite.
    u8 texels[64 * 64];
    bool decoded[64] = {};
    const auto texel_row = [&](int ty) -> const u8* {
        u8* out = texels + ty * s.w;
        if (!decoded[ty]) {
            decode_texel_row(bus, dispcnt, s, ty, out);
            decoded[ty] = true;
        }
        return out;
    };
    if (s.affine) {
        for (int ty = 0; ty < s.h; ++ty) texel_row(ty);
    }
    const bool semi_transparent = ((s.a0 >> 10) & 3) == 1;
    const float half_w = static_cast<float>(s.w) / 2;
    const float half_h = static_cast<float>(s.h) / 2;
    const std::size_t width = static_cast<std::size_t>(layout.width);
    const auto put = [&](u32* out, const float* depth_row, s32 col, u32 index) {
        if (index == 0) return;
        if (depth_row != nullptr && depth_row[col] == 0.0f) return;
        const u32 colour = palette[index];
        if (blend_with.weight != 0) {
            out[col] = mix(colour, out[col], blend_with.weight);
        } else if (semi_transparent) {
            out[col] = blend(colour, out[col], blend_with.eva, blend_with.evb);
        } else {
            out[col] = colour;
        }
    };
    // Plain sprites with nothing to mix are filled run by run of equal texel.
    const bool opaque_fill = depth == nullptr && blend_with.weight == 0 && !semi_transparent;
    // Runs that mix with the picture: the see-through weight, else the alpha blend.
    const bool mixes =
        (blend_with.weight != 0 && blend_with.weight <= 16) || (blend_with.weight == 0 && semi_transparent);
    const u32 mix_a = blend_with.weight != 0 ? blend_with.weight : blend_with.eva;
    const u32 mix_b = blend_with.weight != 0 ? 16 - blend_with.weight : blend_with.evb;
    // Affine rows four columns at once where every pixel is plain or mixed as mix_run mixes.
    const bool quads_draw = mixes || (blend_with.weight == 0 && !semi_transparent);
    const Channels8 mix_weight = Channels8{} + static_cast<u16>(mix_a);
    const Channels8 picture_weight = Channels8{} + static_cast<u16>(mix_b);
    // Columns in chunks, each column's sprite x worked out once for all rows; for plain
    // sprites the chunk's columns become runs of one texel column each (a texel covers
    // `scale` columns).
    constexpr s32 kChunk = 512;
    float chunk_sx[kChunk];
    s32 run_first[kChunk];
    s32 run_end[kChunk];
    int run_tx[kChunk];
    // Plain sprites drawn or mixed whole rows at a time from the colours of a texel row, set
    // out over the chunk's columns once for all the output rows that show it.
    const bool by_lines = opaque_fill || mixes;
    u32 line[kChunk + kLinePadding];
    for (s32 first = c0; first < c1; first += kChunk) {
        const s32 last = std::min(c1, first + kChunk);
        int line_ty = -1;
        int runs = 0;
        for (s32 col = first; col < last; ++col) {
            const float sx = (static_cast<float>(col) + 0.5f - s.anchor) / layout.scale - s.x;
            chunk_sx[col - first] = sx;
            if (!(sx >= 0 && sx < bw)) continue;
            int tx = static_cast<int>(sx);
            if ((s.a1 & 0x1000) != 0) tx = s.w - 1 - tx;
            if (runs > 0 && run_end[runs - 1] == col && run_tx[runs - 1] == tx) {
                run_end[runs - 1] = col + 1;
                continue;
            }
            run_first[runs] = col;
            run_end[runs] = col + 1;
            run_tx[runs] = tx;
            ++runs;
        }
        for (s32 row = r0; row < r1; ++row) {
            const float sy = (static_cast<float>(row) + 0.5f) / layout.scale - s.y;
            if (!(sy >= 0 && sy < bh)) continue;
            u32* out = frame + static_cast<std::size_t>(row) * width;
            const float* depth_row =
                depth != nullptr ? depth + static_cast<std::size_t>(row - layout.row_begin) * width : nullptr;
            if (!s.affine) {
                int ty = static_cast<int>(sy);
                if ((s.a1 & 0x2000) != 0) ty = s.h - 1 - ty;
                const u8* texel_line = texel_row(ty);
                if (by_lines) {
                    if (ty != line_ty) {
                        expand_texel_line(texel_line, palette, run_first, run_end, run_tx, runs, first, last - first, line);
                        line_ty = ty;
                    }
                    put_texel_line(out, depth_row, line, first, last, layout.width, mixes, mix_a, mix_b);
                    continue;
                }
                for (int r = 0; r < runs; ++r) {
                    const u32 index = texel_line[run_tx[r]];
                    if (index == 0) continue;
                    if (opaque_fill) {
                        detail::fill_pixels(out, run_first[r], run_end[r], palette[index]);
                        continue;
                    }
                    if (mixes) {
                        mix_run(out, depth_row, run_first[r], run_end[r], layout.width, palette[index], mix_a, mix_b);
                        continue;
                    }
                    for (s32 col = run_first[r]; col < run_end[r]; ++col) put(out, depth_row, col, index);
                }
                continue;
            }
            s32 col = first;
            if (quads_draw) {
                // Four columns at once: the colours where the sprite shows (and a polygon lies,
                // with a depth buffer), mixed with the picture where the pass mixes.
                const auto put_quad = [&](s32 at_col, Ints4 inside, Ints4 at) {
                    const Words4 index = {texels[at[0]], texels[at[1]], texels[at[2]], texels[at[3]]};
                    Ints4 draw = inside & reinterpret_cast<Ints4>(index != Words4{});
                    if (depth_row != nullptr) {
                        Floats4 d;
                        std::memcpy(&d, depth_row + at_col, sizeof d);
                        draw &= d != Floats4{};
                    }
                    if (!detail::any_lane(draw)) return;
                    const Words4 colours = {palette[index[0]], palette[index[1]], palette[index[2]], palette[index[3]]};
                    put_colours(out + at_col, colours, draw, mixes, mix_weight, picture_weight);
                };
                col = affine_quads(s, sy, chunk_sx, first, last, put_quad);
            } else {
                const auto put_lanes = [&](s32 at_col, Ints4 inside, Ints4 at) {
                    for (int i = 0; i < 4; ++i) {
                        if (inside[i] != 0) put(out, depth_row, at_col + i, texels[at[i]]);
                    }
                };
                col = affine_quads(s, sy, chunk_sx, first, last, put_lanes);
            }
            for (; col < last; ++col) {
                const float sx = chunk_sx[col - first];
                if (!(sx >= 0 && sx < bw)) continue;
                const float fx = s.pa * (sx - bw / 2) + s.pb * (sy - bh / 2) + half_w;
                const float fy = s.pc * (sx - bw / 2) + s.pd * (sy - bh / 2) + half_h;
                if (!(fx >= 0 && fx < static_cast<float>(s.w) && fy >= 0 && fy < static_cast<float>(s.h))) continue;
                put(out, depth_row, col, texels[static_cast<int>(fy) * s.w + static_cast<int>(fx)]);
            }
        }
    }
}

void read_sprite(const u8* oam, int e, Sprite* s) {
    const u8* p = oam + 8 * e;
    s->a0 = load_le<2>(p);
    s->a1 = load_le<2>(p + 2);
    s->a2 = load_le<2>(p + 4);
    s->index = e;
    const u32 shape = s->a0 >> 14;
    const u32 size = s->a1 >> 14;
    s->w = kSpriteSize[shape][size][0];
    s->h = kSpriteSize[shape][size][1];
    s->affine = (s->a0 & 0x100) != 0;
    const bool doubled = ((s->a0 >> 8) & 3) == 3;
    s->bw = doubled ? 2 * s->w : s->w;
    s->bh = doubled ? 2 * s->h : s->h;
    if (s->affine) {
        const u32 g = (s->a1 >> 9) & 31;
        const auto param = [&](u32 k) { return static_cast<float>(static_cast<s16>(load_le<2>(oam + 8 * (4 * g + k) + 6))) / 256.0f; };
        s->pa = param(0);
        s->pb = param(1);
        s->pc = param(2);
        s->pd = param(3);
    }
}

// Calls fn for every sprite of `oam` that a pass over priorities lowest..highest draws, in
// drawing order, with its place in console pixels.
template <typename Fn>
void for_each_sprite(const Layout& layout, int lowest, int highest, const u8* oam, float shift,
                     const SpritePos* positions, bool see_through, Fn&& fn) {
    for (int level = highest; level >= lowest; --level) {
        for (int e = 127; e >= 0; --e) {
            const u32 a0 = load_le<2>(oam + 8 * e);
            const u32 a2 = load_le<2>(oam + 8 * e + 4);
            if (static_cast<int>((a2 >> 10) & 3) != level || !sprite_drawable(a0, see_through)) continue;
            Sprite s{};
            read_sprite(oam, e, &s);
            set_position(layout, level, shift, positions, &s);
            fn(s);
        }
    }
}

}  // namespace

// Whether OAM entry e takes part in a pass: shown, not a window mask, a real shape, and in a
// see-through pass not already semi-transparent.
bool sprite_drawable(u32 a0, bool see_through) {
    const u32 mode = (a0 >> 10) & 3;
    return ((a0 >> 8) & 3) != 2 && mode != 2 && (a0 >> 14) != 3 && !(see_through && mode == 1);
}

u32 blend(u32 sprite, u32 destination, u32 eva, u32 evb) {
    u32 out[3];
    for (int k = 0; k < 3; ++k) {
        const int shift = 16 - 8 * k;
        out[k] = std::min(255u, (detail::channel(sprite, shift) * eva + detail::channel(destination, shift) * evb) >> 4);
    }
    return detail::pack_rgb(out[0], out[1], out[2]);
}

void draw_objects(const Layout& layout, u32* frame, const gba::GbaBus* bus, u16 dispcnt, int lowest, int highest,
                  const u8* oam, float shift, const SpritePos* positions, u32 weight, const float* depth) {
    if (layout.row_end <= layout.row_begin || layout.width <= 0 || !(layout.scale > 0.0f)) return;
    const u16 bldalpha = reg16(bus, 0x52);
    const Blend blend_with{std::min(bldalpha & 31u, 16u), std::min((bldalpha >> 8) & 31u, 16u), weight};
    for_each_sprite(layout, lowest, highest, oam, shift, positions, weight != 0,
                    [&](const Sprite& s) { draw_sprite(layout, bus, dispcnt, s, blend_with, depth, frame); });
}

int sprite_boxes(const Layout& layout, int lowest, int highest, const u8* oam, float shift, const SpritePos* positions,
                 bool see_through, SpriteBox* out) {
    if (layout.row_end <= layout.row_begin || layout.width <= 0 || !(layout.scale > 0.0f)) return 0;
    int count = 0;
    for_each_sprite(layout, lowest, highest, oam, shift, positions, see_through, [&](const Sprite& s) {
        const SpriteBox box = output_box(layout, s);
        if (box.col_begin < box.col_end && box.row_begin < box.row_end) out[count++] = box;
    });
    return count;
}

void draw_objects(const Layout& layout, u32* frame, const gba::GbaBus* bus, u16 dispcnt, int lowest, int highest,
                  const u8* oam, float shift, const SpritePos* positions) {
    draw_objects(layout, frame, bus, dispcnt, lowest, highest, oam, shift, positions, 0, nullptr);
}

}  // namespace qelscene
