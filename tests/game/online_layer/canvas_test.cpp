// Text in the cartridge font, the canvas scales and the match overlay's pass-through.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "gba/bus.h"
#include "online_layer.h"
#include "online_draw/canvas.h"
#include "online_layer/draw.h"
#include "online_layer/layer_state.h"
#include "synthetic_cartridge.h"

namespace {

using namespace qel::online;

// Points the global rom() at a synthetic cartridge for as long as the object lives and clears it
// afterwards, so no view of the freed image remains for later tests. The image is a member
// initialised before the constructor body takes its address.
struct CartridgeView {
    std::vector<u8> image = qel_test::synthetic_cartridge();
    CartridgeView() { rom() = RomView{image.data(), image.size()}; }
    ~CartridgeView() { rom() = RomView{}; }
};

TEST(OnlineCanvas, MeasuresAndDrawsTextInTheCartridgeFont) {
    // Must run before the CartridgeView below exists: with no cartridge, all four characters, the
    // space included, count 8, and drawing leaves the canvas as it was.
    EXPECT_EQ(text_width("AB C"), 32) << "8 a character without a cartridge";
    std::vector<u32> blank(64 * 32, 0xFF102030);
    Canvas none{blank.data(), 64, 32, 1};
    draw_text(none, 0, 0, "AB", 256, false);
    EXPECT_TRUE(std::all_of(blank.begin(), blank.end(), [](u32 p) { return p == 0xFF102030; }));

    CartridgeView view;
    // With the font present the space narrows to 6, so the width is 22 rather than 24.
    EXPECT_EQ(text_width("A A"), 8 + 6 + 8);
    EXPECT_EQ(text_width("\x7F\x1F"), 16) << "characters outside 32 to 126 advance 8";
    std::vector<u32> pixels(64 * 32, 0xFF102030);
    Canvas canvas{pixels.data(), 64, 32, 2};
    // The literal is split because a hex escape takes in every hex digit that follows, and "\x01A"
    // would be read as one character. The unknown character advances 8, which puts the A at menu
    // pixel 8.
    draw_text(canvas, 0, 0, "\x01" "A", 256, false);
    EXPECT_EQ(pixels[0], 0xFF102030u) << "the gap of an unknown character stays empty";
    // 'A' starts at menu pixel 8: its top stroke (ramp value 1) at menu (10, 2), a 2 x 2 block,
    // its shadow (value 8) at menu (12, 3).
    auto at = [](const std::vector<u32>& p, int x, int y) { return p[static_cast<std::size_t>(y * 2 * 64 + x * 2)]; };
    EXPECT_EQ(at(pixels, 10, 2), 0xFFFFEF00u);
    // Canvas pixel (21, 5) is the far corner of the block that menu pixel (10, 2) covers at scale
    // 2, columns 20 to 21 and rows 4 to 5. It shows that the whole block is filled.
    EXPECT_EQ(pixels[static_cast<std::size_t>(5 * 64 + 21)], 0xFFFFEF00u);
    EXPECT_EQ(at(pixels, 12, 3), 0xFF100800u);
    struct Case {
        s32 brightness;
        bool highlight;
        u32 stroke;
        u32 shadow;
    };
    // Brightness is in 256ths: 128 halves each channel and rounds down, so FF EF 00 becomes 7F 77
    // 00 and the shadow's 10 08 00 becomes 08 04 00. The highlight turns the stroke white before
    // dimming and leaves the shadow alone.
    for (const Case c : {Case{128, false, 0xFF7F7700u, 0xFF080400u}, Case{256, true, 0xFFFFFFFFu, 0xFF100800u},
                         Case{128, true, 0xFF7F7F7Fu, 0xFF080400u}}) {
        std::vector<u32> dim(64 * 32, 0);
        Canvas dim_canvas{dim.data(), 64, 32, 2};
        draw_text(dim_canvas, 0, 0, "\x01" "A", c.brightness, c.highlight);
        EXPECT_EQ(at(dim, 10, 2), c.stroke) << c.brightness << c.highlight;
        EXPECT_EQ(at(dim, 12, 3), c.shadow) << c.brightness << c.highlight;
    }
}

TEST(OnlineCanvas, ShadeScalesChannelsAndSetsAlpha) {
    std::vector<u32> pixels(4 * 4, 0x00804020);
    Canvas canvas{pixels.data(), 4, 4, 2};
    // At scale 2 this canvas is only two menu pixels wide, so the 5 reaches past its edge. Canvas
    // columns 2 to 3 of rows 0 to 1 change: 80 40 20 halves to 40 20 10, and the alpha goes from
    // 00 to FF. Pixel 0 to the left and row 2 below stay as they were.
    canvas.shade(1, 0, 5, 1, 128);
    EXPECT_EQ(pixels[0], 0x00804020u);
    EXPECT_EQ(pixels[2], 0xFF402010u);
    EXPECT_EQ(pixels[4 + 3], 0xFF402010u);
    EXPECT_EQ(pixels[8 + 2], 0x00804020u);
}

TEST(OnlineCanvas, ScalesByTheCanvasHeight) {
    // The steps lie at multiples of 270: 539 is still 1, 540 is 2 and 810 is 3. A height of 160,
    // below the first step, also gives 1.
    for (const auto& [height, scale] : {std::pair{160, 1}, std::pair{539, 1}, std::pair{540, 2}, std::pair{809, 2}, std::pair{810, 3}})
        EXPECT_EQ(canvas_scale(height), scale) << height;
}

TEST(OnlineOverlay, ScaleBarTextsAndPassThrough) {
    CartridgeView view;
    auto bus = std::make_unique<gba::GbaBus>();
    bus->rom_data = view.image.data();
    bus->rom_size = view.image.size();
    std::vector<u8> picture(240 * 160 * 3, 0x80);
    vantle::GbaNetplayPresentFrame frame;
    frame.pixels = picture.data();
    frame.width = 240;
    frame.height = 160;
    frame.bus = bus.get();
    EXPECT_FALSE(qel_online_match_overlay(frame, false)) << "nothing to show";
    // With the second argument true the call succeeds although output stays null, so a true result
    // alone doesn't promise a picture.
    EXPECT_TRUE(qel_online_match_overlay(frame, true));
    EXPECT_EQ(frame.output, nullptr);

    // The console picture enlarged by the drawable size (at most 6) in the middle of a canvas of
    // the drawable's size (the window stretches what it is given over the drawable), then a
    // city-view picture given in, whose height picks the menu scale: 479 -> 1, 480 -> 2, 720 -> 3.
    frame.drawable_width = 4000;
    // The height decides here: 500 / 160 allows 3 and 4000 / 240 would allow 16, so the picture
    // becomes 720 x 480.
    frame.drawable_height = 500;
    // Tick 50 of 100 puts the progress bar at half, which the bar checks further down rely on.
    frame.tick = 50;
    frame.script_end = 100;
    ASSERT_TRUE(qel_online_match_overlay(frame, false));
    ASSERT_EQ(frame.output_width, 4000);
    ASSERT_EQ(frame.output_height, 500);
    // That is left 1640 and top 10. The checks take the first and last picture columns and the
    // pixels just outside them.
    const s32 left = (4000 - 720) / 2, top = (500 - 480) / 2;
    EXPECT_EQ(frame.output[static_cast<std::size_t>(top) * 4000 + left], 0xFF808080u) << "the picture times 3, centred";
    EXPECT_EQ(frame.output[static_cast<std::size_t>(top) * 4000 + left + 719], 0xFF808080u);
    EXPECT_EQ(frame.output[static_cast<std::size_t>(top) * 4000 + left - 1], 0xFF000000u) << "black beside it";
    EXPECT_EQ(frame.output[static_cast<std::size_t>(top) * 4000 + left + 720], 0xFF000000u);
    EXPECT_EQ(frame.output[static_cast<std::size_t>(top - 1) * 4000 + left], 0xFF000000u) << "and above it";
    frame.drawable_width = 0;
    frame.drawable_height = 0;
    ASSERT_TRUE(qel_online_match_overlay(frame, false));
    EXPECT_EQ(frame.output_width, 240) << "an unknown drawable: the picture as it is";
    EXPECT_EQ(frame.output_height, 160);
    for (const auto& [height, scale] : {std::pair{479, 1}, std::pair{480, 2}, std::pair{720, 3}}) {
        SCOPED_TRACE(height);
        // Each pass points output at a new buffer and sets its size again, because the previous
        // call replaced output and the previous buffer is gone.
        std::vector<u32> given(960u * static_cast<std::size_t>(height), 0xFF707070);
        frame.output = given.data();
        frame.output_width = 960;
        frame.output_height = height;
        ASSERT_TRUE(qel_online_match_overlay(frame, true));
        ASSERT_EQ(frame.output_height, height);
        const s32 w = 960 / scale, h = height / scale;
        // The bar is at most 220 wide and keeps 20 menu pixels free on each side. All three
        // heights reach the 220: w is 960, 480 and 320, so x0 is 370, 130 and 50.
        const s32 b = std::min(w - 40, 220), x0 = (w - b) / 2;
        // Takes menu coordinates and reads the top left canvas pixel of the block they cover.
        auto at = [&](s32 x, s32 y) { return frame.output[static_cast<std::size_t>(y * scale) * 960u + static_cast<std::size_t>(x * scale)]; };
        EXPECT_EQ(at(x0, h - 16), 0xFF421810u) << "bar outline";
        EXPECT_EQ(at(x0 + b - 1, h - 9), 0xFF421810u);
        EXPECT_EQ(at(x0 + 1, h - 15), 0xFFFFEF00u) << "bar fill";
        EXPECT_EQ(at(x0 + 1, h - 11), 0xFFCE9C21u);
        // The inside of the bar is 218 wide and half of it, 109, is filled, from x0 + 1 to x0 +
        // 109. The probe at x0 + 111 lies just beyond, where the given 70 grey is darkened to 1E.
        EXPECT_EQ(at(x0 + 1 + (b - 2) / 2 + 1, h - 15), 0xFF1E1E1Eu) << "past the progress the shaded picture";
        EXPECT_EQ(at(0, 0), 0xFF707070u) << "above the band the picture as given";
    }
    // A city-view picture given in: drawn over, same size.
    std::vector<u32> city(400 * 300, 0xFF000000);
    frame.output = city.data();
    frame.output_width = 400;
    frame.output_height = 300;
    // Without a script end there is no progress to show, which leaves the pending close as the
    // thing to draw.
    frame.script_end = 0;
    frame.close_pending = true;
    ASSERT_TRUE(qel_online_match_overlay(frame, true));
    EXPECT_EQ(frame.output_width, 400);
    // The overlay draws into a buffer of its own and redirects output to it, so the caller must
    // read the result through frame.output and not from the picture it gave in.
    EXPECT_NE(frame.output, city.data());
    rom() = RomView{};
}

}  // namespace
