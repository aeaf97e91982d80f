/*
 * Computes where the picture goes in the drawable, along with upload sizes, scanline rows and the
 * frame rate. The layout first takes one of three fits according to the input flags, may then
 * replace it with a whole-number scale, and last may move the rectangle towards the top. The fits
 * share one output object, whose drawable size has to be set before they run because centring
 * reads it. Apart from the frame-rate readout, which keeps its window between ticks, the functions
 * hold no state.
 */
#include "host/present_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace vantle {

namespace {

void centre(PresentLayout& out, s32 w, s32 h) {
    out.w = w;
    out.h = h;
    out.x = (out.drawable_w - w) / 2;
    out.y = (out.drawable_h - h) / 2;
}

// Fits the surface into the drawable keeping its aspect, each side rounded to the nearest pixel.
void rounded_fit(PresentLayout& out, s32 sw, s32 sh) {
    const s64 dw = out.drawable_w;
    const s64 dh = out.drawable_h;
    s64 w, h;
    // Compares the aspects by cross-multiplying in 64 bits, without division. For a 1000x700
    // drawable and a 240x160 surface, 160,000 is not above 168,000, so width limits and the height
    // is (160,000 + 120) / 240 = 667.
    if (dw * sh > dh * sw) {
        h = dh;
        w = std::max<s64>(1, (dh * sw + sh / 2) / sh);
    } else {
        w = dw;
        h = std::max<s64>(1, (dw * sh + sw / 2) / sw);
    }
    centre(out, static_cast<s32>(w), static_cast<s32>(h));
    // A factor is reported only if both sides are the same whole multiple: 720x480 from 240x160
    // gives 3.
    const bool whole = w % sw == 0 && h % sh == 0 && w / sw == h / sh;
    out.integer_factor = whole ? static_cast<s32>(w / sw) : 0;
}

void aspect_fit(PresentLayout& out, s32 sw, s32 sh) {
    const s32 dw = out.drawable_w;
    const s32 dh = out.drawable_h;
    const float surface_aspect = static_cast<float>(sw) / static_cast<float>(sh);
    const float drawable_aspect = static_cast<float>(dw) / static_cast<float>(dh);
    // Nearly equal aspects fill the whole drawable, so float error cannot leave a thin bar.
    if (std::fabs(surface_aspect - drawable_aspect) < 0.0001f) {
        centre(out, dw, dh);
    } else if (surface_aspect > drawable_aspect) {
        centre(out, dw, static_cast<s32>(std::floor(static_cast<float>(dw) / static_cast<float>(sw) * static_cast<float>(sh))));
    } else {
        centre(out, static_cast<s32>(std::floor(static_cast<float>(dh) / static_cast<float>(sh) * static_cast<float>(sw))), dh);
    }
    out.integer_factor = 0;
}

// Whole steps of the surface's reduced ratio, so an extended view keeps its exact aspect.
void reduced_ratio_fit(PresentLayout& out, s32 sw, s32 sh) {
    // 240x160 has g = 80 and a 3x2 unit. A 1000x700 drawable holds min(333, 350) = 333 units,
    // giving 999x666; the factor is 0 because 333 is not a multiple of 80.
    const s32 g = std::gcd(sw, sh);
    const s32 unit_w = sw / g;
    const s32 unit_h = sh / g;
    const s32 k = std::min(out.drawable_w / unit_w, out.drawable_h / unit_h);
    // The drawable is smaller than one unit, so the rectangle keeps its zero size.
    if (k <= 0) return;
    centre(out, unit_w * k, unit_h * k);
    out.integer_factor = k % g == 0 ? k / g : 0;
}

}  // namespace

PresentLayout compute_present_layout(const LayoutInputs& in) {
    PresentLayout out;
    out.drawable_w = in.drawable_w;
    out.drawable_h = in.drawable_h;
    const s32 sw = in.surface_w;
    const s32 sh = in.surface_h;
    if (in.drawable_w <= 0 || in.drawable_h <= 0 || sw <= 0 || sh <= 0) return out;

    if (in.resize_driven) {
        rounded_fit(out, sw, sh);
    } else if (in.non_native) {
        reduced_ratio_fit(out, sw, sh);
    } else {
        aspect_fit(out, sw, sh);
    }

    // Overrides the fit chosen above. 1000x700 holds 240x160 four times, giving 960x640; a surface
    // larger than the drawable is shrunk to fit instead.
    if (in.integer_scale) {
        const s32 m = std::min(in.drawable_w / sw, in.drawable_h / sh);
        if (m >= 1) {
            centre(out, sw * m, sh * m);
            out.integer_factor = m;
        } else {
            rounded_fit(out, sw, sh);
        }
    }

    if (draws_into_rectangle(in.non_native, in.resize_driven, in.integer_scale) && in.anchor_top &&
        in.drawable_h > in.drawable_w && out.h > 0 && out.h < in.drawable_h) {
        // The inset is limited so the rectangle cannot run past the bottom edge.
        out.y = std::min(in.top_inset, in.drawable_h - out.h);
    }
    return out;
}

// Both sides are halved even if only one is too large: 4096x2160 with a 2048 limit on each becomes
// 2048x1080.
void fit_upload_size(s32& width, s32& height, s32 max_width, s32 max_height) {
    while ((max_width > 0 && width > max_width) || (max_height > 0 && height > max_height)) {
        if (width == 1 && height == 1) return;
        width = halve_upload_side(width);
        height = halve_upload_side(height);
    }
}

// Each edge is computed from the row number, so rounding does not build up and a row's bottom is
// the next row's top. For row 1 of 160 in a height of 480, the middle is 4 and the bottom 6,
// giving height 2. surface_h must not be 0.
ScanlineRow scanline_row(s32 row, s32 rect_y, s32 rect_h, s32 surface_h) {
    const s64 h = rect_h;
    const s64 s = surface_h;
    const s64 middle = (2 * static_cast<s64>(row) + 1) * h / (2 * s);
    const s64 bottom = (static_cast<s64>(row) + 1) * h / s;
    return ScanlineRow{static_cast<s32>(rect_y + middle), static_cast<s32>(bottom - middle)};
}

bool FpsReadout::tick(u32 now_ms) {
    count += 1;
    // A zero stamp means no window has begun, so the first tick only sets the start.
    if (stamp_ms == 0) {
        stamp_ms = now_ms;
        return false;
    }
    // Unsigned subtraction keeps the elapsed time right when the millisecond counter wraps past
    // its maximum.
    const u32 elapsed = now_ms - stamp_ms;
    if (elapsed < 500) return false;
    fps = static_cast<double>(count) * 1000.0 / static_cast<double>(elapsed);
    stamp_ms = now_ms;
    count = 0;
    return true;
}

}  // namespace vantle
