// One band of a native city-view picture: every drawing pass in its order over the rows of
// that band. A pure function of its inputs, so the bands of one picture may be drawn on
// different threads at once and give the same bytes as one band drawn alone.
#pragma once

#include "common/types.h"
#include "scene/scene_raster.h"
#include "scene/scene_reader.h"

namespace gba {
class GbaBus;
}

namespace qelscene {

// Rows begin..end - 1 of the picture.
struct BandRows {
    s32 begin = 0;
    s32 end = 0;
};

// Everything one picture's bands read; the frame and depth buffers are width x height.
struct BandJob {
    Memory memory;
    View view;  // width, height and camera; the rows are set per band
    Layout layout;
    const gba::GbaBus* bus = nullptr;  // registers, VRAM, palette and the live OAM
    u16 dispcnt = 0;
    u16 bldcnt = 0;
    u16 bldy = 0;
    const u8* sprite_oam = nullptr;  // the OAM image of the shown world step
    float sprite_shift = 0;
    const SpritePos* sprite_positions = nullptr;  // null: positions from sprite_oam
    const Instance* instances = nullptr;
    int instance_count = 0;
    bool show_player = false;
    int bands = 1;
    // The rows of every band as cut_bands gives them, worked out once for the picture; null:
    // each band works out its own.
    const BandRows* cuts = nullptr;
    u32* frame = nullptr;
    // The depth rows as the buildings pass leaves them, for a caller that reads them; null:
    // each band keeps only the rows it is drawing, in a buffer of its thread's own (which
    // spares the memory traffic of a second whole-picture buffer).
    float* depth = nullptr;
};

// Weight of the see-through pass that shows the player where buildings cover it.
inline constexpr u32 kSeeThroughWeight = 9;

// The rows of band `band` of job.bands. The picture is cut where an estimate of the drawing
// cost (the picture's pixels, the projected faces' pixels and rows, the sprites' boxes) reaches
// equal shares, so that bands drawn at once finish at about the same time. Consecutive bands
// meet and together cover the picture; a band may be empty. Empty for an index outside
// 0..bands - 1.
BandRows band_rows(const BandJob& job, int band);

// The rows of bands 0..job.bands - 1 into rows[0..job.bands - 1], each as band_rows gives it,
// from one estimate.
void cut_bands(const BandJob& job, BandRows* rows);

// Draws the rows of band `band` (band_rows); does nothing for a band index at or above
// job.bands.
void draw_band(const BandJob& job, int band);

}  // namespace qelscene
