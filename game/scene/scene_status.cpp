// The status layer (background 1) and the brightness fade. The status layer is cut into runs
// of eight-pixel columns per eight-line strip; runs near the console's left or right edge are
// pinned to the picture's edges so the status stays in the corners of a wide picture.

#include <algorithm>
#include <cstring>

#include "gba/bus.h"
#include "scene/scene_raster.h"
#include "scene/scene_raster_internal.h"
#include "scene/scene_spans.h"

namespace qelscene {

namespace {

constexpr int kColumns = 30;  // eight-pixel columns of the console picture
constexpr int kStrips = 20;   // eight-line strips
constexpr u32 kVramTexelLimit = 0x10000;

struct StatusLayer {
    const u8* vram;
    u32 char_base;
    u32 screen_base;
    bool colours256;
    bool wide;
    bool tall;
    u32 hofs;
    u32 vofs;
};

u16 reg16(const gba::GbaBus* bus, u32 offset) {
    return static_cast<u16>(bus->io.regs[offset] | bus->io.regs[offset + 1] << 8);
}

StatusLayer status_layer(const gba::GbaBus* bus) {
    const u16 cnt = reg16(bus, 0x0A);
    StatusLayer layer;
    layer.vram = bus->vram;
    layer.char_base = ((cnt >> 2) & 3u) * 0x4000;
    layer.screen_base = ((cnt >> 8) & 31u) * 0x800;
    layer.colours256 = (cnt & 0x80) != 0;
    layer.wide = (cnt & 0x4000) != 0;
    layer.tall = (cnt & 0x8000) != 0;
    layer.hofs = reg16(bus, 0x14) & 0x1FFu;
    layer.vofs = reg16(bus, 0x16) & 0x1FFu;
    return layer;
}

// The map entry of tile (tile_x, tile_y) of the layer's 256- or 512-pixel map.
u32 status_entry(const StatusLayer& layer, u32 tile_x, u32 tile_y) {
    u32 block = layer.screen_base;
    if (tile_x >= 32) block += 0x800;
    if (tile_y >= 32) block += layer.wide ? 0x1000 : 0x800;
    const u32 at = block + 2 * ((tile_y & 31) * 32 + (tile_x & 31));
    return layer.vram[at] | u32{layer.vram[at + 1]} << 8;
}

// Colour index of map pixel (lx, ly) of the tile with map entry `entry`: for 16 colours the
// bank is folded in (bank * 16 + index); 0 is transparent.
u32 entry_index(const StatusLayer& layer, u32 entry, u32 lx, u32 ly) {
    u32 px = lx & 7;
    u32 py = ly & 7;
    if ((entry & 0x400) != 0) px = 7 - px;
    if ((entry & 0x800) != 0) py = 7 - py;
    const u32 tile = entry & 0x3FF;
    if (layer.colours256) {
        const u32 texel = layer.char_base + tile * 64 + py * 8 + px;
        return texel < kVramTexelLimit ? layer.vram[texel] : 0;
    }
    const u32 texel = layer.char_base + tile * 32 + py * 4 + (px >> 1);
    if (texel >= kVramTexelLimit) return 0;
    const u32 nibble = (px & 1) != 0 ? layer.vram[texel] >> 4 : layer.vram[texel] & 15u;
    return nibble == 0 ? 0 : (entry >> 12) * 16 + nibble;
}

constexpr u32 kLinePixels = 8 * kColumns;

// Colour indices of console pixels 0..239 of a line; the map entry is read once per tile.
void status_line(const StatusLayer& layer, u32 line, u8* out) {
    const u32 ly = (line + layer.vofs) & (layer.tall ? 511u : 255u);
    u32 tile_x = ~0u, entry = 0;
    for (u32 x = 0; x < kLinePixels; ++x) {
        const u32 lx = (x + layer.hofs) & (layer.wide ? 511u : 255u);
        if ((lx >> 3) != tile_x) {
            tile_x = lx >> 3;
            entry = status_entry(layer, tile_x, ly >> 3);
        }
        out[x] = static_cast<u8>(entry_index(layer, entry, lx, ly));
    }
}

float run_anchor(const Layout& layout, u32 x0, u32 x1, u32 first_line) {
    if (x1 <= 80 && first_line <= 63) return 0.0f;
    if (x0 >= 120) {
        if (first_line >= 72 && first_line <= 135) return layout.x_offset;
        return static_cast<float>(layout.width) - 240.0f * layout.scale;
    }
    return layout.x_offset;
}

// Output rows begin..end - 1.
struct LineRows {
    s32 begin;
    s32 end;
};

// The output rows of console line `line` within the layout's rows.
LineRows line_rows(const Layout& layout, u32 line) {
    return LineRows{
        detail::clamp_to_int(static_cast<float>(line) * layout.scale + 0.5f, layout.row_begin, layout.row_end),
        detail::clamp_to_int(static_cast<float>(line + 1) * layout.scale + 0.5f, layout.row_begin, layout.row_end)};
}

// Whether a line draws nothing in the layout's rows (its runs are still worked out from the
// whole strip, so that every band places them alike).
bool line_rows_empty(const Layout& layout, u32 line) {
    const LineRows rows = line_rows(layout, line);
    return rows.begin >= rows.end;
}

void fill(const Layout& layout, u32* frame, float x0, float x1, u32 line, float anchor, u32 colour) {
    const s32 c0 = detail::clamp_to_int(x0 * layout.scale + anchor + 0.5f, 0, layout.width);
    const s32 c1 = detail::clamp_to_int(x1 * layout.scale + anchor + 0.5f, 0, layout.width);
    const LineRows rows = line_rows(layout, line);
    const s32 r0 = rows.begin;
    const s32 r1 = rows.end;
    const std::size_t width = static_cast<std::size_t>(layout.width);
    for (s32 r = r0; r < r1; ++r) std::fill(frame + r * width + c0, frame + r * width + std::max(c0, c1), colour);
}

// Draws console columns x0..x1 - 1 of one line (its colour indices `indices`), span by span
// of equal colour index.
void draw_run_line(const Layout& layout, const u8* indices, const u32* palette, u32 x0, u32 x1, u32 line,
                   float anchor, u32* frame) {
    u32 x = x0;
    while (x < x1) {
        const u32 index = indices[x];
        u32 end = x + 1;
        while (end < x1 && indices[end] == index) ++end;
        if (index != 0) {
            fill(layout, frame, static_cast<float>(x), static_cast<float>(end), line, anchor, palette[index]);
        }
        x = end;
    }
}

void draw_strip(const Layout& layout, const StatusLayer& layer, const u32* palette, u32 strip, u32* frame) {
    const u32 first_line = 8 * strip;
    u8 indices[8][kLinePixels];
    for (u32 k = 0; k < 8; ++k) status_line(layer, first_line + k, indices[k]);
    bool marked[kColumns] = {};
    for (u32 c = 0; c < kColumns; ++c) {
        for (u32 k = 0; k < 8 && !marked[c]; ++k) {
            for (u32 x = 8 * c; x < 8 * c + 8; ++x) marked[c] = marked[c] || indices[k][x] != 0;
        }
    }
    int c = 0;
    while (c < kColumns) {
        if (!marked[c]) {
            ++c;
            continue;
        }
        // A run goes on across gaps of up to two empty columns.
        int e = c;
        for (int next = c + 1; next < kColumns && next <= e + 3; ++next) {
            if (marked[next]) e = next;
        }
        const u32 x0 = 8 * static_cast<u32>(c);
        const u32 x1 = 8 * static_cast<u32>(e + 1);
        const float anchor = run_anchor(layout, x0, x1, first_line);
        for (u32 k = 0; k < 8; ++k) {
            if (line_rows_empty(layout, first_line + k)) continue;
            draw_run_line(layout, indices[k], palette, x0, x1, first_line + k, anchor, frame);
        }
        c = e + 1;
    }
}

}  // namespace

void draw_status(const Layout& layout, const gba::GbaBus* bus, u32* frame) {
    if (layout.row_end <= layout.row_begin || layout.width <= 0) return;
    const StatusLayer layer = status_layer(bus);
    u32 palette[256];
    detail::convert_palette(bus->palette, 256, palette);
    for (u32 k = 0; k < kStrips; ++k) {
        const float top = static_cast<float>(8 * k) * layout.scale;
        const float bottom = static_cast<float>(8 * k + 8) * layout.scale;
        if (static_cast<float>(layout.row_begin) < bottom && top < static_cast<float>(layout.row_end)) {
            draw_strip(layout, layer, palette, k, frame);
        }
    }
}

void apply_fade(const Layout& layout, u16 bldcnt, u16 bldy, u32* frame) {
    const u32 evy = std::min(bldy & 31u, 16u);
    const u32 mode = (bldcnt >> 6) & 3u;
    if ((bldcnt & 0x80) == 0 || (bldcnt & 0x3F) == 0 || evy == 0 || mode < 2) return;
    const std::size_t width = static_cast<std::size_t>(layout.width);
    u32* p = frame + static_cast<std::size_t>(layout.row_begin) * width;
    u32* end = frame + static_cast<std::size_t>(std::max(layout.row_begin, layout.row_end)) * width;
    // Four pixels at a time, each channel in 16 bits: (255 - v) * evy and v * evy stay
    // below 4,096, so the results equal the per-channel formula below.
    using Bytes = detail::Bytes16;
    using Channels = detail::Channels8;
    Bytes alpha = {};
    for (int k = 3; k < 16; k += 4) alpha[k] = 0xFF;
    const Channels y = Channels{} + static_cast<u16>(evy);
    const auto fade = [&](Channels v) -> Channels { return mode == 2 ? v + (((255 - v) * y) >> 4) : v - ((v * y) >> 4); };
#if defined(__x86_64__)
    if (detail::wide_lanes_enabled()) p = detail::fade_octets(p, end, mode, evy);
#endif
    for (; end - p >= 4; p += 4) {
        Bytes bytes;
        std::memcpy(&bytes, p, sizeof bytes);
        bytes = detail::capped_bytes(fade(detail::low_channels(bytes)), fade(detail::high_channels(bytes))) | alpha;
        std::memcpy(p, &bytes, sizeof bytes);
    }
    for (; p < end; ++p) {
        u32 c[3];
        for (int k = 0; k < 3; ++k) {
            const u32 v = detail::channel(*p, 16 - 8 * k);
            c[k] = mode == 2 ? v + (((255 - v) * evy) >> 4) : v - ((v * evy) >> 4);
        }
        *p = detail::pack_rgb(c[0], c[1], c[2]);
    }
}

}  // namespace qelscene
