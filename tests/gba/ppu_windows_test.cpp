#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

// Three solid backgrounds; WIN0 shows only BG1, WIN1 only BG2 and the outside nothing, so
// the colour at a pixel names the area it fell in. With no window every layer shows and
// BG0 is in front.
constexpr u16 kColourAll = bgr(31, 0, 0);   // BG0
constexpr u16 kColourWin0 = bgr(0, 31, 0);  // BG1
constexpr u16 kColourWin1 = bgr(0, 0, 31);  // BG2
constexpr u16 kColourOut = bgr(9, 9, 9);    // backdrop

enum Area { all, win0, win1, out };

u16 area_colour(Area a) {
    switch (a) {
    case all:
        return kColourAll;
    case win0:
        return kColourWin0;
    case win1:
        return kColourWin1;
    case out:
        return kColourOut;
    }
    return 0;
}

Scene three_layer_scene() {
    Scene s;
    s.backdrop(kColourOut);
    s.solid_text_bg(0, 0, kColourAll);
    s.solid_text_bg(1, 1, kColourWin0);
    s.solid_text_bg(2, 2, kColourWin1);
    s.reg(kWinin, 0x0402);
    s.reg(kWinout, 0x0000);
    return s;
}

constexpr u16 win(unsigned first, unsigned last) {
    return static_cast<u16>((first << 8) | last);
}

TEST(GbaPpuRenderWindows, RectanglesOfWin0AndWin1) {
    struct Spot {
        unsigned x, y;
        Area area;
    };
    struct Case {
        const char* what;
        u16 windows;  // DISPCNT bits 13-15
        u16 win0h, win0v, win1h, win1v;
        std::vector<Spot> spots;
    };
    const Case kCases[] = {
        {"WIN0 covers left <= x < right and top <= y < bottom",
         kWin0,
         win(10, 20),
         win(5, 15),
         0,
         0,
         {{10, 5, win0}, {19, 14, win0}, {20, 5, out}, {9, 5, out}, {10, 15, out}, {10, 4, out}}},
        {"WIN0V top 100, bottom 20 covers lines 100-159 only",
         kWin0,
         win(0, 240),
         win(100, 20),
         0,
         0,
         {{0, 100, win0}, {0, 159, win0}, {0, 99, out}, {0, 0, out}, {0, 19, out}, {0, 20, out}}},
        {"WIN0V bottom past 160 runs to the last line",
         kWin0,
         win(0, 240),
         win(50, 200),
         0,
         0,
         {{0, 50, win0}, {0, 159, win0}, {0, 49, out}, {0, 0, out}}},
        {"WIN0V bottom 160 ends with the last line",
         kWin0,
         win(0, 240),
         win(50, 160),
         0,
         0,
         {{0, 159, win0}, {0, 49, out}}},
        {"WIN0H left 200, right 10 covers columns 200-239",
         kWin0,
         win(200, 10),
         win(0, 160),
         0,
         0,
         {{200, 0, win0}, {239, 0, win0}, {0, 0, out}, {5, 0, out}, {9, 0, out}, {199, 0, out}}},
        {"WIN0H right past 240 runs to the edge",
         kWin0,
         win(230, 250),
         win(0, 160),
         0,
         0,
         {{229, 7, out}, {230, 7, win0}, {239, 7, win0}}},
        {"equal left and right edges make an empty window",
         kWin0,
         win(50, 50),
         win(0, 160),
         0,
         0,
         {{49, 7, out}, {50, 7, out}, {51, 7, out}}},
        {"WIN0 takes precedence over WIN1",
         kWin0 | kWin1,
         win(0, 100),
         win(0, 160),
         win(0, 200),
         win(0, 160),
         {{50, 50, win0}, {99, 50, win0}, {100, 50, win1}, {199, 50, win1}, {200, 50, out}}},
        {"a disabled WIN0 leaves its area to WIN1",
         kWin1,
         win(0, 100),
         win(0, 160),
         win(0, 200),
         win(0, 160),
         {{50, 50, win1}, {210, 50, out}}},
        {"each window has its own vertical range",
         kWin0 | kWin1,
         win(0, 240),
         win(0, 10),
         win(0, 240),
         win(0, 160),
         {{5, 5, win0}, {5, 9, win0}, {5, 10, win1}, {5, 159, win1}}},
        {"no window enabled: every layer everywhere",
         0,
         win(0, 100),
         win(0, 160),
         0,
         0,
         {{0, 0, all}, {150, 80, all}, {239, 159, all}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s = three_layer_scene();
        s.dispcnt |= c.windows;
        s.reg(kWin0h, c.win0h);
        s.reg(kWin0v, c.win0v);
        s.reg(kWin1h, c.win1h);
        s.reg(kWin1v, c.win1v);
        s.render();
        for (const Spot& spot : c.spots) {
            SCOPED_TRACE(testing::Message() << "(" << spot.x << ", " << spot.y << ")");
            EXPECT_EQ(s.pixel(spot.x, spot.y), shown(area_colour(spot.area)));
        }
    }
}

// OBJ tile 1: the left four columns opaque (index 1), the right four transparent.
void half_opaque_obj_tile(Scene& s) {
    for (unsigned r = 0; r < 8; ++r) {
        s.vram[kObjVram + 32 + r * 4] = 0x11;
        s.vram[kObjVram + 32 + r * 4 + 1] = 0x11;
    }
}

TEST(GbaPpuRenderWindows, ObjWindowFollowsOpaqueTexels) {
    Scene s = three_layer_scene();
    half_opaque_obj_tile(s);
    s.obj_colour(1, bgr(31, 31, 31));
    // An OBJ-window sprite at (16, 16); WINOUT: OBJ window shows BG1, outside BG2.
    s.sprite(0, 0x0800 | 16, 16, 1);
    s.reg(kWinout, 0x0204);
    s.dispcnt |= kObj | kObjWin;
    s.render();
    expect_picture(s, [](unsigned x, unsigned y) {
        const bool marked = x >= 16 && x < 20 && y >= 16 && y < 24;
        return marked ? kColourWin0 : kColourWin1;
    });

    // WIN0 is above the OBJ window.
    s.dispcnt |= kWin0;
    s.reg(kWin0h, win(0, 18));
    s.reg(kWin0v, win(0, 160));
    s.reg(kWinin, 0x0001);
    s.render_line(16);
    EXPECT_EQ(s.pixel(17, 16), shown(kColourAll));
    EXPECT_EQ(s.pixel(18, 16), shown(kColourWin0));

    // Without DISPCNT bit 15 the sprite marks nothing: the column is outside.
    s.dispcnt &= static_cast<u16>(~kObjWin);
    s.render_line(16);
    EXPECT_EQ(s.pixel(18, 16), shown(kColourWin1));
}

TEST(GbaPpuRenderWindows, ObjWindowMarking) {
    struct Case {
        const char* what;
        u16 attr0, attr1, attr2;
        u16 dispcnt;
        unsigned line;
        unsigned first, last;  // marked columns first..last - 1
    };
    constexpr Case kCases[] = {
        {"regular OBJ-window sprite marks its opaque texels", 0x0800, 16, 1, 0, 3, 16, 20},
        {"horizontal flip", 0x0800, 16 | 0x1000, 1, 0, 3, 20, 24},
        {"disabled entry (bit 9) marks nothing", 0x0A00, 16, 1, 0, 3, 0, 0},
        {"a normal sprite marks nothing", 0x0000, 16, 1, 0, 3, 0, 0},
        {"a semi-transparent sprite marks nothing", 0x0400, 16, 1, 0, 3, 0, 0},
        {"shape 3 marks nothing", 0xC800, 16, 1, 0, 3, 0, 0},
        {"a bitmap mode hides tiles below 512", 0x0800, 16, 1, kMode3, 3, 0, 0},
        {"the line outside the sprite", 0x0800, 16, 1, 0, 8, 0, 0},
        {"affine double size: the texels sit in the middle of the box", 0x0B00, 16, 1, 0, 8, 20,
         24},
        {"clipped at the left edge", 0x0800, 0x1FE, 1, 0, 3, 0, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        half_opaque_obj_tile(s);
        s.affine_group(0, 256, 0, 0, 256);
        s.sprite(0, c.attr0, c.attr1, c.attr2);
        std::array<bool, 240> marks{};
        marks[239] = true;  // set by the caller: must stay
        gba::mark_obj_window_scanline(marks, c.line, c.dispcnt, s.memory());
        for (unsigned x = 0; x < 239; ++x) {
            EXPECT_EQ(marks[x], x >= c.first && x < c.last) << "column " << x;
        }
        EXPECT_TRUE(marks[239]);
    }
}

TEST(GbaPpuRenderWindows, WindowsGateSpritesAndEffects) {
    struct Case {
        const char* what;
        u16 winin, winout;
        u16 bldcnt, bldalpha, bldy;
        bool semi;
        u16 inside, outside;  // WIN0 covers columns 0-3
    };
    constexpr u16 kBg = bgr(0, 0, 31), kSprite = bgr(31, 0, 0);
    constexpr Case kCases[] = {
        {"sprites only where the window has bit 4", 0x0011, 0x0001, 0, 0, 0, false, kSprite, kBg},
        {"brightness only where the window has bit 5", 0x0021, 0x0001, 0x0081, 0, 16, false, 0x7FFF,
         kBg},
        {"the backdrop is a first target only where the window has bit 5", 0x0020, 0x0000, 0x00A0,
         0, 16, false, 0x7FFF, 0},
        {"a semi-transparent sprite blends even without the effects bit", 0x0011, 0x0031, 0x0100,
         0x0808, 0, true, bgr(16, 0, 16), bgr(16, 0, 16)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.backdrop(0);
        if ((c.winin | c.winout) & 1) s.solid_text_bg(0, 0, kBg);
        s.fill_obj_tiles(0x11);
        s.solid_sprite(0, 0, 0, 0, kSprite, c.semi ? 0x0400 : 0);
        s.dispcnt |= kObj | kWin0;
        s.reg(kWin0h, win(0, 4));
        s.reg(kWin0v, win(0, 160));
        s.reg(kWinin, c.winin);
        s.reg(kWinout, c.winout);
        s.reg(kBldcnt, c.bldcnt);
        s.reg(kBldalpha, c.bldalpha);
        s.reg(kBldy, c.bldy);
        s.render_line(0);
        EXPECT_EQ(s.pixel(3, 0), shown(c.inside)) << "inside WIN0";
        EXPECT_EQ(s.pixel(4, 0), shown(c.outside)) << "outside";
    }
}

}  // namespace
