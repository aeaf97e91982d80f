/*
 * Draws single background layers from hand-built video memory and compares the pixels with colours
 * worked out here. A test fills a Scene with tiles or bitmap pixels, map entries, palette and
 * registers, renders one line or the whole picture, and passes the expected 15-bit colour through
 * shown before comparing. Palette entries and test patterns are chosen so that a wrong texel,
 * tile, bank or page gives a wrong colour, and the backdrop stands for places where the layer
 * shows nothing. Text maps come first, then affine planes, the choice of layers per mode and the
 * bitmap modes.
 */
#include <gtest/gtest.h>

#include <array>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

constexpr u16 kBackdrop = bgr(2, 3, 4);

// A distinct colour for every palette index.
u16 index_colour(unsigned index) {
    // The factors add up to index x 0x424, kept to 15 bits. That product repeats only after 8192
    // indices, so the 256 used here stay distinct even though it wraps from index 31 on. Index 5
    // gives 0x14B4.
    return static_cast<u16>((index * 0x0421 + index * 3) & 0x7FFF);
}

// Entry 0 is left to the backdrop, since index 0 is transparent in a background tile.
void fill_palette(Scene& s) {
    for (unsigned i = 1; i < 256; ++i) s.bg_colour(i, index_colour(i));
    s.backdrop(kBackdrop);
}

// Tile texels: pattern[row][column].
using Tile = std::array<std::array<u8, 8>, 8>;

// Values stay in 1-15, so no texel is transparent by accident. Each row is shifted by three
// against the one above (row 0 starts at 1, row 1 at 4), which makes flipped or swapped rows and
// columns visible.
Tile pattern_4bpp() {
    Tile t{};
    for (unsigned r = 0; r < 8; ++r) {
        for (unsigned c = 0; c < 8; ++c) t[r][c] = static_cast<u8>((c + 3 * r) % 15 + 1);
    }
    // The hole sits in one corner, so a flip moves it to another.
    t[0][0] = 0;  // one transparent texel
    return t;
}

// Values run from 200 to 255, far above what a 4-bit texel can hold. The last texel would be 200 +
// 7 + 49 = 256, which does not fit a byte; it is the transparent one, set to 0 below.
Tile pattern_8bpp() {
    Tile t{};
    for (unsigned r = 0; r < 8; ++r) {
        for (unsigned c = 0; c < 8; ++c) t[r][c] = static_cast<u8>(200 + c + 7 * r);
    }
    t[7][7] = 0;
    return t;
}

// One tile at map position (1, 1) of a 256 x 256 BG0 map (screen base 0xC000, character
// base 0x4000), shown with flips and scroll. The expected picture samples the tile directly.
TEST(GbaPpuRenderBackgrounds, TextTileWithFlipsAndScroll) {
    struct Case {
        const char* what;
        bool bpp8, hflip, vflip;
        unsigned hofs, vofs;
    };
    constexpr Case kCases[] = {
        {"4bpp plain", false, false, false, 0, 0},
        {"4bpp horizontal flip", false, true, false, 0, 0},
        {"4bpp vertical flip", false, false, true, 0, 0},
        {"4bpp both flips, scrolled by (3, 5)", false, true, true, 3, 5},
        {"4bpp scrolled past the map edge wraps", false, false, false, 250, 252},
        {"8bpp plain", true, false, false, 0, 0},
        {"8bpp both flips, scrolled by (7, 1)", true, true, true, 7, 1},
        {"scrolled so the tile meets the top-left corner", false, false, false, 8, 8},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        fill_palette(s);
        const Tile tile = c.bpp8 ? pattern_8bpp() : pattern_4bpp();
        // Bank 5 covers palette entries 80-95, so a renderer that dropped the bank would show
        // entries 1-15 instead.
        constexpr unsigned kBank = 5;
        if (c.bpp8) {
            // Tile 9 starts at a different address in each depth, because an 8bpp tile takes 64
            // bytes and a 4bpp tile 32.
            s.tile8(0x4000 + 9 * 64, tile);
        } else {
            s.tile4(0x4000 + 9 * 32, tile);
        }
        // Tile number in the low bits, then the two flip bits, then the bank in the top four. Tile
        // 9 with both flips and bank 5 is 0x5C09. An 8bpp tile uses the full palette, so its bank
        // is left at 0.
        const u16 entry = static_cast<u16>(9 | (c.hflip ? 0x400 : 0) | (c.vflip ? 0x800 : 0) |
                                           (c.bpp8 ? 0 : kBank << 12));
        // Row 1, column 1 of a map 32 entries wide is entry 33, at 0xC042. The other entries must
        // lead to transparent texels, as the picture expects the backdrop there.
        Scene::put16(s.vram, 0xC000 + (1 * 32 + 1) * 2, entry);
        // Character base 1 is 0x4000 (units of 0x4000) and screen base 24 is 0xC000 (units of
        // 0x800); bit 7 selects 8bpp.
        s.reg(kBgcnt, static_cast<u16>((1 << 2) | (24 << 8) | (c.bpp8 ? 0x80 : 0)));
        s.reg(kBghofs, static_cast<u16>(c.hofs));
        s.reg(kBgvofs, static_cast<u16>(c.vofs));
        s.dispcnt = kBg0;
        s.render();
        expect_picture(s, [&](unsigned x, unsigned y) -> u16 {
            // The map is 256 pixels wide and high, so scrolled positions wrap: with HOFS 250,
            // screen column 14 reaches 264, which is map column 8, the tile's left edge.
            const unsigned mx = (x + c.hofs) & 255;
            const unsigned my = (y + c.vofs) & 255;
            if (mx < 8 || mx >= 16 || my < 8 || my >= 16) return kBackdrop;
            // The tile covers map columns 8-15, so a flip turns column 8 into texel 7 and column
            // 15 into texel 0.
            const unsigned col = c.hflip ? 15 - mx : mx - 8;
            const unsigned row = c.vflip ? 15 - my : my - 8;
            const unsigned index = tile[row][col];
            if (index == 0) return kBackdrop;
            return index_colour(c.bpp8 ? index : kBank * 16 + index);
        });
    }
}

// Each screen block of a map is filled with its own tile, so the colour at (0, 0) tells
// which block the renderer read.
TEST(GbaPpuRenderBackgrounds, LargeMapsReadTheRightScreenBlock) {
    struct Case {
        const char* what;
        u16 size_bits;
        unsigned hofs, vofs;
        unsigned block;
    };
    // An offset of 300 passes the first 256 pixels and lands 44 pixels into the next block if the
    // map is that large; a 256-pixel side wraps back into the first one. The lower half is block 1
    // in a map one block wide but block 2 in a map two blocks wide.
    constexpr Case kCases[] = {
        {"256 x 256", 0x0000, 300, 300, 0},
        {"512 x 256, right half", 0x4000, 300, 0, 1},
        {"256 x 512, lower half", 0x8000, 0, 300, 1},
        {"512 x 512, upper right", 0xC000, 300, 0, 1},
        {"512 x 512, lower left", 0xC000, 0, 300, 2},
        {"512 x 512 with HOFS = VOFS = 300: fourth block (screen base + 6 KiB)", 0xC000, 300, 300,
         3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.backdrop(kBackdrop);
        // Block b is filled with tile b + 1, whose bytes 0x11 x (b + 1) carry the index b + 1 in
        // both nibbles. Tile, index and colour therefore all name the block.
        for (unsigned b = 0; b < 4; ++b) {
            for (unsigned i = 0; i < 32; ++i)
                s.vram[(b + 1) * 32 + i] = static_cast<u8>(0x11 * (b + 1));
            for (unsigned i = 0; i < 1024; ++i)
                Scene::put16(s.vram, 0x8000 + b * 0x800 + i * 2, static_cast<u16>(b + 1));
            s.bg_colour(b + 1, bgr(31, b * 8, 0));
        }
        // BG1 has its control register 2 bytes after BG0's and its scroll pair 4 bytes after.
        // Screen base 16 is 0x8000, and the character base stays at 0.
        s.reg(kBgcnt + 2, static_cast<u16>(c.size_bits | (16 << 8)));
        s.reg(kBghofs + 4, static_cast<u16>(c.hofs));
        s.reg(kBgvofs + 4, static_cast<u16>(c.vofs));
        s.dispcnt = kBg1;
        s.render_line(0);
        EXPECT_EQ(s.pixel(0, 0), shown(bgr(31, c.block * 8, 0)));
    }
}

// Character base 3 starts at 0xC000, so high tile numbers of an 8bpp background reach past
// the end of VRAM: tile 767's rows end at 0x17FFF, tile 768 starts at 0x18000.
TEST(GbaPpuRenderBackgrounds, TileDataPastVramEndIsTransparent) {
    Scene s;
    fill_palette(s);
    // Fills the upper 32 KiB of VRAM with index 5. An address past the end that was folded back by
    // 0x8000 would land in this area and show colour 5 where the backdrop is expected.
    for (u32 a = 0x10000; a < 0x18000; ++a) s.vram[a] = 5;
    // With 64 bytes per tile from 0xC000, tile 767 starts at 0x17FC0 and tile 640 at 0x16000, both
    // inside. Tiles 768 and 1023 start at 0x18000 and 0x1BFC0, outside. Hence columns 0 and 3 are
    // drawn and columns 1 and 2 are not.
    const u16 tiles[4] = {767, 768, 1023, 640};
    for (unsigned col = 0; col < 4; ++col) Scene::put16(s.vram, 0x800 + col * 2, tiles[col]);
    s.reg(kBgcnt, static_cast<u16>((3 << 2) | 0x80 | (1 << 8)));
    s.dispcnt = kBg0;
    s.render_line(3);
    for (unsigned x = 0; x < 32; ++x) {
        SCOPED_TRACE(x);
        const bool inside = x < 8 || (x >= 24 && x < 32);
        EXPECT_EQ(s.pixel(x, 3), shown(inside ? index_colour(5) : kBackdrop));
    }
}

// An affine plane of 8bpp tiles whose texel (tx, ty) has colour index 1 + (tx & 7) +
// 8 x (ty & 3) + 32 x ((tx >> 3) + (ty >> 3)) % 4, so a sampled texel can be read back from
// the picture.
unsigned plane_index(unsigned tx, unsigned ty) {
    // The result lies in 1-128, so no texel of the plane is transparent. Texel (40, 7) gives 1 + 0
    // + 24 + 32 = 57. Rows 4-7 of a tile repeat rows 0-3, so the index does not identify a texel
    // uniquely.
    return 1 + (tx & 7) + 8 * (ty & 3) + 32 * (((tx >> 3) + (ty >> 3)) % 4);
}

// Writes four tiles, numbered 1-4, and a map of one byte per tile with size / 8 entries per row:
// 16 for a plane of 128, 32 for 256. The tile number advances by one per step right or down, which
// yields the last term of plane_index, so the two must change together.
void build_plane(Scene& s, unsigned size) {
    fill_palette(s);
    for (unsigned t = 0; t < 4; ++t) {
        Tile tile{};
        for (unsigned r = 0; r < 8; ++r) {
            for (unsigned col = 0; col < 8; ++col)
                tile[r][col] = static_cast<u8>(1 + col + 8 * (r & 3) + 32 * t);
        }
        s.tile8(0x4000 + (t + 1) * 64, tile);
    }
    const unsigned tiles = size / 8;
    for (unsigned my = 0; my < tiles; ++my) {
        for (unsigned mx = 0; mx < tiles; ++mx)
            s.vram[0x8000 + my * tiles + mx] = static_cast<u8>(1 + (mx + my) % 4);
    }
}

TEST(GbaPpuRenderBackgrounds, AffinePlaneSamplesTheWalk) {
    struct Spot {
        unsigned x;
        int tx, ty;  // -1: backdrop
    };
    struct Case {
        const char* what;
        u16 cnt_bits;      // size and wrap-around
        // Negative values are stored in 28 bits: 0x0FFFF000 is -16.0 and 0x0FFFFD00 is -3.0.
        u32 ref_x, ref_y;  // register values, 28-bit 20.8
        // PA and PC move the texel position for each pixel to the right, PB and PD for each line
        // down; 256 is one texel.
        s16 pa, pb, pc, pd;
        unsigned line;
        std::array<Spot, 4> spots;
    };
    // The texel is the reference plus x steps, with the fraction dropped: from 0.5 in steps of
    // 1.5, pixels 1, 2 and 3 read 2.0, 3.5 and 5.0, that is 2, 3 and 5. With wrap-around the
    // position is taken modulo the plane size: -16 becomes 112 and 200 becomes 72 in a plane of
    // 128. Without it, a position below 0 or at 128 shows the backdrop.
    const Case kCases[] = {
        {"negative reference, no wrap: backdrop until the walk enters the plane",
         0x0000,
         0x0FFFF000,
         0,
         256,
         0,
         0,
         256,
         0,
         {{{0, -1, -1}, {15, -1, -1}, {16, 0, 0}, {144, -1, -1}}}},
        {"negative reference with wrap-around",
         0x2000,
         0x0FFFF000,
         0,
         256,
         0,
         0,
         256,
         0,
         {{{0, 112, 0}, {15, 127, 0}, {16, 0, 0}, {144, 0, 0}}}},
        {"half steps repeat texels",
         0x0000,
         0,
         0,
         128,
         0,
         0,
         256,
         0,
         {{{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {239, 119, 0}}}},
        {"fractional start and 1.5 steps",
         0x0000,
         0x80,
         0,
         0x180,
         0,
         0,
         256,
         0,
         {{{0, 0, 0}, {1, 2, 0}, {2, 3, 0}, {3, 5, 0}}}},
        {"a quarter turn walks down the plane",
         0x0000,
         5 << 8,
         0,
         0,
         0,
         256,
         256,
         0,
         {{{0, 5, 0}, {9, 5, 9}, {127, 5, 127}, {128, -1, -1}}}},
        {"mirrored walk runs off the left edge",
         0x0000,
         127 << 8,
         0,
         -256,
         0,
         0,
         256,
         0,
         {{{0, 127, 0}, {127, 0, 0}, {128, -1, -1}, {239, -1, -1}}}},
        {"the line adds PB and PD to the reference",
         0x0000,
         0,
         0,
         256,
         256,
         0,
         256,
         10,
         {{{0, 10, 10}, {1, 11, 10}, {100, 110, 10}, {118, -1, -1}}}},
        {"256 x 256 plane reaches past 128",
         0x4000,
         0,
         3 << 8,
         256,
         0,
         0,
         256,
         0,
         {{{0, 0, 3}, {200, 200, 3}, {239, 239, 3}, {128, 128, 3}}}},
        {"negative Y reference without wrap",
         0x0000,
         0,
         0x0FFFFF00,
         256,
         0,
         0,
         256,
         0,
         {{{0, -1, -1}, {50, -1, -1}, {100, -1, -1}, {239, -1, -1}}}},
        {"unit steps from a reference off the tile grid, with wrap-around",
         0x2000,
         (3 << 8) | 0x40,
         21 << 8,
         256,
         0,
         0,
         256,
         0,
         {{{0, 3, 21}, {124, 127, 21}, {125, 0, 21}, {239, 114, 21}}}},
        {"unit steps entering the plane part-way through a tile",
         0x0000,
         0x0FFFFD00,
         9 << 8,
         256,
         0,
         0,
         256,
         0,
         {{{0, -1, -1}, {2, -1, -1}, {3, 0, 9}, {130, 127, 9}}}},
        {"no step holds one texel for the line",
         0x0000,
         (37 << 8) | 0x80,
         5 << 8,
         0,
         0,
         0,
         256,
         0,
         {{{0, 37, 5}, {1, 37, 5}, {120, 37, 5}, {239, 37, 5}}}},
        {"no step outside the plane without wrap",
         0x0000,
         200 << 8,
         5 << 8,
         0,
         0,
         0,
         256,
         0,
         {{{0, -1, -1}, {239, -1, -1}, {100, -1, -1}, {7, -1, -1}}}},
        {"no step outside the plane with wrap-around",
         0x2000,
         200 << 8,
         0x0FFFFF00,
         0,
         0,
         0,
         256,
         0,
         {{{0, 72, 127}, {239, 72, 127}, {100, 72, 127}, {7, 72, 127}}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // Each size step doubles the side: bits 14-15 at 0 mean 128 texels, at 1 (0x4000) 256.
        const unsigned size = 128u << (c.cnt_bits >> 14);
        build_plane(s, size);
        s.reg(kBgcnt + 4, static_cast<u16>(c.cnt_bits | (1 << 2) | (16 << 8)));
        s.reg(0x20, static_cast<u16>(c.pa));
        s.reg(0x22, static_cast<u16>(c.pb));
        s.reg(0x24, static_cast<u16>(c.pc));
        s.reg(0x26, static_cast<u16>(c.pd));
        s.reg32(0x28, c.ref_x);
        s.reg32(0x2C, c.ref_y);
        s.dispcnt = static_cast<u16>(kMode2 | kBg2);
        s.render_line(c.line);
        for (const Spot& spot : c.spots) {
            SCOPED_TRACE(spot.x);
            // The sign of tx alone marks a backdrop spot, so an entry outside the plane needs -1
            // there even if just its row lies outside.
            const u16 want = spot.tx < 0
                                 ? kBackdrop
                                 : index_colour(plane_index(static_cast<unsigned>(spot.tx),
                                                            static_cast<unsigned>(spot.ty)));
            EXPECT_EQ(s.pixel(spot.x, c.line), shown(want));
        }
    }
}

// Mode 2 draws BG3 from its own registers at 0x30-0x3F.
TEST(GbaPpuRenderBackgrounds, AffineBg3UsesItsOwnRegisters) {
    Scene s;
    build_plane(s, 128);
    s.reg(kBgcnt + 6, static_cast<u16>((1 << 2) | (16 << 8)));
    // PA and PD of BG3 are set to one texel. BG2's registers are left alone, so reading them by
    // mistake would not give this walk.
    s.reg(0x30, 256);
    s.reg(0x36, 256);
    s.reg32(0x38, 40 << 8);
    s.reg32(0x3C, 7 << 8);
    s.dispcnt = static_cast<u16>(kMode2 | kBg3);
    s.render_line(0);
    EXPECT_EQ(s.pixel(0, 0), shown(index_colour(plane_index(40, 7))));
    // From column 40, pixel 87 reaches 127, the last column of the plane, and pixel 88 falls just
    // outside.
    EXPECT_EQ(s.pixel(87, 0), shown(index_colour(plane_index(127, 7))));
    EXPECT_EQ(s.pixel(88, 0), shown(kBackdrop));
}

// The same VRAM reads differently as a text map (16-bit entries, 4bpp tile 257) and as an
// affine map (byte entries, 8bpp tile 1), so the colour tells how each mode drew the layer.
TEST(GbaPpuRenderBackgrounds, ModesChooseTextOrAffineLayers) {
    enum Kind { none, text, affine };
    struct Case {
        u16 mode;
        unsigned bg;
        Kind kind;
    };
    // Lists every pairing of modes 0-2 with the four backgrounds. Where the kind is none the layer
    // is still enabled in DISPCNT, so the backdrop must come from the mode.
    constexpr Case kCases[] = {
        {0, 0, text},   {0, 1, text}, {0, 2, text}, {0, 3, text}, {1, 0, text},   {1, 1, text},
        {1, 2, affine}, {1, 3, none}, {2, 0, none}, {2, 1, none}, {2, 2, affine}, {2, 3, affine},
    };
    constexpr u16 kTextColour = bgr(31, 0, 0), kAffineColour = bgr(0, 31, 0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", BG" << c.bg);
        Scene s;
        s.backdrop(kBackdrop);
        // 0x33 gives index 3 for each 4-bit texel of tile 257, at 0x2020; the 0x22 below is a full
        // 8-bit index in tile 1, at 0x40. The two tiles do not overlap.
        for (u32 a = 0; a < 32; ++a) s.vram[257 * 32 + a] = 0x33;
        for (u32 a = 0; a < 64; ++a) s.vram[64 + a] = 0x22;
        // Two neighbouring bytes 0x01 form the text entry 0x0101, which is tile 257 with no flip
        // and bank 0.
        for (u32 a = 0; a < 0x800; ++a) s.vram[0x8000 + a] = 0x01;
        s.bg_colour(3, kTextColour);
        s.bg_colour(0x22, kAffineColour);
        s.reg(kBgcnt + 2 * c.bg, static_cast<u16>(16 << 8));
        if (c.bg >= 2) s.reg(0x20 + (c.bg - 2) * 0x10, 256);
        s.dispcnt = static_cast<u16>(c.mode | (0x100 << c.bg));
        s.render_line(0);
        const u16 want = c.kind == text     ? kTextColour
                         : c.kind == affine ? kAffineColour
                                            : kBackdrop;
        EXPECT_EQ(s.pixel(0, 0), shown(want));
    }
}

// The page term shifts every pixel by the same amount, so equal positions on the two pages differ
// in colour. The + 1 keeps pixel 0 of page 0 from being black.
u16 direct_colour(u32 pixel, u32 page) {
    return static_cast<u16>((pixel * 37 + page * 5003 + 1) & 0x7FFF);
}

TEST(GbaPpuRenderBackgrounds, BitmapModes) {
    struct Spot {
        unsigned x, y;
        int page;  // -1: backdrop; else the pixel of that page
    };
    struct Case {
        const char* what;
        u16 dispcnt;
        std::array<Spot, 4> spots;
    };
    constexpr Case kCases[] = {
        {"mode 3: 240 x 160 direct colours",
         kMode3 | kBg2,
         {{{0, 0, 0}, {239, 0, 0}, {17, 99, 0}, {239, 159, 0}}}},
        {"mode 3 ignores the frame select",
         kMode3 | kBg2 | kFrame1,
         {{{0, 0, 0}, {5, 5, 0}, {239, 159, 0}, {100, 10, 0}}}},
        {"mode 3 without BG2 enabled",
         kMode3,
         {{{0, 0, -1}, {5, 5, -1}, {239, 159, -1}, {100, 10, -1}}}},
        {"mode 4 page 0", kMode4 | kBg2, {{{1, 0, 0}, {239, 0, 0}, {17, 99, 0}, {239, 159, 0}}}},
        {"mode 4 with frame select reads 0xA000",
         kMode4 | kBg2 | kFrame1,
         {{{1, 0, 1}, {239, 0, 1}, {17, 99, 1}, {239, 159, 1}}}},
        {"mode 4 index 0 is transparent",
         kMode4 | kBg2,
         {{{0, 0, -1}, {0, 1, -1}, {0, 159, -1}, {2, 0, 0}}}},
        {"mode 5: 160 x 128, outside shows what lies behind",
         kMode5 | kBg2,
         {{{159, 127, 0}, {160, 0, -1}, {0, 128, -1}, {239, 159, -1}}}},
        {"mode 5 with frame select",
         kMode5 | kBg2 | kFrame1,
         {{{0, 0, 1}, {159, 127, 1}, {160, 127, -1}, {80, 64, 1}}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        fill_palette(s);
        const unsigned mode = c.dispcnt & 7;
        const unsigned width = mode == 5 ? 160 : 240, height = mode == 5 ? 128 : 160;
        // Mode 3 needs 240 x 160 x 2 = 0x12C00 bytes, which run past 0xA000, so filling a second
        // page there would overwrite part of the picture.
        for (u32 page = 0; page < (mode == 3 ? 1u : 2u); ++page) {
            for (u32 p = 0; p < width * height; ++p) {
                if (mode == 4) {
                    // Index 0 down the left column, elsewhere a per-page pattern.
                    s.vram[page * 0xA000 + p] =
                        static_cast<u8>(p % 240 == 0 ? 0 : 1 + (p + page * 7) % 255);
                } else {
                    Scene::put16(s.vram, page * 0xA000 + p * 2, direct_colour(p, page));
                }
            }
        }
        // Bitmaps use the BG2 walk as well, so PA and PD must be one texel; at zero, all pixels
        // would read the same one.
        s.reg(0x20, 256);
        s.reg(0x26, 256);
        s.dispcnt = c.dispcnt;
        s.render();
        for (const Spot& spot : c.spots) {
            SCOPED_TRACE(testing::Message() << "(" << spot.x << ", " << spot.y << ")");
            // Rows are as long as the bitmap is wide, so mode 5 counts 160 pixels per line, not
            // 240. For backdrop spots neither p nor page is used, since the sign of spot.page is
            // tested first.
            const u32 p = spot.y * width + spot.x;
            const u32 page = static_cast<u32>(spot.page);
            const u16 want = spot.page < 0 ? kBackdrop
                             : mode == 4   ? index_colour(1 + (p + page * 7) % 255)
                                           : direct_colour(p, page);
            EXPECT_EQ(s.pixel(spot.x, spot.y), shown(want));
        }
    }
}

// The bitmap is walked like an affine plane: PA = -1 mirrors it, and a start outside the
// bitmap does not wrap.
TEST(GbaPpuRenderBackgrounds, BitmapFollowsTheAffineWalk) {
    Scene s;
    fill_palette(s);
    for (u32 p = 0; p < 240 * 160; ++p) Scene::put16(s.vram, p * 2, direct_colour(p, 0));
    s.reg(0x20, static_cast<u16>(-256));
    s.reg(0x26, 256);
    s.reg32(0x28, 239 << 8);
    s.dispcnt = static_cast<u16>(kMode3 | kBg2);
    s.render_line(4);
    EXPECT_EQ(s.pixel(0, 4), shown(direct_colour(4 * 240 + 239, 0)));
    EXPECT_EQ(s.pixel(239, 4), shown(direct_colour(4 * 240, 0)));

    s.reg32(0x28, 0x0FFFFF00);  // -1 pixel: column 0 lies left of the bitmap
    s.reg(0x20, 256);
    // The same line is drawn again after the registers change, so the new reference has to take
    // effect without a new Scene.
    s.render_line(4);
    EXPECT_EQ(s.pixel(0, 4), shown(kBackdrop));
    EXPECT_EQ(s.pixel(1, 4), shown(direct_colour(4 * 240, 0)));
}

}  // namespace
