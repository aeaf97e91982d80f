/*
 * Checks the arithmetic that places the game picture in a window: the fitted rectangle, the upload
 * size under a texture limit, the scanline rows and the frame rate readout. The cases are mostly
 * tables of inputs and expected numbers, with no window or graphics device involved. Whole pixels
 * matter throughout, so the expected values also pin down the direction of rounding.
 */
#include "host/present_layout.h"

#include <gtest/gtest.h>

namespace {

using vantle::LayoutInputs;
using vantle::PresentLayout;

struct LayoutCase {
    const char* what;
    LayoutInputs in;
    PresentLayout expect;
};

// The default surface is 240x160, and a different width or height marks it as non-native, which
// selects the stepped fitting rule.
LayoutInputs inputs(s32 dw, s32 dh, s32 sw = 240, s32 sh = 160) {
    LayoutInputs in;
    in.drawable_w = dw;
    in.drawable_h = dh;
    in.surface_w = sw;
    in.surface_h = sh;
    in.non_native = sw != 240 || sh != 160;
    return in;
}

LayoutInputs with(LayoutInputs in, bool resize_driven, bool integer_scale, bool anchor_top = false, s32 inset = 0) {
    in.resize_driven = resize_driven;
    in.integer_scale = integer_scale;
    in.anchor_top = anchor_top;
    in.top_inset = inset;
    return in;
}

TEST(PresentLayout, CasesOfEachFittingRule) {
    // Expected values are the drawable size, then x, y, width, height and the whole factor, 0 if
    // none applies. For 424x240 the gcd is 8, so a step is 53x30: 1920x1080 holds 36 steps, giving
    // 1908x1080 with 6 pixels at the left. 36 / 8 is not whole, hence factor 0, while 848x480
    // holds 16 steps and gives 2. An inset of 5000 is cut to the free height, 1280 - 480 = 800.
    const LayoutCase cases[] = {
        {"native aspect fit, wider drawable", inputs(1000, 600), {1000, 600, 50, 0, 900, 600, 0}},
        {"native aspect fit, taller drawable", inputs(720, 1000), {720, 1000, 0, 260, 720, 480, 0}},
        {"native, same aspect fills the drawable", inputs(720, 480), {720, 480, 0, 0, 720, 480, 0}},
        {"native with integer scale", with(inputs(1000, 600), false, true), {1000, 600, 140, 60, 720, 480, 3}},
        {"resize-driven, not a whole multiple", with(inputs(1280, 720), true, false), {1280, 720, 100, 0, 1080, 720, 0}},
        {"resize-driven, whole multiple", with(inputs(960, 640), true, false), {960, 640, 0, 0, 960, 640, 4}},
        {"extended view in reduced-ratio steps", inputs(1920, 1080, 424, 240), {1920, 1080, 6, 0, 1908, 1080, 0}},
        {"extended view, steps a multiple of the gcd", inputs(848, 480, 424, 240), {848, 480, 0, 0, 848, 480, 2}},
        {"extended view too small for one step", inputs(40, 20, 424, 240), {40, 20, 0, 0, 0, 0, 0}},
        {"integer scale below one falls back to the rounded fit", with(inputs(200, 100), false, true),
         {200, 100, 25, 0, 150, 100, 0}},
        {"portrait, anchored to the top inset", with(inputs(720, 1280), true, false, true, 48),
         {720, 1280, 0, 48, 720, 480, 3}},
        {"portrait, inset larger than the free space", with(inputs(720, 1280), true, false, true, 5000),
         {720, 1280, 0, 800, 720, 480, 3}},
        {"native letterbox ignores the top anchor", with(inputs(720, 1280), false, false, true, 48),
         {720, 1280, 0, 400, 720, 480, 0}},
        {"landscape ignores the top anchor", with(inputs(1280, 720), true, false, true, 48),
         {1280, 720, 100, 0, 1080, 720, 0}},
        {"empty drawable", with(inputs(0, 480), true, true), {0, 480, 0, 0, 0, 0, 0}},
        {"empty surface", inputs(640, 480, 0, 160), {640, 480, 0, 0, 0, 0, 0}},
    };
    for (const LayoutCase& row : cases) {
        const PresentLayout got = vantle::compute_present_layout(row.in);
        EXPECT_EQ(got, row.expect) << row.what << ": got " << got.x << "," << got.y << " " << got.w << "x" << got.h
                                   << " factor " << got.integer_factor;
    }
}

TEST(PresentLayout, UploadHalvesUntilItFitsTheTextureLimit) {
    struct Case {
        s32 w, h, max_w, max_h, expect_w, expect_h;
    };
    // Both sides are halved together to keep the aspect, so 864 shrinks although it fits. A limit
    // of 0 means no limit, and a side never drops below 1: 5000x3 goes through 2500x1 and 1250x1
    // to 625x1.
    const Case cases[] = {
        {1280, 864, 1024, 1024, 640, 432},
        {1280, 864, 0, 0, 1280, 864},
        {5000, 3, 1000, 0, 625, 1},
        {4, 4, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        s32 w = c.w, h = c.h;
        vantle::fit_upload_size(w, h, c.max_w, c.max_h);
        EXPECT_EQ(w, c.expect_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.expect_h) << c.w << "x" << c.h;
    }
}

TEST(PresentLayout, ScanlinesDarkenTheLowerHalfOfEachRow) {
    // The percentage scales to 0..255 and rounds down: 35 * 255 / 100 = 89.25 gives 89.
    EXPECT_EQ(vantle::scanline_alpha(35), 89);
    EXPECT_EQ(vantle::scanline_alpha(100), 255);
    // Scanlines need at least two output pixels per source row: 320 / 160 is exactly 2 and passes,
    // 319 does not.
    EXPECT_TRUE(vantle::scanlines_apply(true, 35, 320, 160));
    EXPECT_FALSE(vantle::scanlines_apply(true, 35, 319, 160));
    EXPECT_FALSE(vantle::scanlines_apply(true, 0, 480, 160));
    EXPECT_FALSE(vantle::scanlines_apply(false, 35, 480, 160));

    // Scale 3: rows of 3 pixels, the dark part starts 1.5 pixels in (rounded down) and is 2 high.
    const auto first = vantle::scanline_row(0, 60, 480, 160);
    EXPECT_EQ(first.top, 61);
    EXPECT_EQ(first.height, 2);
    const auto last = vantle::scanline_row(159, 60, 480, 160);
    // Row 159 starts at 159 * 3 = 477, its dark part begins one pixel later, and it ends at 480,
    // the bottom of the picture.
    EXPECT_EQ(last.top, 60 + 478);
    EXPECT_EQ(last.height, 2);
    // The dark parts never overlap and end at each row's bottom.
    for (s32 i = 0; i + 1 < 160; ++i) {
        const auto row = vantle::scanline_row(i, 0, 500, 160);
        const auto next = vantle::scanline_row(i + 1, 0, 500, 160);
        // The + 1 turns this into "at most next.top", so touching is allowed. At 500 / 160 = 3.125
        // pixels per row, some rows are 4 pixels high and the rest 3.
        EXPECT_LT(row.top + row.height, next.top + 1) << i;
        EXPECT_EQ(row.top + row.height, (i + 1) * 500 / 160) << i;
    }
}

TEST(PresentLayout, FpsReadoutUpdatesAfterHalfASecond) {
    vantle::FpsReadout fps;
    EXPECT_FALSE(fps.tick(1000));  // the first present only stamps
    for (u32 i = 1; i <= 30; ++i) EXPECT_FALSE(fps.tick(1000 + i * 16));
    EXPECT_TRUE(fps.tick(1600));
    // The stamping present counts too: 1 + 30 + 1 = 32 presents over 600 ms, about 53.3 per
    // second. The count then restarts from zero at 1600.
    EXPECT_DOUBLE_EQ(fps.fps, 32.0 * 1000.0 / 600.0);
    EXPECT_EQ(fps.count, 0);
    EXPECT_EQ(fps.stamp_ms, 1600u);
}

}  // namespace
