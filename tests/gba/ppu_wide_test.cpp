// The extended-view line renderer: with margins and no hooks its console columns equal the
// native line byte for byte on random busy scenes; the margins continue the console's own
// rules; each hook does what its callers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "gba/ppu.h"
#include "gba/ppu_foreign.h"
#include "gba/ppu_wide.h"
#include "ppu_scene.h"

namespace {

using namespace ppu_test;

// A wide frame of (240 + left + right) x (160 + top + bottom) pixels.
struct WideFrame {
    unsigned left, right, top, bottom;
    std::vector<u8> bytes;

    WideFrame(unsigned l, unsigned r, unsigned t = 0, unsigned b = 0)
        : left(l), right(r), top(t), bottom(b), bytes(static_cast<std::size_t>(width()) * height() * 3, 0xCD) {}
    unsigned width() const { return 240 + left + right; }
    unsigned height() const { return 160 + top + bottom; }
    void render_row(const Scene& s, int line, bool* native_flag = nullptr) {
        gba::render_scanline_wide_impl<false>(bytes.data(), line, s.dispcnt, s.memory(), s.view, width(), left, top,
                                              nullptr, native_flag);
    }
    void render(const Scene& s) {
        for (int line = -static_cast<int>(top); line < static_cast<int>(160 + bottom); ++line) render_row(s, line);
    }
    // Pixel at wide column x of view row `line` (a console line or a margin row).
    Rgb pixel(int x, int line) const {
        const std::size_t at = (static_cast<std::size_t>(line + static_cast<int>(top)) * width() +
                                static_cast<std::size_t>(x)) * 3;
        return {bytes.at(at), bytes.at(at + 1), bytes.at(at + 2)};
    }
    const u8* row(int line) const {
        return bytes.data() + static_cast<std::size_t>(line + static_cast<int>(top)) * width() * 3;
    }
};

constexpr Rgb kBlack{0, 0, 0};

TEST(WideView, ConsoleColumnsEqualTheNativeLineOnRandomScenes) {
    for (unsigned seed = 1; seed <= 48; ++seed) {
        const u16 mode = static_cast<u16>(seed % 6);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", mode " + std::to_string(mode));
        Scene s = random_scene(seed, mode);
        s.render();
        WideFrame wide(40, 40);
        wide.render(s);
        int wrong_lines = 0;
        for (int line = 0; line < 160; ++line) {
            const u8* native = s.frame.data() + static_cast<std::size_t>(line) * 720;
            if (std::memcmp(wide.row(line) + 40 * 3, native, 720) != 0 && ++wrong_lines <= 3)
                ADD_FAILURE() << "line " << line << " differs";
        }
        EXPECT_EQ(wrong_lines, 0);
    }
}

TEST(WideView, WithoutMarginsTheRowIsTheNativeLine) {
    Scene s = random_scene(7, 0);
    s.render();
    WideFrame wide(0, 0);
    for (int line = 0; line < 160; ++line) {
        bool native = false;
        wide.render_row(s, line, &native);
        EXPECT_TRUE(native);
    }
    EXPECT_EQ(wide.bytes, s.frame);
}

// Text and affine scenes without windows or sprites, so that a shifted native render shows
// what the margins must continue.
Scene plain_scene(unsigned seed, u16 mode) {
    Scene s = random_scene(seed, mode);
    s.dispcnt = static_cast<u16>(s.dispcnt & ~0xF000);
    s.reg(kBldcnt, 0);
    return s;
}

void expect_columns_equal(const WideFrame& wide, int wide_first, const Scene& native, int line) {
    const u8* got = wide.row(line) + wide_first * 3;
    const u8* want = native.frame.data() + static_cast<std::size_t>(line) * 720;
    EXPECT_EQ(std::memcmp(got, want, 720), 0) << "line " << line << " from wide column " << wide_first;
}

TEST(WideView, TextMapsWrapIntoTheMargins) {
    const Scene s = plain_scene(3, 0);
    WideFrame wide(40, 40);
    wide.render(s);
    // The left 240 columns are the console picture scrolled 40 pixels to the left, the right
    // 240 columns the picture scrolled 40 to the right.
    for (const int shift : {-40, 40}) {
        SCOPED_TRACE(shift);
        Scene shifted = s;
        for (unsigned bg = 0; bg < 4; ++bg) {
            const u16 hofs = static_cast<u16>(s.io[kBghofs + 4 * bg] | (s.io[kBghofs + 4 * bg + 1] << 8));
            shifted.reg(kBghofs + 4 * bg, static_cast<u16>((hofs + shift) & 0x1FF));
        }
        shifted.render();
        for (int line = 0; line < 160; line += 7) expect_columns_equal(wide, 40 + shift, shifted, line);
    }
}

TEST(WideView, AffineWalksContinueIntoTheMargins) {
    Scene s = plain_scene(5, 2);
    // Moderate reference points, so that moving them stays inside 28 bits.
    s.reg32(0x28, 0x2000);
    s.reg32(0x2C, 0x1000);
    s.reg32(0x38, 0x3000);
    s.reg32(0x3C, 0x0800);
    WideFrame wide(40, 40);
    wide.render(s);
    Scene shifted = s;
    for (const std::size_t regs : {std::size_t{0x20}, std::size_t{0x30}}) {
        const auto reg16 = [&](std::size_t at) { return static_cast<s16>(s.io[at] | (s.io[at + 1] << 8)); };
        const s32 pa = reg16(regs), pc = reg16(regs + 4);
        const u32 x = static_cast<u32>(s.io[regs + 8] | (s.io[regs + 9] << 8));
        const u32 y = static_cast<u32>(s.io[regs + 12] | (s.io[regs + 13] << 8));
        shifted.reg32(regs + 8, static_cast<u32>(static_cast<s32>(x) - 40 * pa) & 0x0FFF'FFFF);
        shifted.reg32(regs + 12, static_cast<u32>(static_cast<s32>(y) - 40 * pc) & 0x0FFF'FFFF);
    }
    shifted.render();
    for (int line = 0; line < 160; line += 5) expect_columns_equal(wide, 0, shifted, line);
}

TEST(WideView, SpriteLeftOfTheScreenShowsInTheLeftMargin) {
    Scene s;
    s.backdrop(bgr(1, 2, 3));
    s.fill_obj_tiles(0x11);
    s.dispcnt = kObj | kObj1d;
    // A 16 x 16 sprite at x = -16, y = 10.
    s.solid_sprite(0, -16, 10, 0, bgr(31, 0, 0));
    Scene::put16(s.oam, 2, static_cast<u16>((-16 & 0x1FF) | 0x4000));
    WideFrame wide(40, 40);
    wide.render(s);
    for (int x = 0; x < 320; ++x) {
        const bool inside = x >= 24 && x < 40;
        EXPECT_EQ(wide.pixel(x, 12), inside ? shown(bgr(31, 0, 0)) : shown(bgr(1, 2, 3))) << "column " << x;
    }
    EXPECT_EQ(wide.pixel(30, 9), shown(bgr(1, 2, 3)));
    EXPECT_EQ(wide.pixel(30, 25), shown(bgr(31, 0, 0)));
    EXPECT_EQ(wide.pixel(30, 26), shown(bgr(1, 2, 3)));
}

TEST(WideView, MarginRowsWithoutAuthoredLayersAreBlack) {
    Scene s = random_scene(11, 0);
    WideFrame wide(40, 40, 16, 16);
    wide.render(s);
    for (const int line : {-16, -1, 160, 175}) {
        const u8* row = wide.row(line);
        EXPECT_TRUE(std::all_of(row, row + 320 * 3, [](u8 b) { return b == 0; })) << "row " << line;
    }
    // Console lines are unaffected by the margin rows.
    s.render();
    expect_columns_equal(wide, 40, s, 0);
    expect_columns_equal(wide, 40, s, 159);
}

TEST(WideView, NativeViewLeftPlacesTheConsolePicture) {
    Scene s = random_scene(13, 0);
    s.render();
    s.view.native_view_left = 0;
    WideFrame wide(40, 0);
    wide.render(s);
    for (int line = 0; line < 160; line += 9) expect_columns_equal(wide, 0, s, line);
    // A view left beyond the row is limited to width - 240.
    s.view.native_view_left = 500;
    WideFrame limited(40, 0);
    limited.render(s);
    for (int line = 0; line < 160; line += 9) expect_columns_equal(limited, 40, s, line);
}

int g_provided_tiles = 0;
int tile_one(int, int, int, u16* entry) {
    *entry = 1 | (1 << 12);
    return 1;
}

TEST(WideView, WindowSplitLinesHaveBlackMarginsWithAMapProvider) {
    Scene s;
    s.backdrop(bgr(0, 0, 9));
    s.solid_text_bg(0, 0, bgr(0, 31, 0));
    s.dispcnt |= kWin0;
    s.reg(kWin0h, (0 << 8) | 120);
    s.reg(kWin0v, (0 << 8) | 80);
    s.reg(kWinin, 0x01);
    s.reg(kWinout, 0x00);
    s.view.tilemap_provider = tile_one;
    WideFrame wide(40, 40);
    wide.render(s);
    for (const int x : {0, 39, 280, 319}) {
        EXPECT_EQ(wide.pixel(x, 40), kBlack) << "split line, column " << x;
        // Below WIN0 the whole line is outside: the margins take that mask.
        EXPECT_EQ(wide.pixel(x, 100), shown(bgr(0, 0, 9))) << "whole line, column " << x;
    }
    EXPECT_EQ(wide.pixel(100, 40), shown(bgr(0, 31, 0)));
    EXPECT_EQ(wide.pixel(200, 40), shown(bgr(0, 0, 9)));
}

// Left of the screen no pixel, right of it the VRAM entry, on line 7 an empty tile.
int split_provider(int, int x, int y, u16* entry) {
    ++g_provided_tiles;
    if (y == 7) {
        *entry = 0;
        return 1;
    }
    return x < 0 ? 0 : 2;
}

TEST(WideView, MapProviderAnswersForMarginColumns) {
    Scene s;
    s.backdrop(bgr(0, 0, 9));
    s.solid_text_bg(0, 0, bgr(0, 31, 0));
    s.view.tilemap_provider = split_provider;
    WideFrame wide(40, 40);
    bool native = true;
    wide.render_row(s, 3, &native);
    wide.render_row(s, 7);
    EXPECT_GT(g_provided_tiles, 0);
    EXPECT_EQ(wide.pixel(10, 3), shown(bgr(0, 0, 9)));
    EXPECT_EQ(wide.pixel(100, 3), shown(bgr(0, 31, 0)));
    EXPECT_EQ(wide.pixel(300, 3), shown(bgr(0, 31, 0)));
    EXPECT_EQ(wide.pixel(300, 7), shown(bgr(0, 0, 9)));
    EXPECT_EQ(wide.pixel(100, 7), shown(bgr(0, 31, 0)));  // console columns never ask
}

TEST(WideView, PillarboxBlacksMarginsOnlyWhileABackgroundIsEnabled) {
    Scene s;
    s.backdrop(bgr(4, 5, 6));
    s.fill_obj_tiles(0x11);
    s.dispcnt = kObj | kObj1d;
    s.solid_sprite(0, -8, 0, 0, bgr(31, 31, 0));
    s.view.pillarbox_left = 1;
    WideFrame wide(40, 40);
    wide.render(s);
    EXPECT_EQ(wide.pixel(10, 4), shown(bgr(4, 5, 6)));     // backdrop
    EXPECT_EQ(wide.pixel(35, 4), shown(bgr(31, 31, 0)));  // sprite in the margin
    s.solid_text_bg(1, 3, bgr(9, 9, 9));
    WideFrame with_bg(40, 40);
    with_bg.render(s);
    EXPECT_EQ(with_bg.pixel(10, 4), kBlack);
    EXPECT_EQ(with_bg.pixel(35, 4), kBlack);
    EXPECT_EQ(with_bg.pixel(300, 4), shown(bgr(9, 9, 9)));  // the right margin is not boxed
}

int period_240(int, u16, u16, u16) { return 240; }

TEST(WideView, PeriodProviderRepeatsConsoleTexelsOnly) {
    Scene s;
    s.backdrop(0);
    s.fill_obj_tiles(0x11);
    s.dispcnt = kObj | kObj1d;
    s.solid_sprite(0, 10, 0, 0, bgr(31, 0, 0));   // console columns 10-17
    s.solid_sprite(1, -5, 20, 0, bgr(0, 31, 0));  // console columns -5..2
    s.view.obj_x_period_provider = period_240;
    WideFrame wide(100, 100);
    wide.render(s);
    EXPECT_EQ(wide.pixel(110, 2), shown(bgr(31, 0, 0)));
    EXPECT_EQ(wide.pixel(350, 2), shown(bgr(31, 0, 0)));
    EXPECT_EQ(wide.pixel(349, 2), kBlack);
    EXPECT_EQ(wide.pixel(95, 22), kBlack);  // console column -5 is not drawn at all
    EXPECT_EQ(wide.pixel(99, 22), kBlack);
    EXPECT_EQ(wide.pixel(100, 22), shown(bgr(0, 31, 0)));
    EXPECT_EQ(wide.pixel(340, 22), shown(bgr(0, 31, 0)));
    EXPECT_EQ(wide.pixel(335, 22), kBlack);
}

int ui_colour(int x, int, u16* colour) {
    if (x != 5) return 0;
    *colour = 0x8000 | bgr(0, 0, 31);
    return 1;
}

TEST(WideView, InterfacePixelsAreFrontMostAndNeverBlended) {
    Scene s;
    s.backdrop(bgr(10, 10, 10));
    s.fill_obj_tiles(0x11);
    s.dispcnt = kObj | kObj1d;
    s.solid_sprite(0, 0, 0, 0, bgr(31, 0, 0), 0x0400);  // semi-transparent over the backdrop
    s.reg(kBldcnt, 0x3F7F);                            // alpha, every layer a target
    s.reg(kBldalpha, 0x0808);
    s.view.ui_pixel_provider = ui_colour;
    WideFrame wide(40, 40);
    bool native = true;
    wide.render_row(s, 3, &native);
    EXPECT_FALSE(native);
    EXPECT_EQ(wide.pixel(45, 3), shown(bgr(0, 0, 31)));
    EXPECT_NE(wide.pixel(44, 3), shown(bgr(31, 0, 0)));  // the sprite beside it blends
}

gba::WsMarginObjPixel g_margin_records[3];
const gba::WsMarginObjPixel* margin_pixels(int, int* start, int* count) {
    *start = -3;
    *count = 3;
    return g_margin_records;
}

TEST(WideView, MarginSpritePixelsSkipInvalidRecords) {
    Scene s;
    s.backdrop(bgr(2, 2, 2));
    s.dispcnt = kObj;
    g_margin_records[0] = {static_cast<s16>(0x8000), 0, 0, 0, 0};  // negative colour
    g_margin_records[1] = {static_cast<s16>(bgr(31, 0, 0)), 4, 0, 0, 0};  // priority 4
    g_margin_records[2] = {static_cast<s16>(bgr(0, 31, 0)), 0, 0, 0, 0};
    s.view.obj_margin_provider = margin_pixels;
    WideFrame wide(40, 40);
    wide.render_row(s, 0);
    EXPECT_EQ(wide.pixel(37, 0), shown(bgr(2, 2, 2)));
    EXPECT_EQ(wide.pixel(38, 0), shown(bgr(2, 2, 2)));
    EXPECT_EQ(wide.pixel(39, 0), shown(bgr(0, 31, 0)));
}

TEST(WideView, ScreenOverlaySitsAtTheConsoleColumns) {
    Scene s;
    s.backdrop(bgr(0, 0, 0));
    s.dispcnt = kBg0;
    static const u16 colours[2] = {bgr(31, 31, 31), bgr(31, 31, 31)};
    static const u8 alpha[2] = {16, 8};
    const gba::GbaForeignScreenOverlay overlay{gba::GbaForeignScreenOverlay::kTag, colours, alpha, -1, 0, 2, 1, 2,
                                               0, 0};
    s.view.foreign.screen_overlay = &overlay;
    WideFrame wide(40, 40);
    wide.render_row(s, 0);
    EXPECT_EQ(wide.pixel(39, 0), shown(bgr(31, 31, 31)));  // overlay column -1, alpha 16
    EXPECT_EQ(wide.pixel(40, 0), shown(bgr(16, 15, 16)));  // alpha 8 of 16; green blends in 6 bits
    EXPECT_EQ(wide.pixel(41, 0), kBlack);
}

// A text background whose map column c shows colour index c + 1 of bank 0 (tile c + 1 is a
// solid tile of index c + 1 & 15), so that a pixel names the map column it came from.
Scene column_scene() {
    Scene s;
    s.backdrop(bgr(0, 0, 0));
    for (unsigned t = 1; t < 16; ++t) {
        for (unsigned i = 0; i < 32; ++i) s.vram[t * 32 + i] = static_cast<u8>(t | (t << 4));
        s.bg_colour(t, bgr(t, 31 - t, t));
    }
    for (unsigned row = 0; row < 32; ++row) {
        for (unsigned col = 0; col < 32; ++col) Scene::put16(s.vram, 0xC000 + (row * 32 + col) * 2, static_cast<u16>(col % 15 + 1));
    }
    s.reg(kBgcnt, 24 << 8);
    s.dispcnt = kBg0;
    return s;
}

Rgb column_colour(unsigned map_col) {
    const unsigned t = map_col % 15 + 1;
    return shown(bgr(t, 31 - t, t));
}

int x_from_plus_16(int, int column, int, int* source_x) {
    *source_x = column + 16 - 40;  // the native column 16 to the right
    return 1;
}
int x_none_left_of_100(int, int column, int, int*) { return column < 100 ? -1 : 0; }

TEST(WideView, SourceColumnProviders) {
    Scene s = column_scene();
    struct Case {
        const char* what;
        gba::WsBgXProvider provider;
        unsigned layers;
        int x;
        Rgb expect;
        bool native;
    };
    const Case cases[] = {
        {"moved source", x_from_plus_16, 0xF, 60, column_colour((20 + 16) / 8), false},
        {"no pixel", x_none_left_of_100, 0xF, 60, kBlack, false},
        {"unchanged source", x_none_left_of_100, 0xF, 160, column_colour(120 / 8), true},
        {"layer not selected", x_from_plus_16, 0xE, 60, column_colour(20 / 8), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.view.bg_x_provider = c.provider;
        s.view.bg_x_provider_layers = c.layers;
        WideFrame wide(40, 40);
        bool native = true;
        wide.render_row(s, 4, &native);
        EXPECT_EQ(wide.pixel(c.x, 4), c.expect);
        if (c.native) {
            WideFrame plain(40, 40);
            s.view.bg_x_provider = nullptr;
            plain.render_row(s, 4);
            EXPECT_EQ(wide.pixel(c.x, 4), plain.pixel(c.x, 4));
        }
    }
}

int xy_from_line_80(int, int x, int, int* source_x, int* source_y) {
    if (x < 0) return -1;
    *source_x = x;
    *source_y = 80;
    return 1;
}

TEST(WideView, SourcePositionProviderReadsAnotherLine) {
    Scene s = column_scene();
    // Rows of the map below 64 pixels show tile 1 only.
    for (unsigned row = 8; row < 32; ++row) {
        for (unsigned col = 0; col < 32; ++col) Scene::put16(s.vram, 0xC000 + (row * 32 + col) * 2, 1);
    }
    s.view.bg_xy_provider = xy_from_line_80;
    WideFrame wide(40, 40);
    bool native = true;
    wide.render_row(s, 4, &native);
    EXPECT_FALSE(native);
    EXPECT_EQ(wide.pixel(100, 4), column_colour(0));  // tile 1 from line 80
    EXPECT_EQ(wide.pixel(20, 4), kBlack);             // left margin: no pixel
}

int window_from_native_200(int, int, int* window_x) {
    *window_x = 200;
    return 1;
}

TEST(WideView, WindowColumnProviderMovesTheWindowTest) {
    Scene s = column_scene();
    s.dispcnt |= kWin0;
    s.reg(kWin0h, (190 << 8) | 210);
    s.reg(kWin0v, (0 << 8) | 160);
    s.reg(kWinin, 0x01);
    s.reg(kWinout, 0x00);
    WideFrame before(40, 40);
    before.render_row(s, 4);
    EXPECT_EQ(before.pixel(60, 4), kBlack);  // native column 20 is outside WIN0
    s.view.window_x_provider = window_from_native_200;
    WideFrame after(40, 40);
    after.render_row(s, 4);
    EXPECT_EQ(after.pixel(60, 4), column_colour(20 / 8));  // every column tested at 200
    EXPECT_EQ(after.pixel(5, 4), column_colour((256 - 35) / 8));
}

int sprite_at_y_minus_8(int, u16, u16, u16, int* y) {
    *y = -8;
    return 1;
}

TEST(WideView, SpritesOnAuthoredMarginRowsAndClippedSprites) {
    Scene s = column_scene();
    s.fill_obj_tiles(0x11);
    s.dispcnt |= kObj | kObj1d;
    s.solid_sprite(0, -20, 0, 0, bgr(31, 0, 31));
    s.view.tilemap_provider = [](int, int, int, u16*) { return 2; };
    s.view.authored_margin_layers = 1;
    s.view.obj_attr_y_provider = sprite_at_y_minus_8;
    WideFrame wide(40, 40, 8, 0);
    wide.render(s);
    // The margin row -4 is drawn: the map continues and the sprite placed at y = -8 shows.
    EXPECT_EQ(wide.pixel(22, -4), shown(bgr(31, 0, 31)));
    EXPECT_EQ(wide.pixel(100, -4), column_colour(60 / 8 % 32));
    s.view.obj_attr_y_provider = nullptr;
    s.view.obj_native_clip = 1;
    s.solid_sprite(1, -4, 10, 0, bgr(31, 0, 31));
    WideFrame clipped(40, 40);
    clipped.render_row(s, 12);
    EXPECT_EQ(clipped.pixel(36, 12), column_colour((256 - 4) / 8));  // left of the screen: clipped
    EXPECT_EQ(clipped.pixel(40, 12), shown(bgr(31, 0, 31)));
}

int filter_all(int, int) { return 1; }

TEST(WideView, BilinearAffineBackgroundBlendsNeighbours) {
    Scene s;
    s.dispcnt = kMode2 | kBg2;
    s.reg(kBgcnt + 4, static_cast<u16>(0x2000 | (24 << 8)));  // 128 x 128, wrap, map at 0xC000
    // Tile 0 all index 1 (black), tile 1 all index 2 (red); map alternates by tile column.
    for (unsigned i = 0; i < 64; ++i) {
        s.vram[i] = 1;
        s.vram[64 + i] = 2;
    }
    for (unsigned i = 0; i < 256; ++i) s.vram[0xC000 + i] = static_cast<u8>(i % 2);
    s.bg_colour(1, bgr(0, 0, 0));
    s.bg_colour(2, bgr(31, 0, 0));
    s.reg(0x20, 256);
    s.reg(0x26, 256);
    s.reg32(0x28, 7 * 256 + 128);  // half way between texels 7 (black) and 8 (red)
    s.view.affine_filter_enabled = 1;
    s.view.affine_filter_provider = filter_all;
    WideFrame wide(0, 0);
    wide.render_row(s, 0);
    // Column 0 samples x = 7.5: half black, half red -> (31 x 128 x 256 + 0x8000) >> 16 = 16.
    EXPECT_EQ(wide.pixel(0, 0), shown(bgr(16, 0, 0)));
    EXPECT_EQ(wide.pixel(2, 0), shown(bgr(31, 0, 0)));  // x = 9.5: both red
    s.view.affine_filter_enabled = 0;
    wide.render_row(s, 0);
    EXPECT_EQ(wide.pixel(0, 0), shown(bgr(0, 0, 0)));
}

// The bitmap modes filter BG2 too: neighbours must lie inside the bitmap (no wrap-around) and,
// in mode 4, must not be the transparent index 0.
TEST(WideView, BilinearBitmapModesBlendNeighboursInsideTheBitmap) {
    struct Case {
        u16 mode;
        u32 x_ref;      // 8.8 reference point of column 0
        bool hole;      // mode 4: index 0 at the right neighbour
        u16 expected;   // colour at column 0 of line 0
    };
    const Case cases[] = {
        {kMode3, 7 * 256 + 128, false, bgr(16, 0, 0)},   // half black, half red
        {kMode5, 7 * 256 + 128, false, bgr(16, 0, 0)},
        {kMode4, 7 * 256 + 128, false, bgr(16, 0, 0)},
        {kMode4, 7 * 256 + 128, true, bgr(0, 0, 0)},     // a transparent neighbour: the plain texel
        {kMode3, 239 * 256 + 128, false, bgr(0, 31, 0)}, // last column: its neighbour is outside
        {kMode5, 159 * 256 + 128, false, bgr(0, 31, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " x_ref " << c.x_ref << " hole " << c.hole);
        Scene s;
        s.dispcnt = static_cast<u16>(c.mode | kBg2);
        const unsigned width = c.mode == kMode5 ? 160 : 240;
        const unsigned height = c.mode == kMode5 ? 128 : 160;
        // Columns below 8 black, from 8 on red; the last column green.
        s.bg_colour(1, bgr(0, 0, 0));
        s.bg_colour(2, bgr(31, 0, 0));
        s.bg_colour(3, bgr(0, 31, 0));
        for (unsigned y = 0; y < height; ++y) {
            for (unsigned x = 0; x < width; ++x) {
                const u8 index = x == width - 1 ? 3 : (x < 8 ? 1 : 2);
                if (c.mode == kMode4) {
                    s.vram[y * width + x] = (c.hole && x == 8) ? 0 : index;
                } else {
                    const u16 colour = index == 1 ? bgr(0, 0, 0) : index == 2 ? bgr(31, 0, 0) : bgr(0, 31, 0);
                    s.vram[(y * width + x) * 2] = static_cast<u8>(colour);
                    s.vram[(y * width + x) * 2 + 1] = static_cast<u8>(colour >> 8);
                }
            }
        }
        s.reg(0x20, 256);
        s.reg(0x26, 256);
        s.reg32(0x28, c.x_ref);
        s.view.affine_filter_enabled = 1;
        s.view.affine_filter_provider = filter_all;
        WideFrame wide(0, 0);
        wide.render_row(s, 0);
        EXPECT_EQ(wide.pixel(0, 0), shown(c.expected));
        s.view.affine_filter_provider = [](int, int) { return 0; };  // the provider can decline a line
        wide.render_row(s, 0);
        const bool last = c.x_ref >> 8 == width - 1;
        EXPECT_EQ(wide.pixel(0, 0), shown(last ? bgr(0, 31, 0) : bgr(0, 0, 0)));
    }
}

TEST(WideView, PictureUnitDrawsMarginRowsAtLineZeroAndLinesThroughTheExtendedView) {
    Scene s = random_scene(21, 0);
    std::vector<u8> io(0x400, 0);
    std::copy(s.io.begin(), s.io.end(), io.begin());
    const gba::PictureMemory memory{io.data(), s.vram.data(), s.oam.data(), s.palette.data()};
    gba::GbaPpu ppu;
    ppu.picture_memory = memory;
    ppu.set_view_margins(40, 40, 16, 16);
    ppu.reset();  // both frames white
    ppu.render_scanline(0, s.dispcnt);
    const u8* frame = ppu.working_frame.data();
    const std::size_t stride = 320 * 3;
    const auto row_is = [&](unsigned row, u8 value) {
        return std::all_of(frame + row * stride, frame + (row + 1) * stride, [value](u8 b) { return b == value; });
    };
    EXPECT_TRUE(row_is(0, 0));       // top margin row, drawn black at line 0
    EXPECT_TRUE(row_is(15, 0));
    EXPECT_TRUE(row_is(16 + 160, 0));  // bottom margin rows too
    EXPECT_TRUE(row_is(16 + 175, 0));
    EXPECT_TRUE(row_is(16 + 1, 0xFF));  // line 1 not drawn yet
    s.render_line(0);
    EXPECT_EQ(std::memcmp(frame + 16 * stride + 40 * 3, s.frame.data(), 720), 0);

    // A whole-frame render with margins is the extended view row by row.
    std::vector<u8> whole(ppu.frame_bytes());
    ppu.render(whole.data(), s.dispcnt, memory);
    WideFrame wide(40, 40, 16, 16);
    wide.render(s);
    EXPECT_EQ(whole, wide.bytes);
}

// Each unit draws with its own record: a pillarbox and a foreign overlay on one unit leave
// another unit drawing the same memory untouched.
TEST(WideView, TwoUnitsKeepTheirOwnSettings) {
    Scene s = random_scene(5, 0);
    s.dispcnt = static_cast<u16>(s.dispcnt | kBg0);
    std::vector<u8> io(0x400, 0);
    std::copy(s.io.begin(), s.io.end(), io.begin());
    const gba::PictureMemory memory{io.data(), s.vram.data(), s.oam.data(), s.palette.data()};
    const std::vector<u16> colours(8 * 8, bgr(31, 31, 31));
    const std::vector<u8> alpha(8 * 8, 16);
    const gba::GbaForeignScreenOverlay overlay{gba::GbaForeignScreenOverlay::kTag, colours.data(), alpha.data(), 0, 0,
                                               8, 8, 8, 0, 0};
    gba::GbaPpu boxed;
    gba::GbaPpu plain;
    for (gba::GbaPpu* ppu : {&boxed, &plain}) ppu->set_view_margins(40, 40, 0, 0);
    boxed.wide_view.pillarbox = 1;
    boxed.wide_view.foreign.screen_overlay = &overlay;
    std::vector<u8> boxed_frame(boxed.frame_bytes());
    std::vector<u8> plain_frame(plain.frame_bytes());
    boxed.render(boxed_frame.data(), s.dispcnt, memory);
    plain.render(plain_frame.data(), s.dispcnt, memory);
    WideFrame wide(40, 40);
    wide.render(s);
    EXPECT_EQ(plain_frame, wide.bytes);
    EXPECT_NE(boxed_frame, plain_frame);
    EXPECT_EQ(boxed_frame[0], 0) << "the boxed unit's margin is black";
}

}  // namespace
