/*
 * Checks how a finished line is put together: which rows are written, how a 15-bit colour becomes
 * three output bytes, and which layer wins a column. The tests build a fresh Scene for each case,
 * fill it through the shared helpers, render one line or the whole frame, and compare the bytes.
 * The background helper also switches its layer on in dispcnt, so later settings are OR-ed into
 * that register, while sprites need kObj added by the test itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

TEST(GbaPpuRenderCompose, LinesPastTheScreenLeaveTheBufferUntouched) {
    // No layer, forced blank and normal drawing are tried in turn, because the line check has to
    // come before each of them: a check placed after the blank fill would leave white bytes
    // behind.
    for (u16 dispcnt : {u16{0}, kForcedBlank, static_cast<u16>(kBg0 | kObj)}) {
        SCOPED_TRACE(dispcnt);
        Scene s;
        s.dispcnt = dispcnt;
        // Full red widens to 255, 0, 0, and none of these bytes equals the 0x5A fill, so a written
        // pixel shows up.
        s.backdrop(bgr(31, 0, 0));
        // Room for every line of the frame, so a stray row write would land in the buffer.
        std::vector<u8> out(gba::kLineBytes * 228, 0x5A);
        for (unsigned line : {160u, 161u, 227u, 1000u}) {
            gba::render_scanline_impl<false, false, false>(out.data(), line, s.dispcnt, s.memory(), s.view);
        }
        EXPECT_EQ(out, std::vector<u8>(gba::kLineBytes * 228, 0x5A));
    }
}

TEST(GbaPpuRenderCompose, ForcedBlankLineIsWhiteAndTouchesOnlyItsRow) {
    Scene s;
    s.solid_text_bg(0, 0, bgr(3, 4, 5));
    s.dispcnt |= kForcedBlank;
    // 0x11 differs from white and from the background's bytes 24, 33, 41, so row 7 fails both when
    // it is skipped and when it is drawn normally.
    std::fill(s.frame.begin(), s.frame.end(), u8{0x11});
    s.render_line(7);
    for (std::size_t i = 0; i < s.frame.size(); ++i) {
        const bool row7 = i >= 7 * gba::kLineBytes && i < 8 * gba::kLineBytes;
        ASSERT_EQ(s.frame[i], row7 ? 0xFF : 0x11) << "byte " << i;
    }
}

TEST(GbaPpuRenderCompose, ChannelsWidenToEightBitsInRgbOrder) {
    struct Case {
        const char* what;
        u16 colour;
        u8 r, g, b;
    };
    // A 5-bit value c widens to c << 3 | c >> 2, so its top bits fill the low end: 16 gives 128 +
    // 4 = 132, 30 gives 240 + 7 = 247, and 31 reaches 255.
    constexpr Case kCases[] = {
        {"black", 0x0000, 0, 0, 0},
        {"full red", 0x001F, 255, 0, 0},
        {"full green", 0x03E0, 0, 255, 0},
        {"full blue", 0x7C00, 0, 0, 255},
        {"1, 2, 3", bgr(1, 2, 3), 8, 16, 24},
        {"16, 4, 30", bgr(16, 4, 30), 132, 33, 247},
        {"bit 15 plays no part in a plain pixel", static_cast<u16>(0x8000 | bgr(7, 9, 11)), 57, 74,
         90},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.backdrop(c.colour);
        s.render();
        for (unsigned y : {0u, 159u}) {
            for (unsigned x : {0u, 239u}) {
                const std::size_t at = (y * 240 + x) * 3;
                EXPECT_EQ(s.frame[at], c.r);
                EXPECT_EQ(s.frame[at + 1], c.g);
                EXPECT_EQ(s.frame[at + 2], c.b);
            }
        }
    }
}

// Which layer is in front at one column: two backgrounds and two sprites (OAM 0 and 5), each
// absent when its priority is -1.
TEST(GbaPpuRenderCompose, LayerOrderFollowsPriorityThenKind) {
    constexpr u16 kBg0Colour = bgr(31, 0, 0), kBg1Colour = bgr(0, 31, 0);
    constexpr u16 kSprite0Colour = bgr(0, 0, 31), kSprite5Colour = bgr(31, 31, 0);
    constexpr u16 kBackdrop = bgr(5, 5, 5);
    struct Case {
        const char* what;
        int bg0, bg1, sprite0, sprite5;
        u16 front;
    };
    constexpr Case kCases[] = {
        {"equal priority: BG0 in front of BG1", 2, 2, -1, -1, kBg0Colour},
        {"lower priority value in front: BG1 over BG0", 1, 0, -1, -1, kBg1Colour},
        {"equal priority: a sprite in front of BG0", 0, -1, 0, -1, kSprite0Colour},
        {"equal priority: a sprite in front of BG1", -1, 3, -1, 3, kSprite5Colour},
        {"a priority-1 sprite is behind a priority-0 background", 0, -1, 1, -1, kBg0Colour},
        {"sprite 0 in front of sprite 5 at equal priority", -1, -1, 2, 2, kSprite0Colour},
        {"priority beats OAM order", -1, -1, 1, 0, kSprite5Colour},
        {"nothing drawn: the backdrop", -1, -1, -1, -1, kBackdrop},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.backdrop(kBackdrop);
        s.fill_obj_tiles(0x11);
        if (c.bg0 >= 0) s.solid_text_bg(0, static_cast<unsigned>(c.bg0), kBg0Colour);
        if (c.bg1 >= 0) s.solid_text_bg(1, static_cast<unsigned>(c.bg1), kBg1Colour);
        if (c.sprite0 >= 0)
            s.solid_sprite(0, 20, 30, static_cast<unsigned>(c.sprite0), kSprite0Colour);
        if (c.sprite5 >= 0)
            s.solid_sprite(5, 20, 30, static_cast<unsigned>(c.sprite5), kSprite5Colour);
        s.dispcnt |= kObj;
        s.render_line(33);
        EXPECT_EQ(s.pixel(24, 33), shown(c.front));
    }
}

TEST(GbaPpuRenderCompose, ModesSixAndSevenShowOnlyBackdropAndSprites) {
    for (u16 mode : {u16{6}, u16{7}}) {
        SCOPED_TRACE(mode);
        Scene s;
        s.backdrop(bgr(1, 2, 3));
        s.solid_text_bg(0, 0, bgr(31, 0, 0));
        s.solid_text_bg(1, 0, bgr(31, 0, 0));
        s.solid_text_bg(2, 0, bgr(31, 0, 0));
        s.solid_text_bg(3, 0, bgr(31, 0, 0));
        // Bitmap-like data everywhere, too.
        for (u32 a = 0; a < 0x10000; ++a) s.vram[a] = static_cast<u8>(a * 7 + 1);
        s.fill_obj_tiles(0x11);
        s.solid_sprite(0, 100, 50, 0, bgr(0, 31, 0));
        s.dispcnt |= static_cast<u16>(mode | kObj);
        s.render();
        expect_picture(s, [](unsigned x, unsigned y) {
            const bool sprite = x >= 100 && x < 108 && y >= 50 && y < 58;
            return sprite ? bgr(0, 31, 0) : bgr(1, 2, 3);
        });
    }
}

}  // namespace
