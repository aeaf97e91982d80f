// The pass order of one band: ground, background sprites, buildings, the see-through pass,
// the remaining world sprites, the status layer, the status sprites and the fade.

#include "scene/scene_band.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "gba/bus.h"

namespace qelscene {

namespace {

constexpr u16 kDispcntSprites = 0x1000;
constexpr u16 kDispcntBg1 = 0x0200;
// A band is drawn in slices of rows whose frame and depth rows (8 bytes a pixel) stay in the
// shared cache through all the passes, instead of each pass streaming the whole band through
// memory. Each slice sets up every face and sprite again, which costs more than slices small
// enough for a core's own cache save.
constexpr s32 kSliceBytes = 3 * 1024 * 1024;

// The depth rows of a slice when the job keeps none: one buffer a thread, kept between slices
// and pictures.
float* slice_depth(std::size_t floats) {
    thread_local std::vector<float> rows;
    if (rows.size() < floats) rows.resize(floats);
    return rows.data();
}

// Every pass in order over rows row_begin..row_end - 1.
void draw_rows(const BandJob& job, s32 row_begin, s32 row_end) {
    const std::size_t width = static_cast<std::size_t>(job.view.width);
    float* depth = job.depth != nullptr ? job.depth + static_cast<std::size_t>(row_begin) * width
                                        : slice_depth(static_cast<std::size_t>(row_end - row_begin) * width);
    View view = job.view;
    view.row_begin = row_begin;
    view.row_end = row_end;
    Layout layout = job.layout;
    layout.row_begin = row_begin;
    layout.row_end = row_end;
    const bool sprites = (job.dispcnt & kDispcntSprites) != 0;

    draw_ground(job.memory, view, job.frame);
    if (sprites) {
        draw_objects(layout, job.frame, job.bus, job.dispcnt, 3, 3, job.sprite_oam, job.sprite_shift,
                     job.sprite_positions);
    }
    draw_buildings(job.memory, view, job.instances, job.instance_count, job.frame, depth);
    if (sprites && job.show_player) {
        draw_objects(layout, job.frame, job.bus, job.dispcnt, 3, 3, job.sprite_oam, job.sprite_shift,
                     job.sprite_positions, kSeeThroughWeight, depth);
    }
    if (sprites) {
        draw_objects(layout, job.frame, job.bus, job.dispcnt, 1, 2, job.sprite_oam, job.sprite_shift,
                     job.sprite_positions);
    }
    if ((job.dispcnt & kDispcntBg1) != 0) draw_status(layout, job.bus, job.frame);
    if (sprites) draw_objects(layout, job.frame, job.bus, job.dispcnt, 0, 0, job.bus->oam, 0.0f, nullptr);
    apply_fade(layout, job.bldcnt, job.bldy, job.frame);
}

}  // namespace

Layout make_layout(s32 width, s32 height) {
    Layout layout;
    layout.width = width;
    layout.height = height;
    layout.scale = static_cast<float>(height) / 160.0f;
    layout.x_offset = (static_cast<float>(width) - 240.0f * layout.scale) * 0.5f;
    layout.row_begin = 0;
    layout.row_end = height;
    return layout;
}

void draw_band(const BandJob& job, int band) {
    if (band < 0 || band >= job.bands || job.view.width <= 0 || job.view.height <= 0) return;
    const BandRows rows = job.cuts != nullptr ? job.cuts[band] : band_rows(job, band);
    const s32 begin = rows.begin;
    const s32 end = rows.end;
    const s32 slice = static_cast<s32>(std::max<s64>(1, kSliceBytes / (s64{job.view.width} * 8)));
    for (s32 row = begin; row < end;) {
        const s32 next = end - row > slice ? row + slice : end;
        draw_rows(job, row, next);
        row = next;
    }
}

}  // namespace qelscene
