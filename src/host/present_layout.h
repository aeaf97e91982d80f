// Where the console picture goes in the window, and the other sizing decisions of presenting a
// frame that need no SDL: the game rectangle and whole-number factor, the reduced upload size for
// a renderer with a texture limit, the scanline rows and the frame-rate readout.
#pragma once

#include "common/types.h"

namespace vantle {

struct PresentLayout {
    s32 drawable_w = 0, drawable_h = 0;
    s32 x = 0, y = 0, w = 0, h = 0;
    s32 integer_factor = 0;  // the whole-number scale when the rectangle is exactly one, else 0

    bool operator==(const PresentLayout&) const = default;
};

struct LayoutInputs {
    s32 drawable_w = 0, drawable_h = 0;
    s32 surface_w = 240, surface_h = 160;
    bool non_native = false;
    bool resize_driven = false;
    bool integer_scale = false;
    bool anchor_top = false;
    s32 top_inset = 0;
};

PresentLayout compute_present_layout(const LayoutInputs& in);

// Whether the picture is drawn into the game rectangle rather than letterboxed by the renderer's
// logical size.
inline bool draws_into_rectangle(bool non_native, bool resize_driven, bool integer_scale) {
    return non_native || resize_driven || integer_scale;
}

// One step of shrinking an upload that the renderer cannot hold: a side of 3 or less becomes 1.
inline s32 halve_upload_side(s32 side) { return side <= 3 ? 1 : side / 2; }

// Halves both sides together until each fits a positive maximum (0 or less: no limit).
void fit_upload_size(s32& width, s32& height, s32 max_width, s32 max_height);

// The darkened lower half of surface row `row` inside a game rectangle of height `rect_h`.
struct ScanlineRow {
    s32 top = 0;
    s32 height = 0;
};
ScanlineRow scanline_row(s32 row, s32 rect_y, s32 rect_h, s32 surface_h);
inline bool scanlines_apply(bool on, s32 strength, s32 rect_h, s32 surface_h) {
    return on && strength > 0 && rect_h >= 2 * surface_h;
}
inline u8 scanline_alpha(s32 strength) { return static_cast<u8>(strength * 255 / 100); }

// Frame-rate readout over windows of at least 500 ms; `tick` answers true when the title should
// show the new `fps`.
struct FpsReadout {
    u32 stamp_ms = 0;
    s32 count = 0;
    double fps = 0.0;

    bool tick(u32 now_ms);
    void reset() { *this = FpsReadout{}; }
};

}  // namespace vantle
