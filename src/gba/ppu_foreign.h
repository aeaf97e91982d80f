// Foreign presentation records: a full-screen foreign background, an OBJ focus transform and a
// small alpha-blended screen overlay that another part of the program can lay over what the
// line renderers compose, without touching the console state. A picture unit holds the ones
// installed on it in its WideView's `foreign` hooks (wide_view.h); the hooks never own what
// they point to.
#pragma once

#include <utility>

#include "common/types.h"

namespace gba {

// Moves, zooms or hides sprites around a source region, and can keep a rectangle of the
// real backgrounds in front of a foreign background. Checked field by field before use.
struct GbaForeignObjFocusTransform {
    u32 tag;  // must be kTag
    s16 source_x;  // centre of the source region (screen pixels)
    s16 source_y;
    s16 target_x;  // where the source centre is shown
    s16 target_y;
    u16 half_width;   // at most 240
    u16 half_height;  // at most 160
    u32 flags;        // kFocus* bits
    u16 tile_first;   // first focus tile range, used with kFocusTileRanges
    u16 tile_count;
    u16 tile2_first;  // optional second range; count 0 = none
    u16 tile2_count;
    u16 scale;  // 0, or 128..256 (256 = 1.0) with kFocusTileRanges
    u16 reserved0;
    u64 sprite_mask_low;   // OAM entries 0-63 kept visible under kFocusHideUnmasked
    u64 sprite_mask_high;  // entries 64-127
    u8 inset_layers;       // BG0-BG3 bits
    u8 inset_enabled;      // 0 or 1
    u16 reserved1;
    u16 inset_map_col;  // tile rectangle in the 64 x 64 map space
    u16 inset_map_row;
    u16 inset_map_cols;
    u16 inset_map_rows;
    u16 inset_screen_x;  // screen rectangle
    u16 inset_screen_y;
    u16 inset_screen_width;
    u16 inset_screen_height;

    static constexpr u32 kTag = 9;
};

inline constexpr u32 kFocusCornerOnly = 0x02;      // move only when the top-left corner is inside
inline constexpr u32 kFocusTileRanges = 0x04;      // focus sprites by tile range; allows scale
inline constexpr u32 kFocusHideLarge = 0x08;       // hide large non-focus sprites near the region
inline constexpr u32 kFocusHideNear = 0x10;        // hide every non-focus sprite near the region
inline constexpr u32 kFocusHideUnmasked = 0x20;    // hide non-focus sprites outside the mask

struct GbaForeignScreenOverlay {
    u32 tag;              // must be kTag
    const u16* colours;   // BGR555, row stride `stride`
    const u8* alpha;      // 1..16 per pixel; 0 or above 16 is transparent
    s16 x;                // screen column of the left edge
    s16 y;                // screen line of the top edge
    u16 width;            // 1..64
    u16 height;           // 1..64
    u16 stride;           // width..64
    u16 reserved0;
    u32 reserved1;

    static constexpr u32 kTag = 1;
};

bool valid_foreign_obj_focus(const GbaForeignObjFocusTransform* transform);
bool valid_foreign_screen_overlay(const GbaForeignScreenOverlay* overlay);

// What the focus transform does with one sprite.
enum class FocusStatus : int { Leave = 0, Moved = 1, Hide = 2 };

// Applies `transform` (when valid) to a sprite at (*x, *y) with box width x height; returns
// the status and the scale in 1/256 (256 unless moved with zoom).
std::pair<FocusStatus, unsigned> apply_foreign_obj_focus(const GbaForeignObjFocusTransform* transform, int* x, int* y,
                                                         int width, int height, unsigned tile, bool allow_scale,
                                                         unsigned index);

}  // namespace gba
