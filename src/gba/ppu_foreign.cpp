// Checks of the foreign presentation records, and the sprite focus transform.
#include "gba/ppu_foreign.h"

namespace gba {

namespace {

// Checks the foreign records it is handed and moves, zooms or hides one sprite at a time according
// to a focus record. Nothing is kept between calls, and the transform validates its record itself
// each time, so a null or malformed one simply leaves the sprite alone. A sprite whose tile is in
// a focus range, or any sprite when ranges are off, can be moved; the rest can only be left or
// hidden. The coordinates are written only when the status is Moved.
bool valid_tile_range(unsigned first, unsigned count) {
    return first <= 1023 && first + count <= 1024;
}

// A single nonzero field counts as an inset, so a half-filled one is checked in full and rejected
// instead of being ignored.
bool inset_fields_set(const GbaForeignObjFocusTransform& t) {
    return (t.inset_layers | t.inset_enabled | t.reserved1 | t.inset_map_col | t.inset_map_row |
            t.inset_map_cols | t.inset_map_rows | t.inset_screen_x | t.inset_screen_y | t.inset_screen_width |
            t.inset_screen_height) != 0;
}

bool valid_inset(const GbaForeignObjFocusTransform& t) {
    if (t.inset_layers == 0 || t.inset_layers > 15 || t.inset_enabled != 1 || t.reserved1 != 0) return false;
    if (t.inset_map_col >= 64 || t.inset_map_row >= 64) return false;
    // The u16 operands are promoted to int, so the sum cannot wrap: column 60 with 4 columns gives
    // 64 and passes, with 5 it fails.
    if (t.inset_map_cols < 1 || t.inset_map_col + t.inset_map_cols > 64) return false;
    if (t.inset_map_rows < 1 || t.inset_map_row + t.inset_map_rows > 64) return false;
    if (t.inset_screen_x >= 240 || t.inset_screen_y >= 160) return false;
    if (t.inset_screen_width < 1 || t.inset_screen_x + t.inset_screen_width > 240) return false;
    return t.inset_screen_height >= 1 && t.inset_screen_y + t.inset_screen_height <= 160;
}

// d / 256 rounded half away from zero.
int round_div256(int d) {
    // Negating first keeps both halves symmetric: 128 gives 1 and -128 gives -1, while 127 and
    // -127 give 0.
    return d >= 0 ? (d + 128) >> 8 : -((128 - d) >> 8);
}

}  // namespace

bool valid_foreign_obj_focus(const GbaForeignObjFocusTransform* transform) {
    if (transform == nullptr) return false;
    const GbaForeignObjFocusTransform& t = *transform;
    if (t.tag != GbaForeignObjFocusTransform::kTag || t.half_width > 240 || t.half_height > 160) return false;
    if (t.flags > 63) return false;
    const bool ranges = (t.flags & kFocusTileRanges) != 0;
    if ((t.flags & kFocusHideUnmasked) != 0 && !ranges) return false;
    if (t.scale != 0 && (t.scale < 128 || t.scale > 256 || !ranges)) return false;
    if (t.reserved0 != 0) return false;
    if (ranges) {
        if (t.tile_count < 1 || !valid_tile_range(t.tile_first, t.tile_count)) return false;
        if (t.tile2_count != 0 && !valid_tile_range(t.tile2_first, t.tile2_count)) return false;
    }
    return !inset_fields_set(t) || valid_inset(t);
}

bool valid_foreign_screen_overlay(const GbaForeignScreenOverlay* overlay) {
    if (overlay == nullptr) return false;
    const GbaForeignScreenOverlay& o = *overlay;
    return o.tag == GbaForeignScreenOverlay::kTag && o.colours != nullptr && o.alpha != nullptr && o.width >= 1 &&
           o.width <= 64 && o.height >= 1 && o.height <= 64 && o.stride >= o.width && o.stride <= 64 &&
           o.reserved0 == 0 && o.reserved1 == 0;
}

std::pair<FocusStatus, unsigned> apply_foreign_obj_focus(const GbaForeignObjFocusTransform* transform, int* x, int* y,
                                                         int width, int height, unsigned tile, bool allow_scale,
                                                         unsigned index) {
    constexpr std::pair<FocusStatus, unsigned> kLeave{FocusStatus::Leave, 256};
    if (x == nullptr || y == nullptr || width <= 0 || height <= 0 || !valid_foreign_obj_focus(transform))
        return kLeave;
    const GbaForeignObjFocusTransform& t = *transform;
    // Both edges are included: source_x 100 with half_width 8 accepts columns 92 to 108, and a
    // half size of 0 still accepts the centre itself.
    const auto inside = [&t](int px, int py) {
        return t.source_x - t.half_width <= px && px <= t.source_x + t.half_width &&
               t.source_y - t.half_height <= py && py <= t.source_y + t.half_height;
    };
    const bool corner_in = inside(*x, *y);
    const bool centre_in = inside(*x + width / 2, *y + height / 2);
    const bool ranges = (t.flags & kFocusTileRanges) != 0;
    // A count of 0 makes the range empty, so an unused second range matches no tile.
    const bool in_second = tile >= t.tile2_first && tile < unsigned{t.tile2_first} + t.tile2_count;
    const bool in_first = tile >= t.tile_first && tile < unsigned{t.tile_first} + t.tile_count;
    if (in_second || !ranges || in_first) {
        if (!corner_in && ((t.flags & kFocusCornerOnly) != 0 || !centre_in)) return kLeave;
        const unsigned s = allow_scale && ranges ? (t.scale == 0 ? 256u : t.scale) : 256u;
        // The factor must be signed, or a negative distance would turn into a huge unsigned one.
        // With source_x 100, target_x 120 and scale 128, x = 90 gives -1280, rounded to -5, so the
        // sprite lands at 115.
        const int si = static_cast<int>(s);
        *x = t.target_x + round_div256((*x - t.source_x) * si);
        *y = t.target_y + round_div256((*y - t.source_y) * si);
        return {FocusStatus::Moved, s};
    }
    // This is decided before the region test, so the mask applies to non-focus sprites anywhere on
    // the screen. Index 70 reads bit 6 of the high mask.
    if ((t.flags & kFocusHideUnmasked) != 0) {
        const u64 mask = index < 64 ? t.sprite_mask_low : t.sprite_mask_high;
        const bool kept = ((mask >> (index & 63)) & 1) != 0;
        return kept ? kLeave : std::pair{FocusStatus::Hide, 256u};
    }
    if (!corner_in && !centre_in) return kLeave;
    const bool large = width > 31 || height > 31;
    if ((t.flags & kFocusHideNear) != 0 || ((t.flags & kFocusHideLarge) != 0 && large))
        return {FocusStatus::Hide, 256u};
    return kLeave;
}

}  // namespace gba
