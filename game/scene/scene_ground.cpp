// The street layer: the game's affine ground map redrawn at the picture's resolution. The
// ground is 8 x 8-pixel tiles in blocks of 5 x 5 tiles; a block map names the block at each
// block position, a block table the 25 tiles of each block.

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

void draw_ground_row(const Memory& memory, const View& view, const GroundMap& map, const u32* palette, float step,
                     s32 ty, u32* out) {
    const float origin_x = kGroundPerWorld * view.cam_x;
    const float centre_x = static_cast<float>(view.width) * 0.5f - 0.5f;
    const bool row_inside = ty >= 0 && ty < map.height;
    u32 cached_c = 0xFFFF'FFFFu;
    const u8* row_bytes = nullptr;
    s32 tx = ground_column(origin_x, centre_x, step, 0);
    for (s32 j = 0; j < view.width;) {
        s32 next_tx = tx;
        const s32 end = run_end(origin_x, centre_x, step, j, tx, view.width, &next_tx);
        u32 colour = palette[0];
        if (row_inside && tx >= 0 && tx < map.width) {
            const u32 c = static_cast<u32>(tx) >> 3;
            if (c != cached_c) {
                cached_c = c;
                row_bytes = tile_row(memory, map, c, static_cast<u32>(ty) >> 3, static_cast<u32>(ty));
            }
            if (row_bytes != nullptr) colour = palette[row_bytes[tx & 7]];
        }
        detail::fill_pixels(out, j, end, colour);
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
