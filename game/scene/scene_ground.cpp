// The street layer: the game's affine ground map redrawn at the picture's resolution. The
// ground is 8 x 8-pixel tiles in blocks of 5 x 5 tiles; a block map names the block at each
// block position, a block table the 25 tiles of each block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "scene/scene_raster.h"
#include "scene/scene_raster_internal.h"

namespace qelscene {

namespace {

// Ground pixels per world unit.
constexpr float kGroundPerWorld = 0.625f;
constexpr s32 kIntMin = -2147483647 - 1;
constexpr s32 kIntMax = 2147483647;

struct GroundMap {
    s32 width;
    s32 height;
    u32 block_map;
    u32 block_table;
    u32 tiles;
    u32 shift;
};

// The 8 bytes of tile row ty & 7 under tile column c, row r, or null for colour 0.
const u8* tile_row(const Memory& memory, const GroundMap& map, u32 c, u32 r, u32 ty) {
    const u32 block_index = ((r / 5) << map.shift) + c / 5;
    const u32 block = guest_u16(memory, map.block_map + 2 * block_index);
    const u32 entry = map.block_table + 50 * block + 2 * (c % 5 + 5 * (r % 5));
    const u32 tile = guest_u16(memory, entry);
    return resolve_guest(memory, map.tiles + 64 * tile + 8 * (ty & 7), 8);
}

// The ground column under output column j. The value never moves against the sign of
// `step` as j grows (each rounding step is monotonic), so equal columns form runs.
inline s32 ground_column(float origin_x, float centre_x, float step, s32 j) {
    return detail::floor_to_int(origin_x + (static_cast<float>(j) - centre_x) * step, kIntMin, kIntMax);
}

// The first column after j0 (at most `width`) whose ground column differs from tx, the
// ground column of j0; *next_tx is that column's ground column. The estimate from solving
// the line is checked on both sides of the boundary; when either check fails the columns
// are walked one by one.
s32 run_end(float origin_x, float centre_x, float step, s32 j0, s32 tx, s32 width, s32* next_tx) {
    if (step > 0.0f && step < 1.0f) {
        const float edge = (static_cast<float>(tx) + 1.0f - origin_x) / step + centre_x;
        const s32 guess = detail::clamp_to_int(std::ceil(edge), j0 + 1, width);
        if (ground_column(origin_x, centre_x, step, guess - 1) == tx) {
            if (guess == width) return guess;
            *next_tx = ground_column(origin_x, centre_x, step, guess);
            if (*next_tx != tx) return guess;
        }
    }
    for (s32 j = j0 + 1; j < width; ++j) {
        *next_tx = ground_column(origin_x, centre_x, step, j);
        if (*next_tx != tx) return j;
    }
    return width;
}

// The colour of ground column tx on ground row ty, the tile row last read kept in *cached_c
// and *row_bytes.
inline u32 ground_colour(const Memory& memory, const GroundMap& map, const u32* palette, bool row_inside, s32 tx,
                         s32 ty, u32* cached_c, const u8** row_bytes) {
    if (!row_inside || tx < 0 || tx >= map.width) return palette[0];
    const u32 c = static_cast<u32>(tx) >> 3;
    if (c != *cached_c) {
        *cached_c = c;
        *row_bytes = tile_row(memory, map, c, static_cast<u32>(ty) >> 3, static_cast<u32>(ty));
    }
    return *row_bytes != nullptr ? palette[(*row_bytes)[tx & 7]] : palette[0];
}

// Runs of ground columns tx, tx + 1, ... from column j0 on, at most kRunBatch of them, when
// a step below 1 moves each run's ground column on by one: each run's end solved from the
// line and checked on both sides, independently of the other runs (so that the divisions
// overlap instead of waiting for each other). The runs' ends into ends[]; their number, 0
// when a check fails (the caller then walks the runs one by one).
constexpr int kRunBatch = 64;

int batch_run_ends(float origin_x, float centre_x, float step, s32 j0, s32 tx, s32 width, s32* ends) {
    const s32 last = ground_column(origin_x, centre_x, step, width - 1);
    const int count = static_cast<int>(std::min<s64>(kRunBatch, s64{last} - tx + 1));
    bool settled = count > 0;
    for (int i = 0; i < count; ++i) {
        const s32 t = tx + i;
        const float edge = (static_cast<float>(t) + 1.0f - origin_x) / step + centre_x;
        const s32 end = detail::clamp_to_int(std::ceil(edge), j0 + 1, width);
        ends[i] = end;
        // The run's last column shows t and, before the picture's edge, the next one t + 1.
        settled = settled && ground_column(origin_x, centre_x, step, end - 1) == t &&
                  (end == width || s64{ground_column(origin_x, centre_x, step, end)} == s64{t} + 1);
    }
    return settled ? count : 0;
}

void draw_ground_row(const Memory& memory, const View& view, const GroundMap& map, const u32* palette, float step,
                     s32 ty, u32* out) {
    const float origin_x = kGroundPerWorld * view.cam_x;
    const float centre_x = static_cast<float>(view.width) * 0.5f - 0.5f;
    const bool row_inside = ty >= 0 && ty < map.height;
    u32 cached_c = 0xFFFF'FFFFu;
    const u8* row_bytes = nullptr;
    s32 tx = ground_column(origin_x, centre_x, step, 0);
    s32 j = 0;
    // Runs in batches while the checks hold: the same runs as walked below, since each
    // checked end is where the column changes (ground columns never move back).
    if (step > 0.0f && step < 1.0f) {
        s32 ends[kRunBatch];
        while (j < view.width) {
            const int runs = batch_run_ends(origin_x, centre_x, step, j, tx, view.width, ends);
            if (runs == 0) break;
            for (int i = 0; i < runs; ++i) {
                const u32 colour = ground_colour(memory, map, palette, row_inside, tx, ty, &cached_c, &row_bytes);
                detail::fill_pixels(out, j, ends[i], colour);
                j = ends[i];
                if (j < view.width) ++tx;  // checked: the next column shows tx + 1
            }
        }
    }
    while (j < view.width) {
        s32 next_tx = tx;
        const s32 end = run_end(origin_x, centre_x, step, j, tx, view.width, &next_tx);
        detail::fill_pixels(out, j, end, ground_colour(memory, map, palette, row_inside, tx, ty, &cached_c, &row_bytes));
        j = end;
        tx = next_tx;
    }
}

}  // namespace

void draw_ground(const Memory& memory, const View& view, u32* frame) {
    u32 palette[256];
    detail::convert_palette(memory.video, 256, palette);
    GroundMap map;
    map.width = guest_s32(memory, kGroundWidth);
    map.height = guest_s32(memory, kGroundHeight);
    map.block_map = guest_u32(memory, kBlockMapAddress);
    map.block_table = guest_u32(memory, kBlockTableAddress);
    map.tiles = guest_u32(memory, kTileGraphicsAddress);
    map.shift = guest_u8(memory, kBlockMapShift) & 31;

    const float s = static_cast<float>(view.height) / 160.0f;
    const float step = kGroundPerWorld * view.focal / (118.0f * s);
    const float origin_y = kGroundPerWorld * view.cam_y;
    const float centre_y = 120.0f * s - 0.5f;
    const std::size_t width = static_cast<std::size_t>(view.width);
    s32 previous_ty = 0;
    for (s32 i = view.row_begin; i < view.row_end; ++i) {
        u32* out = frame + static_cast<std::size_t>(i) * width;
        const float gy = origin_y + (static_cast<float>(i) - centre_y) * step;
        const s32 ty = detail::floor_to_int(gy, kIntMin, kIntMax);
        // Several output rows share one ground line when zoomed in.
        if (i != view.row_begin && ty == previous_ty) {
            std::memcpy(out, out - width, width * sizeof(u32));
            continue;
        }
        previous_ty = ty;
        draw_ground_row(memory, view, map, palette, step, ty, out);
    }
}

}  // namespace qelscene
