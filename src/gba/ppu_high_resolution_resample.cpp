// The drawing core of the high-resolution frame: incremental decodes of the affine
// backgrounds, re-sampling of BG2 and BG3 at every output pixel, composition with the native
// candidates and the colour effects, the native line derived from a recorded job, and the
// replay of a recorded frame on the CPU.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "gba/ppu_high_resolution.h"

namespace gba {

namespace {

// Red, green and blue of a BGR555 colour 21 bits apart, so that four weighted colours sum in
// one 64-bit word without the channels overlapping.
u64 spread(u16 colour) {
    // The four weights add up to 65536, so a channel sums to at most 31 * 65536 = 2031616, which
    // with the rounding half stays below 2^21 and cannot carry into the next channel.
    return (u64{colour} & 31) | ((u64{colour} >> 5 & 31) << 21) | ((u64{colour} >> 10 & 31) << 42);
}

// One half at each channel's position (bits 15, 36 and 57) rounds the 16-bit weights.
constexpr u64 kSpreadRounding = 0x0200'0010'0000'8000ull;

// Repeats the top bits at the bottom so the full range is reached: 31 gives 248 | 7 = 255 and 16
// gives 128 | 4 = 132.
u8 widen(unsigned c5) {
    return static_cast<u8>((c5 << 3) | (c5 >> 2));
}

}  // namespace

// Brings the decoded image up to date with VRAM by comparing tiles and map with the copies kept
// from the last decode, then rewriting just the 8x8 cells that differ.
void GbaHighResolutionFrame::Surface::update(u16 bgcnt, const u8* vram) {
    size = 128u << (bgcnt >> 14);
    const u32 n = size / 8;
    const u32 cells = n * n;
    const u8* tiles = vram + ((bgcnt >> 2) & 3) * 0x4000;
    const u8* map = vram + ((bgcnt >> 8) & 0x1F) * 0x800;
    // Keeps the size, map base and tile base bits. Priority and the wrap bit (0x2000) are left out
    // because they do not alter the decoded pixels, so changing them causes no new decode.
    const s32 key = bgcnt & 0xDF0C;
    const bool same_key = decoded_key == key;
    // The key is tested first: map_copy has the length of the last decoded size, and comparing a
    // larger map against it would read past its end.
    if (same_key && std::memcmp(tiles, tiles_copy.data(), tiles_copy.size()) == 0 &&
        std::memcmp(map, map_copy.data(), cells) == 0)
        return;
    // The next publish() must copy the new pixels. Holders of the earlier image keep it unchanged,
    // since it is a separate copy.
    published.reset();
    std::array<u8, 256> changed;
    // With a different key the old copies describe other memory, so every tile counts as changed
    // and all cells are rewritten.
    for (u32 t = 0; t < 256; ++t)
        changed[t] = !same_key || std::memcmp(tiles + t * 64, tiles_copy.data() + t * 64, 64) != 0;
    map_copy.resize(cells);
    pixels.resize(std::size_t{size} * size);
    for (u32 i = 0; i < cells; ++i) {
        const u8 t = map[i];
        if (same_key && t == map_copy[i] && changed[t] == 0) continue;
        // Cell i sits at tile row i / n and tile column i % n. For size 128 (n = 16), cell 17
        // starts at 1 * 8 * 128 + 1 * 8 = 1032.
        u8* cell = pixels.data() + std::size_t{i / n} * 8 * size + (i % n) * 8;
        for (u32 row = 0; row < 8; ++row) std::memcpy(cell + std::size_t{row} * size, tiles + t * 64 + row * 8, 8);
    }
    // The copies are refreshed after the loop, which still needs the old map entries to find the
    // cells that changed.
    std::memcpy(tiles_copy.data(), tiles, tiles_copy.size());
    std::memcpy(map_copy.data(), map, cells);
    decoded_key = key;
}

// Copies the pixels on the first call after a change and hands out the same image until update()
// drops it, so rows with unchanged graphics share one snapshot.
std::shared_ptr<const GbaHighResolutionFrame::IndexedSurface> GbaHighResolutionFrame::Surface::publish() {
    if (!published) {
        auto image = std::make_shared<IndexedSurface>();
        image->size = static_cast<s32>(size);
        image->pixels = pixels;
        published = std::move(image);
    }
    return published;
}

void GbaHighResolutionFrame::load_palette(const u16* colours) {
    for (unsigned i = 0; i < 256; ++i) {
        palette[i] = colours[i];
        palette_spread[i] = spread(colours[i]);
    }
}

void GbaHighResolutionFrame::prepare_surfaces_palette() {
    for (const AffineLine& layer : current_layer) {
        if (layer.active != 0) surfaces[layer.surface].update(layer.bgcnt, line_vram);
    }
    u16 colours[256];
    std::memcpy(colours, line_palette, sizeof colours);
    load_palette(colours);
}

// One layer's image as the sampler reads it, looked up once per sub-row.
struct GbaHighResolutionFrame::LayerImage {
    // Borrowed from the surface or the override, so it must not be used after that image's pixels
    // are resized or freed.
    const u8* pixels;
    s64 side;
    bool wrap;
};

// A replayed row supplies its recorded image through surface_override; with no override the live
// surface is read. The wrap flag comes from the current line's control value in both cases.
GbaHighResolutionFrame::LayerImage GbaHighResolutionFrame::layer_image(unsigned layer) const {
    const IndexedSurface* image = surface_override[layer];
    return {image != nullptr ? image->pixels.data() : surfaces[layer].pixels.data(),
            image != nullptr ? image->size : static_cast<s64>(surfaces[layer].size),
            (current_layer[layer].bgcnt & 0x2000) != 0};
}

// Returns the colour at a position in 1/256 texels, or -1 where the layer shows nothing: outside
// an image that does not wrap, or on palette index 0.
inline int GbaHighResolutionFrame::sample_image(const LayerImage& image, s64 u, s64 v, bool filter) const {
    const s64 side = image.side;
    // The shift rounds down, so u = -1 becomes texel -1 and not 0. It is then rejected, or wrapped
    // by the mask to side - 1, which works because side is a power of two.
    s64 tx = u >> 8;
    s64 ty = v >> 8;
    if (image.wrap) {
        tx &= side - 1;
        ty &= side - 1;
    } else if (tx < 0 || ty < 0 || tx >= side || ty >= side) {
        return -1;
    }
    const u8 i00 = image.pixels[ty * side + tx];
    if (i00 == 0) return -1;
    const int plain = palette[i00];
    if (!filter) return plain;
    s64 tx1 = tx + 1;
    s64 ty1 = ty + 1;
    if (image.wrap) {
        tx1 &= side - 1;
        ty1 &= side - 1;
    } else if (tx1 == side || ty1 == side) {
        return plain;
    }
    const u8 i10 = image.pixels[ty * side + tx1];
    const u8 i01 = image.pixels[ty1 * side + tx];
    const u8 i11 = image.pixels[ty1 * side + tx1];
    // Index 0 is transparent and its palette colour must not bleed into the layer's edge, so one
    // transparent neighbour turns filtering off for this position.
    if (i10 == 0 || i01 == 0 || i11 == 0) return plain;
    const u64 fx = static_cast<u64>(u & 255);
    const u64 fy = static_cast<u64>(v & 255);
    // Bilinear weights from the 8-bit fractions. With fx = 64 and fy = 0 they are 49152 and 16384;
    // reds 0 and 31 give 507904 + 32768, and the shift by 16 yields 8.
    const u64 sum = palette_spread[i00] * ((256 - fx) * (256 - fy)) + palette_spread[i10] * (fx * (256 - fy)) +
                    palette_spread[i01] * ((256 - fx) * fy) + palette_spread[i11] * (fx * fy) + kSpreadRounding;
    return static_cast<int>(((sum >> 16) & 31) | (((sum >> 37) & 31) << 5) | (((sum >> 58) & 31) << 10));
}

int GbaHighResolutionFrame::sample(unsigned layer, s64 u, s64 v, bool filter) const {
    return sample_image(layer_image(layer), u, v, filter);
}

GbaHighResolutionFrame::Pixel GbaHighResolutionFrame::layer_candidate(int colour, unsigned bg, u16 bgcnt,
                                                                     u8 control) const {
    Pixel candidate;
    candidate.color = static_cast<u16>(colour);
    // Lower keys are nearer. Priority dominates and the background number breaks ties: at priority
    // 1, BG2 gets 386 and BG3 387.
    candidate.key = static_cast<s32>((bgcnt & 3) * 256 + 128 + bg);
    candidate.layer = static_cast<u8>(bg);
    // A first target needs both its BLDCNT bit and the window's effects bit; the second-target
    // flag below does not depend on the window.
    candidate.t1 = static_cast<u8>(((control >> 5) & 1) & ((bldcnt >> bg) & 1));
    candidate.t2 = static_cast<u8>((bldcnt >> (8 + bg)) & 1);
    candidate.valid = 1;
    return candidate;
}

[[gnu::always_inline]] inline void GbaHighResolutionFrame::compose(uint8_t* out, const Pixel& top,
                                                                   const Pixel& second) const {
    const unsigned effect = (bldcnt >> 6) & 3;
    const unsigned eva = std::min(bldalpha & 31u, 16u);
    const unsigned evb = std::min((bldalpha >> 8) & 31u, 16u);
    const unsigned ey = std::min(evy, 16u);
    const auto red = [](u16 c) { return c & 31u; };
    // Green is worked in 6 bits with colour bit 15 as the lowest, so the effects round at that
    // finer step; the output drops the extra bit again.
    const auto green6 = [](u16 c) { return ((c >> 4) & 0x3Eu) | (c >> 15); };
    const auto blue = [](u16 c) { return (c >> 10) & 31u; };
    unsigned r = red(top.color);
    unsigned g = green6(top.color);
    unsigned b = blue(top.color);
    // Layer 4 blends whatever the effect mode, but never with another layer 4. If blending does
    // not apply, a first target can still be brightened or darkened below.
    if (top.t1 != 0 && second.valid != 0 && second.t2 != 0 && !(top.layer == 4 && second.layer == 4) &&
        (effect == 1 || top.layer == 4)) {
        r = std::min(31u, (r * eva + red(second.color) * evb + 8) >> 4);
        g = std::min(63u, (g * eva + green6(second.color) * evb + 8) >> 4);
        b = std::min(31u, (b * eva + blue(second.color) * evb + 8) >> 4);
    } else if (top.t1 != 0 && effect == 2) {
        r += ((31 - r) * ey + 8) >> 4;
        g += ((63 - g) * ey + 8) >> 4;
        b += ((31 - b) * ey + 8) >> 4;
    } else if (top.t1 != 0 && effect == 3) {
        // Because ey is at most 16, the subtraction cannot go below zero: r = 5 with ey = 16
        // removes 87 >> 4 = 5 and leaves 0.
        r -= (r * ey + 7) >> 4;
        g -= (g * ey + 7) >> 4;
        b -= (b * ey + 7) >> 4;
    }
    out[0] = widen(r);
    out[1] = widen(g >> 1);
    out[2] = widen(b);
}

void GbaHighResolutionFrame::write_color(uint8_t* out, const Pixel& top, const Pixel& second) const {
    compose(out, top, second);
}

// Draws output sub-row k of the current line, stepping both affine layers along the columns and
// merging their samples with the native candidates. The line's surfaces, palette and candidates
// must be set beforehand.
void GbaHighResolutionFrame::draw_sub_row(unsigned k) {
    const s64 s = scale;
    u8* row = rgb.data() + (std::size_t{output_row} * scale + k) * width * scale * 3;
    struct Walk {
        bool active;
        unsigned bg;
        s32 key;
        LayerImage image;
        s64 u;  // position of the current column's first sub-column
        s64 v;
        s64 pa;
        s64 pc;
        s64 du[kMaxScale];  // sub-column offsets
        s64 dv[kMaxScale];
    };
    Walk walks[2]{};
    for (unsigned i = 0; i < 2; ++i) {
        const AffineLine& layer = current_layer[i];
        Walk& w = walks[i];
        w.active = layer.active != 0;
        if (!w.active) continue;
        w.bg = 2 + i;
        w.key = static_cast<s32>((layer.bgcnt & 3) * 256 + 128 + w.bg);
        w.image = layer_image(i);
        w.pa = layer.pa + layer.delta_pa * k / s;
        w.pc = layer.pc + layer.delta_pc * k / s;
        // The layer position refers to native column 0, while output column 0 lies line_left
        // columns further left, so the start is moved back by that many steps.
        w.u = layer.x + layer.step_x * k / s - s64{line_left} * w.pa;
        w.v = layer.y + layer.step_y * k / s - s64{line_left} * w.pc;
        for (s64 j = 0; j < s; ++j) {
            // Offsets are taken from the column's start, so division remainders do not build up
            // across the line. With pa = 256 and scale 4 they are 0, 64, 128 and 192.
            w.du[j] = j * w.pa / s;
            w.dv[j] = j * w.pc / s;
        }
    }
    const unsigned effect = (bldcnt >> 6) & 3;
    for (unsigned c = 0; c < width; ++c, row += scale * 3) {
        if (blank_columns[c] != 0) {
            std::memset(row, 0, std::size_t{scale} * 3);
        } else {
            const Pixel& top = top_pixels[c];
            const Pixel& second = second_pixels[c];
            const u8 control = window_control[c];
            // When the top may blend, a layer behind it can become the second candidate and alter
            // the result. Otherwise a layer matters only if its key is nearer than the top's.
            bool affected = top.t1 != 0 && (effect == 1 || top.layer == 4);
            for (const Walk& w : walks)
                affected = affected || (w.active && ((control >> w.bg) & 1) != 0 && w.key < top.key);
            if (!affected) {
                // No re-sampled layer can change what this column shows.
                compose(row, top, second);
                for (unsigned j = 1; j < scale; ++j) std::memcpy(row + j * 3, row, 3);
            } else {
                for (unsigned j = 0; j < scale; ++j) {
                    // Each output pixel starts from fresh copies of the native pair, so a sample
                    // inserted for one sub-column does not leak into the next.
                    Pixel t = top;
                    Pixel n = second;
                    for (unsigned i = 0; i < 2; ++i) {
                        const Walk& w = walks[i];
                        if (!w.active || ((control >> w.bg) & 1) == 0) continue;
                        ++samples;
                        const int colour = sample_image(w.image, w.u + w.du[j], w.v + w.dv[j], affine_filter);
                        if (colour < 0) continue;
                        insert(t, n, layer_candidate(colour, w.bg, current_layer[i].bgcnt, control));
                    }
                    compose(row + j * 3, t, n);
                }
            }
        }
        // The positions advance for blank and unaffected columns too, or later columns would
        // sample the wrong place.
        for (Walk& w : walks) {
            w.u += w.pa;
            w.v += w.pc;
        }
    }
}

void GbaHighResolutionFrame::resolve_prepared() {
    for (unsigned k = 0; k < scale; ++k) draw_sub_row(k);
    wrote_line(output_row);
}

// Builds the 240-pixel native line from the candidates already prepared for the high-resolution
// row. It returns false before writing anything when the line does not qualify.
bool GbaHighResolutionFrame::try_render_native_line(uint8_t* out, unsigned short dispcnt) {
    if (!deferred || out == nullptr || width != 240 || height != 160 || line_left != 0) return false;
    const unsigned mode = dispcnt & 7;
    if (mode != 1 && mode != 2) return false;
    // BG2 is affine in modes 1 and 2, BG3 in mode 2 alone. Every enabled one must be among
    // hd_layers, otherwise the line is refused.
    u32 needed = (dispcnt & 0x400) != 0 ? 4u : 0u;
    if (mode == 2 && (dispcnt & 0x800) != 0) needed |= 8;
    if (needed == 0 || (hd_layers & needed) != needed) return false;
    if (!pending_draw_frame || output_row >= pending_draw_frame->rows.size() ||
        pending_draw_frame->rows[output_row].kind != 1)
        return false;
    for (unsigned c = 0; c < width; ++c) {
        u8* pixel = out + std::size_t{c} * 3;
        if (blank_columns[c] != 0) {
            std::memset(pixel, 0, 3);
            continue;
        }
        Pixel t = top_pixels[c];
        Pixel n = second_pixels[c];
        const u8 control = window_control[c];
        for (unsigned i = 0; i < 2; ++i) {
            const AffineLine& layer = current_layer[i];
            const unsigned bg = 2 + i;
            if (layer.active == 0 || ((control >> bg) & 1) == 0) continue;
            // One unfiltered sample at the column's own position, without the sub-row or
            // sub-column offsets.
            const int colour = sample(i, layer.x + s64{c} * layer.pa, layer.y + s64{c} * layer.pc, false);
            if (colour < 0) continue;
            insert(t, n, layer_candidate(colour, bg, layer.bgcnt, control));
        }
        write_color(pixel, t, n);
    }
    ++canonical_shared_lines;
    return true;
}

// Replays the recorded rows through a fresh object and returns its RGB buffer. A wrong size, row
// kind or surface throws std::invalid_argument, since the drawing code indexes these arrays
// without checks of its own.
std::vector<u8> GbaHighResolutionFrame::render_jobs(const DrawFrame& frame) {
    if (frame.width < kMinWidth || frame.width > kMaxWidth || frame.height < kMinHeight ||
        frame.height > kMaxHeight || frame.scale < kMinScale || frame.scale > kMaxScale ||
        frame.rows.size() != frame.height)
        throw std::invalid_argument("invalid HD draw frame");
    GbaHighResolutionFrame out(frame.scale);
    out.width = frame.width;
    out.height = frame.height;
    out.rgb.assign(rgb_size(frame.scale, frame.width, frame.height), 0);
    out.row_written.assign(frame.height, 0);
    for (unsigned r = 0; r < frame.height; ++r) {
        const DrawRow& row = frame.rows[r];
        if (row.kind == 2) {
            if (row.native_rgb.size() != std::size_t{frame.width} * 3)
                throw std::invalid_argument("invalid HD upscale row");
            out.upscale_line(r, row.native_rgb.data());
            continue;
        }
        if (row.kind != 1 || row.top_pixels.size() != frame.width || row.second_pixels.size() != frame.width ||
            row.window_control.size() != frame.width || row.blank_columns.size() != frame.width)
            throw std::invalid_argument("incomplete HD draw row");
        for (unsigned i = 0; i < 2; ++i) {
            const AffineLine& layer = row.layers[i];
            if (layer.active == 0) {
                out.surface_override[i] = nullptr;
                continue;
            }
            const IndexedSurface* image = row.surfaces[i].get();
            // The image must match the side given by the control value: 128, 256, 512 or 1024. The
            // sampler's wrap mask and indexing rely on it.
            const s32 side = 128 << (layer.bgcnt >> 14);
            if (layer.surface != static_cast<s32>(i) || image == nullptr || image->size != side ||
                image->pixels.size() != static_cast<std::size_t>(side) * static_cast<std::size_t>(side))
                throw std::invalid_argument("invalid HD indexed surface");
            // A plain pointer into the recorded row, which stays valid because the frame outlives
            // this call's local object.
            out.surface_override[i] = image;
        }
        out.load_palette(row.palette.data());
        out.bldcnt = row.bldcnt;
        out.bldalpha = row.bldalpha;
        out.evy = row.evy;
        out.affine_filter = row.affine_filter;
        out.line_left = row.left;
        out.current_layer[0] = row.layers[0];
        out.current_layer[1] = row.layers[1];
        out.top_pixels = row.top_pixels;
        out.second_pixels = row.second_pixels;
        out.window_control = row.window_control;
        out.blank_columns = row.blank_columns;
        out.output_row = r;
        out.resolve_prepared();
    }
    // The buffer is a member of a local object, so without the move it would be copied.
    return std::move(out.rgb);
}

}  // namespace gba
