// The line cache against lines drawn with nothing kept: the same pixels on every line of busy
// random scenes, also when OAM, the window registers or the memory drawn from change between
// two lines of a frame (the change shows from the next line), and through the picture unit.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "gba/ppu.h"
#include "gba/ppu_line_cache.h"
#include "ppu_scene.h"

namespace {

using namespace ppu_test;

// Draws the frame twice, line by line: once with `cache`, once with nothing kept, calling
// `between(line)` on the scene before each line; every line must come out the same.
void expect_same_frame(Scene& s, gba::PictureLineCache& cache, const std::function<void(Scene&, unsigned)>& between,
                       const char* what) {
    std::vector<u8> cached(gba::kScreenFrameBytes);
    std::vector<u8> plain(gba::kScreenFrameBytes);
    const Scene start = s;
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) {
        between(s, line);
        gba::render_scanline_cached(cached.data(), line, s.dispcnt, s.memory(), s.view, cache);
    }
    s = start;
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) {
        between(s, line);
        gba::render_scanline_impl<false, false, false>(plain.data(), line, s.dispcnt, s.memory(), s.view);
    }
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) {
        const std::size_t at = line * gba::kLineBytes;
        if (std::memcmp(cached.data() + at, plain.data() + at, gba::kLineBytes) != 0) {
            ADD_FAILURE() << what << ": line " << line << " differs";
            return;
        }
    }
}

void no_change(Scene&, unsigned) {}

TEST(GbaPpuLineCache, SamePicturesAsUncachedLines) {
    // Modes 0-5, with and without the OBJ window, a few seeds each; one cache for all of them,
    // so each scene also follows another's memory.
    gba::PictureLineCache cache;
    for (u16 mode = 0; mode <= 5; ++mode) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            for (const bool obj_window : {false, true}) {
                Scene s = random_scene(seed * 31 + mode, mode);
                s.dispcnt = static_cast<u16>((s.dispcnt & 0x7F7F) | kObj | (obj_window ? kObjWin : 0));
                SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed << " obj window " << obj_window);
                expect_same_frame(s, cache, no_change, "still scene");
                // The same frame again, with the lists kept from the first.
                expect_same_frame(s, cache, no_change, "second frame");
            }
        }
    }
}

TEST(GbaPpuLineCache, ChangesBetweenLinesShowFromTheNextLine) {
    struct Case {
        const char* what;
        std::function<void(Scene&, unsigned)> between;
    };
    const Case cases[] = {
        // Byte-wide, halfword and word stores into OAM mid-frame: positions, shapes, modes,
        // tiles and affine parameters.
        {"attribute 0 byte", [](Scene& s, unsigned line) { s.oam[(line % 128) * 8] = static_cast<u8>(line * 3); }},
        {"attribute 0 mode bits",
         [](Scene& s, unsigned line) {
             if (line % 4 == 0) s.oam[(line / 4) * 8 + 1] ^= 0x0C;  // normal <-> OBJ window
         }},
        {"attribute 1 halfword",
         [](Scene& s, unsigned line) { Scene::put16(s.oam, (line * 5 % 128) * 8 + 2, static_cast<u16>(line * 77)); }},
        {"attribute 2 word",
         [](Scene& s, unsigned line) {
             const u32 word = line * 0x01234567u;
             std::memcpy(s.oam.data() + (line * 7 % 128) * 8 + 4, &word, 4);
         }},
        {"affine parameters", [](Scene& s, unsigned line) { s.oam[(line % 32) * 32 + 6 + (line % 4) * 8] ^= 0x55; }},
        {"whole OAM on line 80",
         [](Scene& s, unsigned line) {
             if (line != 80) return;
             std::mt19937 rng(80);
             for (auto& b : s.oam) b = static_cast<u8>(rng());
         }},
        // Window registers and the display's window bits per line, as raster effects do.
        {"window edges",
         [](Scene& s, unsigned line) {
             s.reg(kWin0h, static_cast<u16>(((line % 100) << 8) | (100 + line % 140)));
             s.reg(kWin1v, static_cast<u16>((line / 2) << 8 | (line + 20)));
         }},
        {"window layers",
         [](Scene& s, unsigned line) {
             if (line % 3 == 0) s.reg(kWinin, static_cast<u16>(line * 0x0101 & 0x3F3F));
             if (line % 5 == 0) s.reg(kWinout, static_cast<u16>(line * 0x0303 & 0x3F3F));
         }},
        {"window enables",
         [](Scene& s, unsigned line) { s.dispcnt = static_cast<u16>((s.dispcnt & 0x1FFF) | ((line % 8) << 13)); }},
        {"display mode", [](Scene& s, unsigned line) { s.dispcnt = static_cast<u16>((s.dispcnt & ~7) | (line / 20 % 6)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gba::PictureLineCache cache;
        for (const u16 mode : {u16{0}, u16{1}, u16{4}}) {
            Scene s = random_scene(100 + mode, mode);
            s.dispcnt = static_cast<u16>(s.dispcnt | kObj | kObjWin);
            expect_same_frame(s, cache, c.between, c.what);
        }
    }
}

TEST(GbaPpuLineCache, FollowsTheMemoryItIsGiven) {
    // Two consoles' memories drawn alternately through one cache, as a presentation view does:
    // each line shows the sprites of the memory it was drawn from.
    Scene a = random_scene(5, 0);
    Scene b = random_scene(6, 0);
    a.dispcnt = b.dispcnt = static_cast<u16>((a.dispcnt & 0x7FF8) | kObj | kObjWin);
    b.io = a.io;
    b.vram = a.vram;
    b.palette = a.palette;
    gba::PictureLineCache cache;
    std::vector<u8> cached(gba::kScreenFrameBytes);
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) {
        const Scene& s = line % 2 == 0 ? a : b;
        gba::render_scanline_cached(cached.data(), line, s.dispcnt, s.memory(), s.view, cache);
        gba::render_scanline_impl<false, false, false>(a.frame.data(), line, s.dispcnt, s.memory(), s.view);
    }
    EXPECT_EQ(cached, a.frame);
}

TEST(GbaPpuLineCache, PictureUnitShowsOamWritesFromTheNextLine) {
    // The unit's own lines: OAM rewritten after line 60 (as a store or DMA into the console's
    // OAM would) must show from line 61 on, and the state as it was before on lines 0-60.
    Scene s = random_scene(9, 0);
    s.dispcnt = static_cast<u16>(s.dispcnt | kObj | kObjWin);
    gba::GbaPpu ppu;
    ppu.picture_memory = s.memory();
    Scene expected = s;
    std::mt19937 rng(11);
    std::vector<u8> later_oam(gba::kOamBytes);
    for (auto& b : later_oam) b = static_cast<u8>(rng());
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) {
        if (line == 61) {
            std::memcpy(s.oam.data(), later_oam.data(), gba::kOamBytes);
            std::memcpy(expected.oam.data(), later_oam.data(), gba::kOamBytes);
        }
        ppu.render_scanline(line, s.dispcnt);
        expected.render_line(line);
    }
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) {
        ASSERT_EQ(std::memcmp(ppu.working_row(line), expected.frame.data() + line * gba::kLineBytes, gba::kLineBytes), 0)
            << "line " << line;
    }
}

}  // namespace
