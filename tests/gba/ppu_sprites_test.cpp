/*
 * Renders small sprite scenes and compares the result with pixels worked out separately from the
 * attributes. A test places tile data, palette entries and attributes in a Scene, sets DISPCNT,
 * then renders the whole picture or one line and checks it against a per-pixel rule or a few probe
 * pixels. For regular sprites the setup and the expected picture share the same texel and colour
 * formulas, so a mismatch points at mapping, flips or position. Table-driven tests build a fresh
 * Scene for each case, so nothing carries over.
 */
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

constexpr u16 kBackdrop = bgr(3, 2, 1);

// Spreads palette indices over the 15-bit colours. The multiplier is odd, so no two of the 256
// indices share a colour and a wrong index shows as a wrong pixel: index 1 gives 0x0954, index 2
// gives 0x1197.
u16 index_colour(unsigned index) {
    return static_cast<u16>((index * 0x0843 + 0x0111) & 0x7FFF);
}

void fill_obj_palette(Scene& s) {
    for (unsigned i = 0; i < 256; ++i) s.obj_colour(i, index_colour(i));
    s.backdrop(kBackdrop);
}

// Palette index of texel (tx, ty) of the test sprites; 0 (transparent) now and then.
unsigned texel(bool bpp8, unsigned tx, unsigned ty) {
    // A step right moves the index by 7 or 3 and a step down by 13 or 5, so mirrored or swapped
    // axes give a different pattern. Texel (2, 1) is 28 in 8bpp and 11 in 4bpp.
    return bpp8 ? (tx * 7 + ty * 13 + 1) % 256 : (tx * 3 + ty * 5) % 16;
}

// Lays out a w x h sprite's texels as a game does: 8 x 8 tiles, each 32 (4bpp) or 64 (8bpp)
// bytes, in a sheet 32 slots wide (2D) or one after another (1D), starting at slot `tile`.
void write_sprite_sheet(Scene& s, unsigned tile, bool bpp8, bool map_1d, unsigned w, unsigned h) {
    // An 8bpp tile fills two 32-byte slots, so the column step doubles, while rows in the 2D sheet
    // stay 32 slots apart. A 16 x 16 4bpp sprite at tile 4 uses slots 4, 5, 36 and 37 in 2D, but
    // 4, 5, 6 and 7 in 1D.
    const unsigned slots_per_tile = bpp8 ? 2 : 1;
    for (unsigned by = 0; by < h / 8; ++by) {
        for (unsigned bx = 0; bx < w / 8; ++bx) {
            const unsigned slot = map_1d ? tile + (by * (w / 8) + bx) * slots_per_tile
                                         : tile + by * 32 + bx * slots_per_tile;
            std::array<std::array<u8, 8>, 8> pixels{};
            for (unsigned r = 0; r < 8; ++r) {
                for (unsigned c = 0; c < 8; ++c)
                    pixels[r][c] = static_cast<u8>(texel(bpp8, bx * 8 + c, by * 8 + r));
            }
            const u32 address = kObjVram + slot * 32;
            if (bpp8) {
                s.tile8(address, pixels);
            } else {
                s.tile4(address, pixels);
            }
        }
    }
}

TEST(GbaPpuRenderSprites, RegularSpritePicture) {
    struct Case {
        const char* what;
        unsigned shape, size;
        bool bpp8, map_1d, hflip, vflip;
        unsigned x, y;  // attribute fields: 9 and 8 bits
        unsigned tile, bank;
    };
    constexpr Case kCases[] = {
        {"8 x 8 at the origin", 0, 0, false, false, false, false, 0, 0, 0, 0},
        {"16 x 16, 2D mapping", 0, 1, false, false, false, false, 100, 50, 4, 2},
        {"16 x 16, 1D mapping", 0, 1, false, true, false, false, 100, 50, 4, 2},
        {"32 x 16 wide, horizontal flip", 1, 2, false, false, true, false, 30, 70, 0, 0},
        {"8 x 32 tall, vertical flip, 1D", 2, 1, false, true, false, true, 200, 100, 9, 15},
        {"16 x 16, both flips", 0, 1, false, false, true, true, 7, 9, 64, 1},
        {"64 x 64, 8bpp, 1D, odd tile number kept", 0, 3, true, true, false, false, 100, 40, 3, 0},
        {"32 x 32, 8bpp, 2D, both flips", 0, 2, true, false, true, true, 150, 120, 5, 0},
        {"x = 0x1F8 is -8: the right half shows at the left edge", 0, 1, false, false, false, false,
         0x1F8, 20, 0, 0},
        {"clipped at the right edge", 0, 1, false, false, false, false, 232, 20, 0, 0},
        {"y = 200 is drawn from line 0 as if at -56", 0, 3, false, true, false, false, 60, 200, 0,
         0},
        {"y = 150 runs off the bottom", 2, 2, false, false, false, false, 60, 150, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        fill_obj_palette(s);
        constexpr int kWH[3][4][2] = {{{8, 8}, {16, 16}, {32, 32}, {64, 64}},
                                      {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
                                      {{8, 16}, {8, 32}, {16, 32}, {32, 64}}};
        const int width = kWH[c.shape][c.size][0], height = kWH[c.shape][c.size][1];
        write_sprite_sheet(s, c.tile, c.bpp8, c.map_1d, static_cast<unsigned>(width),
                           static_cast<unsigned>(height));
        s.sprite(0, static_cast<u16>(c.y | (c.bpp8 ? 0x2000 : 0) | (c.shape << 14)),
                 static_cast<u16>(c.x | (c.hflip ? 0x1000 : 0) | (c.vflip ? 0x2000 : 0) |
                                  (c.size << 14)),
                 static_cast<u16>(c.tile | (c.bank << 12)));
        s.dispcnt = static_cast<u16>(kObj | (c.map_1d ? kObj1d : 0));
        s.render();
        // The 9-bit x wraps to negative from 256 on: 0x1F8 = 504 becomes -8, leaving the right 8
        // columns of a 16-wide sprite visible.
        const int sx = c.x >= 256 ? static_cast<int>(c.x) - 512 : static_cast<int>(c.x);
        const int sy = c.y >= 160 ? static_cast<int>(c.y) - 256 : static_cast<int>(c.y);
        expect_picture(s, [&](unsigned x, unsigned y) -> u16 {
            const int lx = static_cast<int>(x) - sx, ly = static_cast<int>(y) - sy;
            if (lx < 0 || lx >= width || ly < 0 || ly >= height) return kBackdrop;
            // Flips mirror the sprite as a whole, not tile by tile: in a flipped 16-wide sprite,
            // column 0 shows texel 15.
            const int tx = c.hflip ? width - 1 - lx : lx;
            const int ty = c.vflip ? height - 1 - ly : ly;
            const unsigned index =
                texel(c.bpp8, static_cast<unsigned>(tx), static_cast<unsigned>(ty));
            // Tested before the bank is added, since index 0 is transparent in any bank: with bank
            // 15 it would otherwise become entry 240, which has a colour.
            if (index == 0) return kBackdrop;
            return index_colour(c.bpp8 ? index : c.bank * 16 + index);
        });
    }
}

TEST(GbaPpuRenderSprites, EntrySelection) {
    struct Case {
        const char* what;
        u16 attr0_extra;
        u16 tile;
        u16 dispcnt;
        bool drawn;
    };
    // In bitmap modes 3 to 5 the bitmap takes the lower half of the OBJ tile area, so tile numbers
    // below 512 are skipped. 511 and 512 test the edge, and modes 0, 2 and 6 show that the rule
    // does not reach them.
    constexpr Case kCases[] = {
        {"a normal sprite is drawn", 0x0000, 0, kObj, true},
        {"attribute 0 = 0x0200 (regular, bit 9) is never drawn", 0x0200, 0, kObj, false},
        {"attribute 0 = 0x0300 is an affine double-size sprite", 0x0300, 0, kObj, true},
        {"an affine sprite without double size", 0x0100, 0, kObj, true},
        {"an OBJ-window entry is not drawn as a sprite", 0x0800, 0, kObj, false},
        {"mode 3 is never drawn", 0x0C00, 0, kObj, false},
        {"shape 3 is never drawn", 0xC000, 0, kObj, false},
        {"without DISPCNT bit 12 no sprite is drawn", 0x0000, 0, 0, false},
        {"mode 4: tile 100 is not drawn", 0x0000, 100, kObj | kMode4, false},
        {"mode 4: tile 600 is drawn", 0x0000, 600, kObj | kMode4, true},
        {"mode 3: tile 511 is not drawn", 0x0000, 511, kObj | kMode3, false},
        {"mode 3: tile 512 is drawn", 0x0000, 512, kObj | kMode3, true},
        {"mode 5: tile 0 is not drawn", 0x0000, 0, kObj | kMode5, false},
        {"mode 0: tile 100 is drawn", 0x0000, 100, kObj, true},
        {"mode 2: tile 100 is drawn", 0x0000, 100, kObj | kMode2, true},
        {"mode 6: tile 100 is drawn", 0x0000, 100, kObj | 6, true},
    };
    constexpr u16 kSprite = bgr(31, 31, 0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.backdrop(kBackdrop);
        // The byte 0x11 is two 4bpp texels of index 1, so all tiles are solid and the tile number
        // decides whether the sprite is drawn, not how it looks.
        s.fill_obj_tiles(0x11);
        s.affine_group(0, 256, 0, 0, 256);
        s.solid_sprite(0, 20, 20, 0, kSprite, c.attr0_extra, c.tile);
        s.dispcnt = c.dispcnt;
        s.render_line(26);
        // Inside both the 8 x 8 sprite and the middle of a 16 x 16 double-size box.
        EXPECT_EQ(s.pixel(26, 26), shown(c.drawn ? kSprite : kBackdrop));
    }
}

// An 8 x 8 8bpp sprite at (40, 10) whose texel (tx, ty) is index 1 + tx + 8 ty, drawn
// through affine group matrices; each case lists the texel expected in each box column.
TEST(GbaPpuRenderSprites, AffineSprites) {
    using Texel = std::pair<int, int>;  // (tx, ty); tx = -1: transparent
    constexpr Texel kNone{-1, -1};
    struct Case {
        const char* what;
        u16 attr0_extra;
        unsigned group;
        s16 pa, pb, pc, pd;
        unsigned line;
        std::vector<Texel> columns;
    };
    const Case kCases[] = {
        {"identity matches the regular sprite",
         0,
         0,
         256,
         0,
         0,
         256,
         13,
         {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}}},
        {"double size centres the sprite in a 16-wide box",
         0x0200,
         0,
         256,
         0,
         0,
         256,
         21,
         {kNone,
          kNone,
          kNone,
          kNone,
          {0, 7},
          {1, 7},
          {2, 7},
          {3, 7},
          {4, 7},
          {5, 7},
          {6, 7},
          {7, 7},
          kNone,
          kNone,
          kNone,
          kNone}},
        {"zoomed in twice about the centre",
         0,
         0,
         128,
         0,
         0,
         128,
         13,
         {{2, 3}, {2, 3}, {3, 3}, {3, 3}, {4, 3}, {4, 3}, {5, 3}, {5, 3}}},
        {"mirrored by PA = -1",
         0,
         0,
         -256,
         0,
         0,
         256,
         13,
         {kNone, {7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}, {1, 3}}},
        {"a quarter turn: the screen row walks down a texel column",
         0,
         0,
         0,
         -256,
         256,
         0,
         13,
         {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}}},
        {"group bits 9-13: bit 12 selects group 8, not a flip",
         0,
         8,
         256,
         0,
         0,
         256,
         13,
         {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}}},
        {"a line below the box draws nothing",
         0,
         0,
         256,
         0,
         0,
         256,
         18,
         {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        fill_obj_palette(s);
        std::array<std::array<u8, 8>, 8> pixels{};
        // Indices run from 1 to 64, so no texel is transparent by itself and a backdrop pixel
        // means the sample fell outside the sprite.
        for (unsigned r = 0; r < 8; ++r) {
            for (unsigned col = 0; col < 8; ++col)
                pixels[r][col] = static_cast<u8>(1 + col + 8 * r);
        }
        s.tile8(kObjVram, pixels);
        // Other groups hold a mirror, so reading the wrong one shows.
        for (unsigned g = 0; g < 32; ++g) s.affine_group(g, -256, 0, 0, 256);
        // Must follow the loop, which writes the mirror into all 32 groups, this one included.
        s.affine_group(c.group, c.pa, c.pb, c.pc, c.pd);
        // Bit 8 makes the sprite affine and bit 13 makes it 8bpp. The group number sits in
        // attribute 1 bits 9-13, so group 8 sets bit 12, which is the horizontal flip of a regular
        // sprite.
        s.sprite(0, static_cast<u16>(10 | 0x0100 | 0x2000 | c.attr0_extra),
                 static_cast<u16>(40 | (c.group << 9)), 0);
        s.dispcnt = kObj | kObj1d;
        s.render_line(c.line);
        for (unsigned i = 0; i < c.columns.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "box column " << i);
            const Texel t = c.columns[i];
            const u16 want = t.first < 0
                                 ? kBackdrop
                                 : index_colour(static_cast<unsigned>(1 + t.first + 8 * t.second));
            EXPECT_EQ(s.pixel(40 + i, c.line), shown(want));
        }
        EXPECT_EQ(s.pixel(39, c.line), shown(kBackdrop));
        EXPECT_EQ(s.pixel(40 + static_cast<unsigned>(c.columns.size()), c.line), shown(kBackdrop));
    }
}

// A double-size 64-tall affine sprite has a box 128 lines tall; with the identity matrix its
// texels fill the middle 64 lines of it.
TEST(GbaPpuRenderSprites, DoubleSizeBoxesReach128Lines) {
    Scene s;
    s.backdrop(kBackdrop);
    s.fill_obj_tiles(0x11);
    s.obj_colour(1, bgr(31, 31, 31));
    s.affine_group(0, 256, 0, 0, 256);
    s.sprite(0, static_cast<u16>(10 | 0x0300 | 0x8000), static_cast<u16>(50 | 0xC000),
             0);  // 32 x 64
    s.dispcnt = static_cast<u16>(kObj | kObj1d);
    s.render();
    expect_picture(s, [](unsigned x, unsigned y) {
        const bool drawn = x >= 50 + 16 && x < 50 + 48 && y >= 10 + 32 && y < 10 + 96;
        return drawn ? bgr(31, 31, 31) : kBackdrop;
    });
}

// Texel bytes at or past 0x18000 are transparent rather than read out of bounds.
TEST(GbaPpuRenderSprites, TexelsPastVramEndAreTransparent) {
    struct Case {
        const char* what;
        u16 attr0_extra;  // colour depth, affine
        u16 size_bits;    // attribute 1 size
        u16 tile;
        bool map_1d;
        unsigned drawn_columns, drawn_rows;  // drawn: the top-left block of this size
    };
    // Tile 1023 starts at 0x17FE0 with 32 bytes left: one 4bpp tile, or the first 4 rows of an
    // 8bpp one. In 2D the tile to its right would start at 0x18000; in 1D from tile 1022, the
    // lower row would be tiles 1024 and 1025.
    constexpr Case kCases[] = {
        {"4bpp 2D 16 x 16 at tile 1023: only the top-left tile lies in VRAM", 0, 0x4000, 1023,
         false, 8, 8},
        {"4bpp 1D 16 x 16 at tile 1022: the top row of tiles lies in VRAM", 0, 0x4000, 1022, true,
         16, 8},
        {"8bpp 1D 8 x 8 at tile 1023: rows 0-3 lie in VRAM", 0x2000, 0, 1023, true, 8, 4},
        {"8bpp affine 8 x 8 at tile 1023: rows 0-3 lie in VRAM", 0x2100, 0, 1023, true, 8, 4},
    };
    constexpr u16 kSprite = bgr(0, 31, 31);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.backdrop(kBackdrop);
        s.fill_obj_tiles(0x11);
        s.obj_colour(1, kSprite);
        // The fill byte 0x11 reads as index 1 in 4bpp but as index 17 in 8bpp, so both entries get
        // the sprite colour.
        s.obj_colour(0x11, kSprite);
        s.affine_group(0, 256, 0, 0, 256);
        s.sprite(0, static_cast<u16>(30 | c.attr0_extra), static_cast<u16>(50 | c.size_bits),
                 c.tile);
        s.dispcnt = static_cast<u16>(kObj | (c.map_1d ? kObj1d : 0));
        s.render();
        expect_picture(s, [&](unsigned x, unsigned y) {
            const bool drawn =
                x >= 50 && x < 50 + c.drawn_columns && y >= 30 && y < 30 + c.drawn_rows;
            return drawn ? kSprite : kBackdrop;
        });
    }
}

// All 128 entries are evaluated on a line: 127 large sprites at x = 0 do not crowd out the
// last one.
TEST(GbaPpuRenderSprites, NoLimitOfSpritesPerLine) {
    Scene s;
    s.backdrop(kBackdrop);
    s.fill_obj_tiles(0x11);
    const auto bank_colour = [](unsigned bank) { return bgr(bank * 2, 31 - bank, 5); };
    for (unsigned i = 0; i < 128; ++i) {
        s.solid_sprite(i, i == 127 ? 176 : 0, 0, 0, bank_colour(i & 15));
        // Replaces the whole of attribute 1, so x is written again along with the size; it has to
        // come after solid_sprite, which sets up the entry.
        Scene::put16(s.oam, i * 8 + 2, static_cast<u16>((i == 127 ? 176 : 0) | 0xC000));  // 64 x 64
    }
    s.dispcnt = kObj;
    s.render_line(10);
    EXPECT_EQ(s.pixel(0, 10), shown(bank_colour(0)));
    EXPECT_EQ(s.pixel(63, 10), shown(bank_colour(0)));
    EXPECT_EQ(s.pixel(100, 10), shown(kBackdrop));
    // Column 200 lies in 176 to 239, covered by entry 127 alone, whose bank is 127 & 15 = 15.
    EXPECT_EQ(s.pixel(200, 10), shown(bank_colour(15)));
}

}  // namespace
