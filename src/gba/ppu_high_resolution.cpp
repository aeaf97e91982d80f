// GbaHighResolutionFrame: sizing, the per-frame and per-line bookkeeping, the line-path
// decision, the candidates the line renderer submits, upscaled lines, recording in deferred
// mode and the VBlank latch. The drawing itself is in ppu_high_resolution_resample.cpp.
#include "gba/ppu_high_resolution.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace gba {

namespace {

// Holds the state of one enlarged picture from sizing to hand-over. After configure, a frame runs
// from begin_frame through its lines to latch. A line either passes begin_line and then takes
// window, submit and blank calls before resolve, or goes to upscale_line as finished native
// pixels. The rows written are counted, and latch accepts the picture only when the count equals
// the height. Immediate mode copies RGB bytes at that point, while deferred mode hands over
// recorded rows that pixels renders on first request.
constexpr char kRgbLimit[] = "high-resolution RGB surface exceeds host allocation limits";

u16 load16(const u8* p, u32 offset) {
    return static_cast<u16>(p[offset] | (p[offset + 1] << 8));
}

// The cast to s16 carries the sign into 64 bits: 0xFF00 becomes -256, which is -1.0 with 8
// fraction bits.
s64 load_step(const u8* io, u32 offset) {
    return static_cast<s16>(load16(io, offset));
}

s64 load_reference(const u8* io, u32 offset) {
    const u32 v = static_cast<u32>(load16(io, offset)) | (static_cast<u32>(load16(io, offset + 2)) << 16);
    // Shifting left by 4 drops the top four bits and puts bit 27 in the sign position; shifting
    // back extends it, so 0x0FFFFFFF reads as -1.
    return static_cast<s32>(v << 4) >> 4;
}

// Wraps a difference into the signed 28-bit range of the reference registers. Going from
// 0x07FFFFFF to -0x08000000 is a raw change of -0x0FFFFFFF, which comes out as the true step of 1.
s64 reduce28(s64 value) {
    return static_cast<s32>(static_cast<u32>(value) << 4) >> 4;
}

// Its key is the largest s32, so a candidate with any smaller key displaces it.
constexpr GbaHighResolutionFrame::Pixel kEmpty{};

void clear_layers(GbaHighResolutionFrame::AffineLine (&layers)[2]) {
    layers[0] = {};
    layers[1] = {};
}

}  // namespace

std::size_t GbaHighResolutionFrame::rgb_size(u32 frame_scale, u32 frame_width, u32 frame_height) {
    u64 bytes = 0;
    if (__builtin_mul_overflow(u64{frame_scale} * frame_scale, u64{frame_width} * frame_height * 3, &bytes) ||
        bytes > static_cast<u64>(std::numeric_limits<std::int64_t>::max()))
        throw std::length_error(kRgbLimit);
    return static_cast<std::size_t>(bytes);
}

GbaHighResolutionFrame::GbaHighResolutionFrame(unsigned frame_scale) {
    if (frame_scale < kMinScale || frame_scale > kMaxScale)
        throw std::invalid_argument("high-resolution frame scale must be from 2 through 128");
    scale = frame_scale;
}

bool GbaHighResolutionFrame::configure(unsigned new_width, unsigned new_height) {
    // An unchanged size keeps the latched picture and the caches. After a refusal the old size is
    // still in place, so asking again goes through all the checks again.
    if (new_width == width && new_height == height) return true;
    if (new_width < kMinWidth || new_width > kMaxWidth || new_height < kMinHeight || new_height > kMaxHeight)
        throw std::invalid_argument("invalid high-resolution presentation dimensions");
    const std::size_t picture = deferred ? 0 : rgb_size(scale, new_width, new_height);
    const auto refuse = [&](const char* why) {
        if (new_width != refused_width || new_height != refused_height) {
            if (width == 0) {
                std::fprintf(stderr, "[gba:ppu] high-resolution frame %ux%u at scale %u refused (%s)\n", new_width,
                             new_height, scale, why);
            } else {
                std::fprintf(stderr, "[gba:ppu] high-resolution frame %ux%u at scale %u refused (%s); keeping %ux%u\n",
                             new_width, new_height, scale, why, width, height);
            }
        }
        refused_width = new_width;
        refused_height = new_height;
        return false;
    };
    // Tested before anything is allocated. At scale 128, a 240x160 picture in immediate mode needs
    // 3600 MiB and is refused under the default budget of 1024 MiB.
    if (const u64 needed = picture_bytes(scale, new_width, new_height, deferred); needed > memory_budget) {
        char why[96];
        std::snprintf(why, sizeof why, "needs %" PRIu64 " MiB, budget %" PRIu64 " MiB", needed >> 20,
                      memory_budget >> 20);
        return refuse(why);
    }
    // Everything is allocated aside first, so a failure leaves the previous size whole.
    std::vector<u8> new_rgb;
    std::vector<u8> new_latched;
    std::vector<u8> new_scratch;
    try {
        new_rgb.resize(picture);
        new_latched.resize(picture);
        new_scratch.resize(std::size_t{new_width} * new_height * 3);
        // Reserving changes no sizes, and it lets the resizes after the catch block run without
        // allocating, so they cannot fail halfway through the switch to the new size.
        top_pixels.reserve(new_width);
        second_pixels.reserve(new_width);
        window_control.reserve(new_width);
        blank_columns.reserve(new_width);
        row_written.reserve(new_height);
    } catch (const std::bad_alloc&) {
        return refuse("allocation failed");
    }
    width = new_width;
    height = new_height;
    // A success forgets the refused size, so a later refusal of that same size is reported again.
    refused_width = 0;
    refused_height = 0;
    top_pixels.resize(width, kEmpty);
    second_pixels.resize(width, kEmpty);
    window_control.resize(width, 0);
    blank_columns.resize(width, 0);
    row_written.resize(height, 0);
    if (!deferred) {
        // New bytes are zero: the old content stays where it overlaps, as a resize keeps it.
        std::copy_n(rgb.begin(), std::min(rgb.size(), new_rgb.size()), new_rgb.begin());
        std::copy_n(latched_rgb.begin(), std::min(latched_rgb.size(), new_latched.size()), new_latched.begin());
        rgb.swap(new_rgb);
        latched_rgb.swap(new_latched);
    }
    native_scratch.swap(new_scratch);
    // Has to follow the new width and height, because it starts a new frame that is sized from
    // them. Until the next complete latch, pixels returns null.
    invalidate();
    return true;
}

void GbaHighResolutionFrame::begin_frame() {
    // Line-to-line steps must not be measured across a frame boundary.
    clear_layers(previous_layer);
    std::fill(row_written.begin(), row_written.end(), u8{0});
    rows_written = 0;
    if (!deferred) {
        pending_draw_frame.reset();
        return;
    }
    // A new object is made each time because the latched one may still be held by others and must
    // not change.
    auto frame = std::make_shared<DrawFrame>();
    frame->width = width;
    frame->height = height;
    frame->scale = scale;
    frame->rows.resize(height);
    pending_draw_frame = std::move(frame);
}

bool GbaHighResolutionFrame::begin_line(int screen_line, unsigned left, unsigned top, unsigned short dispcnt,
                                        const PictureMemory& memory, bool (*predicate)(int, int), bool filter) {
    const u8* io = memory.io;
    const u8* vram = memory.vram;
    const u8* palette_ram = memory.palette;
    hd_layers = 0;
    clear_layers(current_layer);
    // Bit 7 of DISPCNT is forced blank. Clearing the previous layers here stops a later line from
    // measuring its step against a line before the gap.
    if (predicate == nullptr || screen_line > 159 || (dispcnt & 0x80) != 0) {
        clear_layers(previous_layer);
        return false;
    }
    const unsigned mode = dispcnt & 7;
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned bg = 2 + i;
        // Mode 2 has both affine backgrounds, mode 1 only BG2. Bits 10 and 11 of DISPCNT switch
        // BG2 and BG3 on.
        const bool shown = (dispcnt & (0x400u << i)) != 0 && (mode == 2 || (mode == 1 && bg == 2));
        if (!shown || !predicate(static_cast<int>(bg), screen_line)) {
            previous_layer[i] = {};
            continue;
        }
        const u32 base = 0x20 + 0x10 * i;
        AffineLine layer;
        layer.active = 1;
        layer.bgcnt = load16(io, 0x08 + 2 * bg);
        layer.surface = static_cast<s32>(i);
        layer.line = screen_line;
        layer.pa = load_step(io, base);
        layer.pc = load_step(io, base + 4);
        layer.step_x = load_step(io, base + 2);
        layer.step_y = load_step(io, base + 6);
        layer.x = screen_line * layer.step_x + load_reference(io, base + 8);
        layer.y = screen_line * layer.step_y + load_reference(io, base + 12);
        const AffineLine& previous = previous_layer[i];
        // When the line directly above used the same BGCNT, the distance actually moved replaces
        // PB and PD, which covers registers rewritten between lines. A previous x of 4096 and a
        // current one of 4300 give a step_x of 204. Otherwise the register steps stand and the
        // deltas stay 0.
        if (previous.active != 0 && previous.line == screen_line - 1 && previous.bgcnt == layer.bgcnt) {
            layer.step_x = reduce28(layer.x - previous.x);
            layer.step_y = reduce28(layer.y - previous.y);
            layer.delta_pa = layer.pa - previous.pa;
            layer.delta_pc = layer.pc - previous.pc;
        }
        current_layer[i] = layer;
        previous_layer[i] = layer;
        hd_layers |= 1u << bg;
    }
    if (hd_layers == 0) return false;
    ++affine_lines;
    output_row = top + static_cast<u32>(screen_line);
    line_left = left;
    line_vram = vram;
    line_palette = palette_ram;
    affine_filter = filter;
    bldcnt = load16(io, 0x50);
    bldalpha = load16(io, 0x52);
    const u16 bldy = load16(io, 0x54);
    // Values from 16 to 31 all count as 16, the full strength.
    evy = (bldy & 0x10) != 0 ? 16 : (bldy & 0x1F);
    Pixel backdrop;
    backdrop.color = load16(palette_ram, 0);
    // Just in front of the empty pixel's key, so the backdrop starts on top and gives way to any
    // candidate with a smaller key.
    backdrop.key = 0x7000'0000;
    backdrop.layer = 5;
    backdrop.t1 = static_cast<u8>((bldcnt >> 5) & 1);
    backdrop.t2 = static_cast<u8>((bldcnt >> 13) & 1);
    backdrop.valid = 1;
    std::fill(top_pixels.begin(), top_pixels.end(), backdrop);
    std::fill(second_pixels.begin(), second_pixels.end(), kEmpty);
    // All six control bits are set, so columns that get no window call allow every layer and the
    // colour effects.
    std::fill(window_control.begin(), window_control.end(), u8{0x3F});
    std::fill(blank_columns.begin(), blank_columns.end(), u8{0});
    return true;
}

void GbaHighResolutionFrame::window(unsigned column, unsigned char control) {
    if (column >= width) return;
    window_control[column] = control;
    // Recomputes the backdrop's first-target bit, so this must run before submit on the column;
    // afterwards it would overwrite the flag of whatever candidate is on top.
    top_pixels[column].t1 = static_cast<u8>(((control >> 5) & 1) & ((bldcnt >> 5) & 1));
}

void GbaHighResolutionFrame::submit(unsigned column, unsigned short color, int key, unsigned char layer, bool t1,
                                    bool t2) {
    // Native candidates of a background on the line path are dropped, since that background is
    // re-sampled instead. With hd_layers 4, layer 2 is skipped while objects (layer 4) still pass.
    if (column >= width || (layer < 4 && ((hd_layers >> layer) & 1) != 0)) return;
    Pixel candidate;
    candidate.color = color;
    candidate.key = key;
    candidate.layer = layer;
    candidate.t1 = t1 ? 1 : 0;
    candidate.t2 = t2 ? 1 : 0;
    candidate.valid = 1;
    insert(top_pixels[column], second_pixels[column], candidate);
}

void GbaHighResolutionFrame::blank(unsigned column) {
    if (column < width) blank_columns[column] = 1;
}

// The two checks every recording makes before it touches the pending frame.
GbaHighResolutionFrame::DrawRow& GbaHighResolutionFrame::record_row(unsigned row, u32 kind) {
    if (!pending_draw_frame) throw std::logic_error("begin_frame required before deferred raster");
    DrawRow& out = pending_draw_frame->rows.at(row);
    // Recording a row twice replaces the first job completely. captured_lines counts both
    // recordings, rows_written only one. A row beyond the frame throws from at().
    out = DrawRow{};
    out.kind = kind;
    ++captured_lines;
    wrote_line(row);
    return out;
}

void GbaHighResolutionFrame::resolve() {
    // Needed in both modes: the recording below copies the palette and publishes the surfaces that
    // this call prepares.
    prepare_surfaces_palette();
    if (!deferred) {
        resolve_prepared();
        return;
    }
    DrawRow& out = record_row(output_row, 1);
    out.left = line_left;
    out.bldcnt = bldcnt;
    out.bldalpha = bldalpha;
    out.evy = evy;
    out.affine_filter = affine_filter;
    // The row takes copies from here on, because the next begin_line refills these same buffers.
    out.palette = palette;
    out.top_pixels = top_pixels;
    out.second_pixels = second_pixels;
    out.window_control = window_control;
    out.blank_columns = blank_columns;
    for (unsigned i = 0; i < 2; ++i) {
        out.layers[i] = current_layer[i];
        if (current_layer[i].active != 0) out.surfaces[i] = surfaces[current_layer[i].surface].publish();
    }
}

void GbaHighResolutionFrame::upscale_line(unsigned row, const uint8_t* line_rgb) {
    if (deferred) {
        DrawRow& out = record_row(row, 2);
        out.native_rgb.assign(line_rgb, line_rgb + std::size_t{width} * 3);
        return;
    }
    const std::size_t pitch = std::size_t{width} * scale * 3;
    // Each native row covers scale output rows. At width 240 and scale 4 the pitch is 2880 bytes,
    // so row 2 starts at byte 23040. The row must be below height.
    u8* first = rgb.data() + std::size_t{row} * scale * pitch;
    u8* out = first;
    for (unsigned c = 0; c < width; ++c) {
        const u8* pixel = line_rgb + std::size_t{c} * 3;
        for (unsigned j = 0; j < scale; ++j, out += 3) {
            out[0] = pixel[0];
            out[1] = pixel[1];
            out[2] = pixel[2];
        }
    }
    for (unsigned k = 1; k < scale; ++k) std::memcpy(first + k * pitch, first, pitch);
    wrote_line(row);
}

void GbaHighResolutionFrame::wrote_line(unsigned row) {
    // Counting a row once only is what lets latch compare the count with the height.
    if (row >= height || row_written[row] != 0) return;
    row_written[row] = 1;
    ++rows_written;
}

void GbaHighResolutionFrame::latch() {
    // An incomplete frame also withdraws the picture shown before it, since pixels then returns
    // null.
    if (rows_written != height) {
        frame_valid = false;
        return;
    }
    if (deferred) {
        // Latching again without a new begin_frame finds nothing pending and keeps the frame
        // already latched.
        if (!pending_draw_frame) return;
        latched_draw_frame = std::move(pending_draw_frame);
        pending_draw_frame.reset();
        // An empty buffer is the signal for pixels to render the newly latched frame.
        materialized_rgb.clear();
    } else {
        std::copy(rgb.begin(), rgb.end(), latched_rgb.begin());
    }
    ++complete_frames;
    frame_valid = true;
}

const uint8_t* GbaHighResolutionFrame::pixels() const {
    if (!frame_valid) return nullptr;
    if (!deferred) return latched_rgb.data();
    if (!latched_draw_frame) return nullptr;
    // Rendered once per latched frame and then reused. The returned pointer holds only until the
    // next latch or invalidate.
    if (materialized_rgb.empty()) {
        materialized_rgb = render_jobs(*latched_draw_frame);
        ++cpu_materializations;
    }
    return materialized_rgb.data();
}

void GbaHighResolutionFrame::invalidate() {
    latched_draw_frame.reset();
    frame_valid = false;
    materialized_rgb.clear();
    surfaces[0].forget();
    surfaces[1].forget();
    begin_frame();
}

void GbaHighResolutionFrame::set_deferred_rendering(bool on) {
    if (on == deferred) return;
    if (on) {
        // Swapping with an empty temporary gives the memory back, which clear() would not do.
        std::vector<u8>().swap(rgb);
        std::vector<u8>().swap(latched_rgb);
    } else {
        const std::size_t bytes = rgb_size(scale, width, height);
        rgb.assign(bytes, 0);
        latched_rgb.assign(bytes, 0);
    }
    // Must be set before invalidate, whose begin_frame reads it to decide whether to create a
    // pending draw frame.
    deferred = on;
    invalidate();
}

}  // namespace gba
