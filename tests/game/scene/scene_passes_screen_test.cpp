// Probes of the screen-space passes: sprite positions and anchors, affine extents, tile
// mapping, the see-through weight, alpha caps, the status layer's runs and the fade.

#include <gtest/gtest.h>

#include "pass_probe.h"

namespace scenetest {
namespace {

// 800 x 160: scale 1, the console's columns start at 280, the right-pinned ones at 560. At
// 240 x 160 the console's columns are the picture's.
constexpr s32 kWide = 800;
constexpr s32 kCentre = 280;
constexpr s32 kRight = 560;
constexpr u32 kBackground = 0xFF10'2030u;

// Fills one 32-byte, 16-colour tile, two texels to a byte. Nibble 3 stores 0x33 throughout, so all
// 64 texels read colour 3 and the drawn shape is the sprite's whole box.
void sprite_tile(SceneConsole& c, u32 tile, u8 nibble) {
    u8* p = c.bus().vram + 0x10000 + 32 * tile;
    std::fill_n(p, 32, static_cast<u8>(nibble | nibble << 4));
}

// Index 0 is skipped because it is transparent for sprites. The factor 131 gives each index a
// colour of its own; sprite_rgb must use the same factor or the expected colours stop matching.
void sprite_colours(SceneConsole& c) {
    for (u32 i = 1; i < 256; ++i) c.sprite_colour(i, static_cast<u16>(i * 131));
}

u32 sprite_rgb(u32 index) { return rgb_of(static_cast<u16>(index * 131)); }

// First column of `row` that is not the background, or -1.
s32 first_drawn(Canvas& k, s32 row) {
    // A sprite pixel that happened to have the background's colour would be passed over here, so
    // the probes need sprite colours that differ from it.
    for (s32 x = 0; x < k.width; ++x) {
        if (k.at(x, row) != kBackground) return x;
    }
    return -1;
}

// The level is passed as both ends of the range, so a single priority level is drawn. Positions
// come from OAM because no position list is given.
void draw_level(SceneConsole& c, Canvas& k, int level, float shift = 0) {
    qelscene::draw_objects(k.layout(), k.frame.data(), &c.bus(), c.io_value(kDISPCNT), level, level, c.bus().oam, shift,
                           nullptr);
}

struct PositionCase {
    const char* what;
    u16 x;  // attribute 1 bits 0-8
    u16 y;
    int level;
    s32 column;  // first drawn column, -1 = off the picture
};

// The 9-bit x wraps at 512. Above level 0 the wrap starts at 448: 448 - 512 = -64, drawn at 280 -
// 64 = 216, while 447 stays positive and lands at 727. At level 0 an x of 300 is already negative:
// 300 - 512 = -212, drawn at column 68. The pinning cases turn on the right end of an 8-pixel
// sprite: x 72 ends at 80 and pins left, x 73 ends at 81 and is centred.
constexpr PositionCase kPositions[] = {
    {"x 448 at level 1 lies at -64", 448, 100, 1, kCentre - 64},
    {"x 448 at level 0 lies at -64", 448, 100, 0, kCentre - 64},
    {"x 300 at level 1 lies at +300", 300, 100, 1, kCentre + 300},
    {"x 300 at level 0 lies at -212", 300, 100, 0, kCentre - 212},
    {"x 447 at level 1 lies at +447", 447, 100, 1, kCentre + 447},
    // Status sprites: pinned left near the top-left corner, right beyond column 120 outside
    // the middle band of lines 72-135, centred otherwise.
    {"level 0 top-left corner pins left", 10, 10, 0, 10},
    {"level 0 right end at 80 still pins left", 72, 10, 0, 72},
    {"level 0 right end past 80 is centred", 73, 10, 0, kCentre + 73},
    {"level 0 below line 63 is centred", 10, 64, 0, kCentre + 10},
    {"level 0 right side pins right", 200, 10, 0, kRight + 200},
    {"level 0 right side in lines 72-135 is centred", 200, 100, 0, kCentre + 200},
    {"level 0 right side below line 135 pins right", 200, 140, 0, kRight + 200},
};

TEST(scene_passes_sprites, PositionsAndAnchors) {
    for (const PositionCase& p : kPositions) {
        SCOPED_TRACE(p.what);
        SceneConsole c;
        sprite_colours(c);
        sprite_tile(c, 1, 3);
        // Attribute 0 with bit 9 set and bit 8 clear switches an entry off. An entry of all zeros
        // would instead be a live 8 x 8 sprite at (0, 0), which could disturb the probed rows.
        for (int e = 1; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);
        // Attribute 2 holds the tile in its low bits and the priority level from bit 10 up, so
        // this is tile 1 at the level of the case.
        c.sprite(0, p.y, p.x, static_cast<u16>(1 | p.level << 10));
        Canvas k(kWide, 160, kBackground);
        draw_level(c, k, p.level);
        // Row p.y is the sprite's top line. The tile has no transparent texels, so the first drawn
        // column is the sprite's left edge.
        EXPECT_EQ(first_drawn(k, p.y), p.column);
    }
}

TEST(scene_passes_sprites, ShiftAndPositionsApplyAboveLevelZeroOnly) {
    SceneConsole c;
    sprite_colours(c);
    sprite_tile(c, 1, 3);
    for (int e = 2; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);
    c.sprite(0, 50, 100, static_cast<u16>(1 | 1 << 10));
    c.sprite(1, 90, 100, static_cast<u16>(1 | 0 << 10));
    std::vector<qelscene::SpritePos> positions(128);
    positions[0] = {20.5f, 60.0f};
    positions[1] = {0.0f, 0.0f};
    Canvas k(kWide, 160, kBackground);
    const qelscene::Layout layout = k.layout();
    // Both a shift of 30 and a position list are passed. Level 1 is expected at 280 + 20, not 30
    // columns further left, so a listed position is taken as final and the shift is not applied to
    // it.
    qelscene::draw_objects(layout, k.frame.data(), &c.bus(), kCityDispcnt, 0, 1, c.bus().oam, 30.0f, positions.data());
    EXPECT_EQ(first_drawn(k, 60), kCentre + 20) << "level 1 from its position (20.5 covers column 300's centre)";
    EXPECT_EQ(first_drawn(k, 90), kCentre + 100) << "level 0 from OAM, unshifted";
    Canvas shifted(kWide, 160, kBackground);
    // With no list, the shift is subtracted from the OAM position: 100 - 30 = 70, so the sprite
    // starts at column 350.
    qelscene::draw_objects(layout, shifted.frame.data(), &c.bus(), kCityDispcnt, 1, 1, c.bus().oam, 30.0f, nullptr);
    EXPECT_EQ(first_drawn(shifted, 50), kCentre + 70) << "level 1 shifted by 30";
}

TEST(scene_passes_sprites, AffineExtents) {
    {
        SCOPED_TRACE("a singular matrix draws the whole doubled box with the centre texel");
        SceneConsole c;
        sprite_colours(c);
        for (u32 t = 1; t <= 4; ++t) sprite_tile(c, t, t == 4 ? 5 : 3);  // 16 x 16, texel (8, 8) in tile 4
        for (int e = 1; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);
        // 0x0300 in attribute 0 means affine with a doubled box, and size 1 in attribute 1 makes
        // the square sprite 16 x 16, so the box is 32 x 32 with its corner at (50, 40).
        c.sprite(0, static_cast<u16>(40 | 0x0300), static_cast<u16>(50 | 1 << 14), static_cast<u16>(1 | 1 << 10));
        // A zero matrix sends each box pixel to the sprite's centre, texel (8, 8). That texel lies
        // in the one tile filled with colour 5, so a pixel of colour 3 would mean the wrong texel
        // was read.
        c.affine(0, 0, 0, 0, 0);
        Canvas k(240, 160, kBackground);
        draw_level(c, k, 1);
        int drawn = 0;
        for (s32 y = 0; y < 160; ++y) {
            for (s32 x = 0; x < 240; ++x) {
                if (k.at(x, y) == kBackground) continue;
                ++drawn;
                EXPECT_EQ(k.at(x, y), sprite_rgb(5));
            }
        }
        EXPECT_EQ(drawn, 32 * 32);
        EXPECT_EQ(k.at(50 - 120 + 120, 40), sprite_rgb(5)) << "box corner";
    }
    {
        SCOPED_TRACE("a rotated sprite keeps every pixel its matrix reaches");
        SceneConsole c;
        sprite_colours(c);
        for (u32 t = 1; t <= 4; ++t) sprite_tile(c, t, 3);
        for (int e = 1; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);
        c.sprite(0, static_cast<u16>(40 | 0x0300), static_cast<u16>(50 | 1 << 14), static_cast<u16>(1 | 1 << 10));
        c.affine(0, 181, -181, 181, 181);  // 45 degrees, 8.8 fixed point
        Canvas k(480, 320, kBackground);   // scale 2
        draw_level(c, k, 1);
        // The matrix's lower row is 181, 181, the same value as its first entry, so pa also serves
        // for both terms of ty below.
        const float pa = 181 / 256.0f, pb = -181 / 256.0f;
        int expected = 0, drawn = 0;
        for (s32 y = 0; y < 320; ++y) {
            for (s32 x = 0; x < 480; ++x) {
                // Pixel centres are taken back to console units, hence the half and the division
                // by scale 2, and then made relative to the box corner. The 16 below is the centre
                // of the 32-pixel box and the 8 the centre of the 16-texel sprite.
                const float sx = (static_cast<float>(x) + 0.5f) / 2.0f - 50.0f;
                const float sy = (static_cast<float>(y) + 0.5f) / 2.0f - 40.0f;
                const float tx = pa * (sx - 16) + pb * (sy - 16) + 8;
                const float ty = pa * (sx - 16) + pa * (sy - 16) + 8;
                // A pixel counts when it lies inside the doubled box and its texel lies inside the
                // sprite. The upper limits are exclusive, so a texel coordinate of exactly 16 is
                // outside.
                const bool inside = sx >= 0 && sx < 32 && sy >= 0 && sy < 32 && tx >= 0 && tx < 16 && ty >= 0 && ty < 16;
                expected += inside;
                drawn += k.at(x, y) != kBackground;
                if (inside) {
                    EXPECT_NE(k.at(x, y), kBackground) << x << "," << y;
                }
            }
        }
        // The check in the loop finds missing pixels; equal totals then rule out extra ones drawn
        // outside the expected shape.
        EXPECT_EQ(drawn, expected);
        // Guards against an expected shape that is nearly empty. A 16 x 16 sprite turned by 45
        // degrees keeps its area and fits the box, giving about 256 * 4 = 1024 pixels at scale 2;
        // the limit is 921.
        EXPECT_GT(expected, 4 * 16 * 16 * 9 / 10);
    }
}

struct MappingCase {
    const char* what;
    u16 dispcnt;
    bool colours256;
    u32 tile;  // the tile that holds texel (8, 8) of a 16 x 16 sprite based at tile 10
};

// Texel (8, 8) is in the second tile of the second tile row. One-dimensional mapping (bit 6 of
// DISPCNT) puts that row right after the first, two tiles on; two-dimensional mapping puts it 32
// tiles on. A 256-colour tile takes two 32-byte slots, which doubles the step across and the
// one-dimensional row: 10 + 4 + 2 = 16, against 13 with 16 colours.
constexpr MappingCase kMappings[] = {
    {"16 colours, one-dimensional", 0x1040, false, 10 + 2 + 1},
    {"16 colours, two-dimensional", 0x1000, false, 10 + 32 + 1},
    {"256 colours, one-dimensional", 0x1040, true, 10 + 4 + 2},
    {"256 colours, two-dimensional", 0x1000, true, 10 + 32 + 2},
};

TEST(scene_passes_sprites, TileMapping) {
    for (const MappingCase& m : kMappings) {
        SCOPED_TRACE(m.what);
        SceneConsole c;
        sprite_colours(c);
        u8* vram = c.bus().vram + 0x10000;
        // Only the expected tile gets texels. In 256 colours, 32 bytes are just the upper four
        // lines of a tile, which is enough because the probe reads its first line.
        std::fill_n(vram + 32 * m.tile, 32, m.colours256 ? u8{77} : u8{0x55});
        for (int e = 1; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);
        c.sprite(0, static_cast<u16>(20 | (m.colours256 ? 0x2000 : 0)), static_cast<u16>(30 | 1 << 14),
                 static_cast<u16>(10 | 1 << 10));
        Canvas k(240, 160, kBackground);
        qelscene::draw_objects(k.layout(), k.frame.data(), &c.bus(), m.dispcnt, 1, 1, c.bus().oam, 0, nullptr);
        EXPECT_EQ(k.at(30 + 8, 20 + 8), sprite_rgb(m.colours256 ? 77 : 5));
        // One column to the left belongs to the neighbouring tile, which is empty, so a wrong
        // mapping cannot pass by filling the whole sprite.
        EXPECT_EQ(k.at(30 + 7, 20 + 8), kBackground);
    }
}

TEST(scene_passes_sprites, SeeThroughWeightNeedsAPolygon) {
    SceneConsole c;
    sprite_colours(c);
    sprite_tile(c, 1, 3);
    sprite_tile(c, 2, 3);
    for (int e = 2; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);
    c.sprite(0, 20, static_cast<u16>(120 | 1 << 14), static_cast<u16>(1 | 3 << 10));  // 16 x 16
    // This sprite stands wholly over the building, so a missing polygon cannot be the reason it
    // stays undrawn.
    c.sprite(1, static_cast<u16>(60 | 0x0400), 128, static_cast<u16>(1 | 3 << 10));  // semi-transparent
    Canvas k(240, 160, kBackground);
    for (s32 y = 0; y < 160; ++y) {
        for (s32 x = 128; x < 240; ++x) k.depth_at(x, y) = 0.01f;  // a building right of column 128
    }
    // The 9 is the sprite's weight out of 16, and the depth buffer tells the pass where polygons
    // lie: a depth of 0 means none was drawn there.
    qelscene::draw_objects(k.layout(), k.frame.data(), &c.bus(), kCityDispcnt, 3, 3, c.bus().oam, 0, nullptr, 9,
                           k.depth.data());
    EXPECT_EQ(k.at(121, 25), kBackground) << "bare ground: nothing";
    const u32 s = sprite_rgb(3);
    u32 mixed = 0xFF00'0000u;
    for (int shift : {16, 8, 0}) {
        const u32 a = (s >> shift) & 0xFF, b = (kBackground >> shift) & 0xFF;
        mixed |= ((a * 9 + b * 7) >> 4) << shift;
    }
    EXPECT_EQ(k.at(130, 25), mixed) << "over a building: 9 parts sprite, 7 parts picture";
    EXPECT_EQ(k.at(130, 61), kBackground) << "semi-transparent sprites are left out";
}

struct AlphaCase {
    const char* what;
    u16 bldalpha;
    u32 sprite_part;  // multipliers after the cap
    u32 picture_part;
};

constexpr AlphaCase kAlphas[] = {
    {"EVA 31 acts as 16", 31, 16, 0},
    {"EVB 31 acts as 16", 4 | 31 << 8, 4, 16},
    {"EVA 8, EVB 8", 8 | 8 << 8, 8, 8},
};

// The weights follow the capped register values. With sprite 0x42 and picture 0x60, EVA 4 and EVB
// 16 give (66 * 4 + 96 * 16) >> 4 = 112, and 8 with 8 gives 81. Rounding is downward, after the
// two products are added.
TEST(scene_passes_sprites, SemiTransparentBlendCaps) {
    for (const AlphaCase& a : kAlphas) {
        SCOPED_TRACE(a.what);
        SceneConsole c;
        c.sprite_colour(3, 0x2108);  // 0x42 in every channel
        sprite_tile(c, 1, 3);
        for (int e = 1; e < 128; ++e) c.sprite(e, 0x0200, 0, 0);
        c.sprite(0, static_cast<u16>(20 | 0x0400), 30, static_cast<u16>(1 | 1 << 10));
        c.io(kBLDALPHA, a.bldalpha);
        Canvas k(240, 160, 0xFF60'6060u);
        draw_level(c, k, 1);
        const u32 v = std::min(255u, (0x42 * a.sprite_part + 0x60 * a.picture_part) >> 4);
        EXPECT_EQ(k.at(32, 22), 0xFF00'0000u | v << 16 | v << 8 | v);
    }
}

// --- status layer and fade -----------------------------------------------------------------

void status_setup(SceneConsole& c) {
    c.io(kBG1CNT, 0x1E08);  // character base 2, screen base 30, 16 colours
    // Character base 2 starts at 0x8000, so this fills tile 1 with colour 1. The cells select
    // palette 12, which makes it background colour 12 * 16 + 1 = 193.
    std::fill_n(c.bus().vram + 0x8000 + 32, 32, u8{0x11});
    c.bg_colour(12 * 16 + 1, 0x001F);
}

void status_cell(SceneConsole& c, u32 col, u32 row) {
    // Screen base 30 starts at 30 * 0x800 = 0xF000. Rows hold 32 two-byte entries, low byte first:
    // column 17 of row 0 is at 0xF022.
    const u32 at = 0xF000 + 2 * (row * 32 + col);
    const u32 entry = 1u | 12u << 12;
    c.bus().vram[at] = static_cast<u8>(entry);
    c.bus().vram[at + 1] = static_cast<u8>(entry >> 8);
}

struct RunCase {
    const char* what;
    std::vector<u32> columns;  // marked columns in the strip
    u32 strip;
    u32 probe_column;  // a marked column whose drawn place is checked
    s32 expect_x;      // output column of its left edge
};

TEST(scene_passes_status, RunsAndAnchors) {
    // Runs are placed as a whole. Columns 14 and 17 form one run from 112 to 144, so column 17 is
    // centred at 280 + 136 = 416. With columns 14 and 18 there are two runs, and the second,
    // starting at 144, moves to 560 + 144 = 704.
    const RunCase cases[] = {
        {"a gap of two columns is bridged: the run starts left of 120", {14, 17}, 0, 17, kCentre + 136},
        {"a gap of three is not: the right run pins right", {14, 18}, 0, 18, kRight + 144},
        {"the left part stays centred", {14, 18}, 0, 14, kCentre + 112},
        {"a run ending at 80 near the top pins left", {0, 9}, 1, 9, 72},
        {"a run ending past 80 is centred", {0, 10}, 1, 10, kCentre + 80},
        {"right side in lines 72-135 is centred", {20}, 10, 20, kCentre + 160},
        {"right side below line 135 pins right", {20}, 17, 20, kRight + 160},
    };
    for (const RunCase& r : cases) {
        SCOPED_TRACE(r.what);
        SceneConsole c;
        status_setup(c);
        for (u32 col : r.columns) status_cell(c, col, r.strip);
        Canvas k(kWide, 160, kBackground);
        qelscene::draw_status(k.layout(), &c.bus(), k.frame.data());
        const s32 row = static_cast<s32>(8 * r.strip + 3);
        EXPECT_EQ(k.at(r.expect_x, row), rgb_of(0x001F));
        EXPECT_EQ(k.at(r.expect_x + 7, row), rgb_of(0x001F));
        // The neighbours on both sides must stay background: the cell is exactly eight columns
        // wide, and bridging a gap joins the placement without painting the empty cells.
        EXPECT_EQ(k.at(r.expect_x - 1, row), kBackground);
        EXPECT_EQ(k.at(r.expect_x + 8, row), kBackground);
    }
}

TEST(scene_passes_status, ScrollWrapsAndBandsClip) {
    SceneConsole c;
    status_setup(c);
    status_cell(c, 31, 0);
    c.io(kBG1HOFS, 248 + 512);  // bits above 8 are dropped; column 31 wraps to console x 0
    Canvas k(kWide, 160, kBackground);
    qelscene::Layout layout = k.layout();
    layout.row_begin = 4;
    layout.row_end = 6;
    qelscene::draw_status(layout, &c.bus(), k.frame.data());
    EXPECT_EQ(k.at(0, 4), rgb_of(0x001F));
    EXPECT_EQ(k.at(0, 5), rgb_of(0x001F));
    EXPECT_EQ(k.at(0, 3), kBackground);
    EXPECT_EQ(k.at(0, 6), kBackground);
}

struct FadeCase {
    const char* what;
    u16 bldcnt;
    u16 bldy;
    u32 expect;  // channel value of 0x40 afterwards
};

// Bits 6-7 of BLDCNT choose the mode, 2 to brighten and 3 to darken, and bits 0-5 name first
// targets; one target is enough. Brightening 64 by 8 adds 191 * 8 >> 4 = 95 and gives 159,
// darkening gives 32. At the cap of 16 the channel goes all the way to 255 or 0.
constexpr FadeCase kFades[] = {
    {"BLDCNT 0x80 with no first target changes nothing", 0x0080, 8, 0x40},
    {"BLDY 0 changes nothing", 0x00BF, 0, 0x40},
    {"alpha blending mode is no fade", 0x007F, 8, 0x40},
    {"brighten by 8", 0x00BF, 8, 0x40 + ((255 - 0x40) * 8 >> 4)},
    {"darken by 8", 0x00FF, 8, 0x40 - (0x40 * 8 >> 4)},
    {"EVY 31 acts as 16 (white)", 0x0081, 31, 255},
    {"EVY 31 acts as 16 (black)", 0x00C1, 31, 0},
};

TEST(scene_passes_status, BrightnessFade) {
    for (const FadeCase& f : kFades) {
        SCOPED_TRACE(f.what);
        Canvas k(64, 48, 0xFF40'4040u);
        qelscene::Layout layout = k.layout();
        layout.row_begin = 10;
        layout.row_end = 20;
        qelscene::apply_fade(layout, f.bldcnt, f.bldy, k.frame.data());
        EXPECT_EQ(k.at(5, 10), 0xFF00'0000u | f.expect << 16 | f.expect << 8 | f.expect);
        EXPECT_EQ(k.at(5, 20), 0xFF40'4040u) << "outside the band";
    }
}

}  // namespace
}  // namespace scenetest
