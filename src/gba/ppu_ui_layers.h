// The UI-layer renderer: re-renders chosen rectangles of a whole 240 x 160 frame from a
// snapshot of picture state into caller buffers, as two pictures at once (A: the console
// picture; B: the same without chosen layers and sprites) and a mask of BG0's opaque pixels.
// Runs on the caller's thread; touches nothing but the output buffers.
#pragma once

#include <array>
#include <cstddef>

#include "common/types.h"
#include "gba/ppu_render.h"

namespace gba {

struct GbaUiLayerRegion {
    s32 x;
    s32 y;
    s32 width;   // 0..240
    s32 height;  // 0..160
};

struct GbaUiLayerJob {
    const u8* io;  // the I/O register block; DISPCNT is its first halfword
    std::size_t io_size;  // at least 96
    const u8* vram;
    std::size_t vram_size;  // exactly 0x18000
    const u8* oam;
    std::size_t oam_size;  // exactly 1024
    const u8* palette;
    std::size_t palette_size;  // exactly 1024
    const GbaUiLayerRegion* regions;
    std::size_t region_count;  // at most 32
    u8 excluded_layers;        // bits 0-3 BG0-BG3, bit 4 sprites: left out of picture B
    u8 select_sprites;         // `selected` names the chosen sprites
    u8 selected[128];
};

struct GbaUiLayerOutput {
    u8* rgb_a;  // 240 x 160 RGB888
    std::size_t rgb_a_size;
    u8* rgb_b;
    std::size_t rgb_b_size;
    u8* mask;  // 240 x 160, 1 where BG0 is opaque
    std::size_t mask_size;
};

// False, with nothing written, when the job or the output breaks a rule (sizes, mode 0 without
// forced blank, a 4bpp 256 x 256 BG0, no foreign presentation hook installed in `view`, the
// record of the unit the job's state was drawn for, no chosen OBJ-window sprite, regions
// inside the screen sizes). Columns outside the regions are never written.
bool render_ui_layers(const GbaUiLayerJob& job, const GbaUiLayerOutput& output, const WideView& view);

// One covered line of the UI-layer renderer: picture A into `out` (= output.rgb_a), picture B
// and the mask into the other outputs, for the columns set in `coverage`.
template <bool Reserved, bool UiJob, bool UiCoverage>
void render_scanline_impl(u8* out, unsigned line, u16 dispcnt, const PictureMemory& memory, const GbaUiLayerJob& job,
                          const GbaUiLayerOutput& output, const std::array<bool, kScreenWidth>& coverage);

extern template void render_scanline_impl<false, true, true>(u8* out, unsigned line, u16 dispcnt,
                                                             const PictureMemory& memory, const GbaUiLayerJob& job,
                                                             const GbaUiLayerOutput& output,
                                                             const std::array<bool, kScreenWidth>& coverage);

}  // namespace gba
