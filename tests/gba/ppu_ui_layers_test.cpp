// The UI-layer renderer: picture A is the native picture, picture B leaves out chosen layers
// and sprites, the mask marks BG0's opaque pixels, and bad jobs are refused untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gba/ppu_foreign.h"
#include "gba/ppu_ui_layers.h"
#include "ppu_scene.h"

namespace {

using namespace ppu_test;

// Draws one job through gba::render_ui_layers into two RGB pictures and a mask, all prefilled with
// a marker byte, so a test can tell pixels that were written from pixels left alone. A test sets
// up a Scene, builds a UiRun from it, adjusts the job, calls run() and then reads the buffers. The
// Scene's own render serves as the reference for whole pictures; the other tests check single
// pixels on either side of an edge. Registers are copied when the UiRun is built, while VRAM, OAM
// and palette are read from the Scene itself.
constexpr u8 kUnwritten = 0xAB;

// Owns the register block, regions and output buffers that job and output point into. The Scene
// must outlive it, and a copied UiRun would still point at the first one's buffers.
struct UiRun {
    std::vector<u8> io = std::vector<u8>(0x400, 0);
    std::vector<gba::GbaUiLayerRegion> regions;
    gba::GbaUiLayerJob job{};
    std::vector<u8> rgb_a = std::vector<u8>(gba::kScreenFrameBytes, kUnwritten);
    std::vector<u8> rgb_b = std::vector<u8>(gba::kScreenFrameBytes, kUnwritten);
    std::vector<u8> mask = std::vector<u8>(240 * 160, kUnwritten);
    gba::GbaUiLayerOutput output{};
    gba::WideView view;  // of the unit the job's state was drawn for

    explicit UiRun(const Scene& s, std::vector<gba::GbaUiLayerRegion> r = {{0, 0, 240, 160}}) : regions(std::move(r)) {
        std::copy(s.io.begin(), s.io.end(), io.begin());
        // Scene keeps DISPCNT in a field of its own, so it goes into bytes 0 and 1 after the copy,
        // low byte first.
        io[0] = static_cast<u8>(s.dispcnt);
        io[1] = static_cast<u8>(s.dispcnt >> 8);
        job.io = io.data();
        job.io_size = io.size();
        job.vram = s.vram.data();
        job.vram_size = s.vram.size();
        job.oam = s.oam.data();
        job.oam_size = s.oam.size();
        job.palette = s.palette.data();
        job.palette_size = s.palette.size();
        output = {rgb_a.data(), rgb_a.size(), rgb_b.data(), rgb_b.size(), mask.data(), mask.size()};
    }
    // The region pointer and count are taken here, not in the constructor, because tests replace
    // the regions afterwards and the vector may then move its storage.
    bool run() {
        job.regions = regions.data();
        job.region_count = regions.size();
        return gba::render_ui_layers(job, output, view);
    }
    // Three bytes per pixel, 240 pixels per row: (12, 10) starts at byte (10 * 240 + 12) * 3 =
    // 7236.
    static Rgb at(const std::vector<u8>& rgb, unsigned x, unsigned y) {
        const std::size_t i = (static_cast<std::size_t>(y) * 240 + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    bool untouched() const {
        const auto clean = [](const std::vector<u8>& v) {
            return std::all_of(v.begin(), v.end(), [](u8 b) { return b == kUnwritten; });
        };
        return clean(rgb_a) && clean(rgb_b) && clean(mask);
    }
};

// A busy mode-0 scene that the UI-layer entry accepts: BG0 is a 4bpp 256 x 256 map.
Scene accepted_scene(unsigned seed) {
    Scene s = random_scene(seed, 0);
    // Clears bit 7 (8bpp) and bits 14-15 (map size) of BG0's control register; either setting gets
    // the job refused, as RefusedJobsWriteNothing shows.
    s.reg(kBgcnt, static_cast<u16>((s.io[kBgcnt] | (s.io[kBgcnt + 1] << 8)) & 0x3F7F));
    // Keeps the layer and window enables and the sprite mapping bit (bit 6); clears the mode and
    // forced blank (bit 7).
    s.dispcnt = static_cast<u16>(s.dispcnt & 0xFF40);
    return s;
}

TEST(UiLayers, PictureAIsTheNativePicture) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        Scene s = accepted_scene(seed);
        s.render();
        UiRun r(s);
        ASSERT_TRUE(r.run());
        EXPECT_EQ(r.rgb_a, s.frame);
        // Bit 15 enables the OBJ window, which picture B ignores when no sprites are chosen, so B
        // can differ from the native frame there.
        if ((s.dispcnt & 0x8000) == 0) {
            EXPECT_EQ(r.rgb_b, s.frame);  // nothing excluded or chosen
        }
    }
}

TEST(UiLayers, EmptyJobAndRegionCoverage) {
    Scene s;
    s.backdrop(bgr(5, 5, 5));
    UiRun none(s, {});
    EXPECT_TRUE(none.run());
    EXPECT_TRUE(none.untouched());

    // Spans columns -20 to 19 and rows 10 and 11; only columns 0 to 19 lie on the screen, and rows
    // 9 and 12 must keep the marker.
    UiRun left(s, {{-20, 10, 40, 2}});
    ASSERT_TRUE(left.run());
    for (unsigned x = 0; x < 240; ++x) {
        const bool covered = x < 20;
        EXPECT_EQ(UiRun::at(left.rgb_a, x, 10) == shown(bgr(5, 5, 5)), covered) << x;
        EXPECT_EQ(left.mask[10 * 240 + x] == kUnwritten, !covered) << x;
    }
    EXPECT_EQ(UiRun::at(left.rgb_a, 5, 9), (Rgb{kUnwritten, kUnwritten, kUnwritten}));
    EXPECT_EQ(UiRun::at(left.rgb_a, 5, 12), (Rgb{kUnwritten, kUnwritten, kUnwritten}));
}

TEST(UiLayers, RefusedJobsWriteNothing) {
    struct Case {
        const char* what;
        // Runs after the UiRun is built, so register edits must go to r.io; changes to the Scene's
        // registers would no longer reach the job.
        void (*edit)(UiRun&, Scene&);
    };
    const Case cases[] = {
        {"region 241 wide", [](UiRun& r, Scene&) { r.regions = {{0, 0, 241, 10}}; }},
        {"region 161 high", [](UiRun& r, Scene&) { r.regions = {{0, 0, 10, 161}}; }},
        {"negative width", [](UiRun& r, Scene&) { r.regions = {{0, 0, -1, 10}}; }},
        {"33 regions", [](UiRun& r, Scene&) { r.regions.assign(33, {0, 0, 1, 1}); }},
        {"mode 1", [](UiRun& r, Scene&) { r.io[0] = 1; }},
        {"forced blank", [](UiRun& r, Scene&) { r.io[0] = 0x80; }},
        {"8bpp BG0", [](UiRun& r, Scene&) { r.io[kBgcnt] = 0x80; }},
        {"512-wide BG0", [](UiRun& r, Scene&) { r.io[kBgcnt + 1] = 0x40; }},
        {"short register block", [](UiRun& r, Scene&) { r.job.io_size = 95; }},
        {"wrong VRAM size", [](UiRun& r, Scene&) { r.job.vram_size = 0x10000; }},
        {"small output", [](UiRun& r, Scene&) { r.output.mask_size = 38399; }},
        {"excluded layers 32", [](UiRun& r, Scene&) { r.job.excluded_layers = 32; }},
        {"chosen OBJ-window sprite",
         [](UiRun& r, Scene& s) {
             // Attribute 0x0800 makes sprite 3 an OBJ-window sprite. Writing it to the Scene works
             // this late because job.oam points at the Scene's OAM.
             s.sprite(3, 0x0800, 0, 0);
             r.job.select_sprites = 1;
             r.job.selected[3] = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        UiRun r(s);
        c.edit(r, s);
        EXPECT_FALSE(r.run());
        EXPECT_TRUE(r.untouched());
    }
    Scene s;
    UiRun r(s);
    static const u16 picture[240 * 160] = {};
    // The job stays as built here; the foreign background in the view alone causes the refusal.
    r.view.foreign.background = picture;
    EXPECT_FALSE(r.run());
    EXPECT_TRUE(r.untouched());
}

TEST(UiLayers, ExcludedBg0LeavesPictureBButNotTheMask) {
    Scene s;
    s.backdrop(bgr(0, 0, 9));
    s.solid_text_bg(0, 0, bgr(0, 31, 0));
    // Tile 0 (transparent) on the map's first row: the mask is 0 there.
    for (unsigned i = 0; i < 32; ++i) Scene::put16(s.vram, 0xC000 + i * 2, 0);
    UiRun r(s);
    r.job.excluded_layers = 0x01;
    ASSERT_TRUE(r.run());
    EXPECT_EQ(UiRun::at(r.rgb_a, 50, 20), shown(bgr(0, 31, 0)));
    EXPECT_EQ(UiRun::at(r.rgb_b, 50, 20), shown(bgr(0, 0, 9)));
    EXPECT_EQ(r.mask[20 * 240 + 50], 1);
    EXPECT_EQ(r.mask[3 * 240 + 50], 0);
    // The mask marks BG0 even while BG0 is disabled.
    s.dispcnt = 0;
    // A new UiRun is needed, since r copied the old DISPCNT when it was built.
    UiRun off(s);
    ASSERT_TRUE(off.run());
    EXPECT_EQ(off.mask[20 * 240 + 50], 1);
    EXPECT_EQ(UiRun::at(off.rgb_a, 50, 20), shown(bgr(0, 0, 9)));
}

TEST(UiLayers, ChosenSprites) {
    Scene s;
    s.backdrop(0);
    s.fill_obj_tiles(0x11);
    s.dispcnt = kObj | kObj1d;
    s.solid_sprite(0, 10, 10, 0, bgr(31, 0, 0));  // regular 8 x 8
    // An affine 16 x 16 sprite at (100, 50), identity matrix (group 1).
    s.solid_sprite(1, 100, 50, 0, bgr(0, 31, 0), 0x0100);
    // Rewrites attribute 1 after solid_sprite: x = 100, affine group 1 in bits 9-13, and 0x4000
    // for 16 x 16.
    Scene::put16(s.oam, 1 * 8 + 2, static_cast<u16>(100 | (1 << 9) | 0x4000));
    // Matrix entries have 8 fraction bits, so 256 is 1.0.
    s.affine_group(1, 256, 0, 0, 256);
    UiRun r(s);
    r.job.select_sprites = 1;
    r.job.selected[0] = 1;
    r.job.selected[1] = 1;
    ASSERT_TRUE(r.run());
    EXPECT_EQ(UiRun::at(r.rgb_a, 12, 12), shown(bgr(31, 0, 0)));
    // Sprite 0 is chosen too, yet as a regular sprite it does not appear in B; only the affine one
    // does.
    EXPECT_EQ(UiRun::at(r.rgb_b, 12, 12), shown(0));
    // In A the affine sprite covers 100-115 x 50-65; in B it is drawn double-size: its 32 x 32
    // box starts at the same corner, so the sprite's centre moves by half its size to (116, 66).
    EXPECT_EQ(UiRun::at(r.rgb_a, 100, 50), shown(bgr(0, 31, 0)));
    EXPECT_EQ(UiRun::at(r.rgb_a, 120, 70), shown(0));
    EXPECT_EQ(UiRun::at(r.rgb_b, 100, 50), shown(0));
    // Centred on (116, 66), the 16 x 16 image covers columns 108-123 and rows 58-73, so (123, 73)
    // is its last pixel and (124, 74) is outside.
    EXPECT_EQ(UiRun::at(r.rgb_b, 108, 58), shown(bgr(0, 31, 0)));
    EXPECT_EQ(UiRun::at(r.rgb_b, 123, 73), shown(bgr(0, 31, 0)));
    EXPECT_EQ(UiRun::at(r.rgb_b, 124, 74), shown(0));
}

TEST(UiLayers, PictureBIgnoresTheObjWindowUnlessSpritesAreChosen) {
    Scene s;
    s.backdrop(bgr(0, 0, 9));
    s.solid_text_bg(0, 0, bgr(0, 31, 0));
    s.fill_obj_tiles(0x11);
    s.dispcnt |= kObj | kObj1d | kWin0 | kObjWin;
    s.sprite(0, 0x0800 | 20, 20, 0);  // OBJ-window sprite over (20..27, 20..27)
    // WIN0 covers columns 200-239 on every line, so column 22 depends on the OBJ window alone and
    // column 210 on WIN0.
    s.reg(kWin0h, (200 << 8) | 240);
    s.reg(kWin0v, (0 << 8) | 160);
    s.reg(kWinin, 0x3F);
    s.reg(kWinout, 0x3F00);  // outside: nothing; OBJ window: everything
    UiRun r(s);
    ASSERT_TRUE(r.run());
    EXPECT_EQ(UiRun::at(r.rgb_a, 22, 22), shown(bgr(0, 31, 0)));
    EXPECT_EQ(UiRun::at(r.rgb_b, 22, 22), shown(bgr(0, 0, 9)));  // the OBJ window plays no part
    EXPECT_EQ(UiRun::at(r.rgb_b, 210, 22), shown(bgr(0, 31, 0)));
    UiRun chosen(s);
    // No entry of selected is set: select_sprites by itself brings the OBJ window back into B.
    // Marking sprite 0 would get the job refused.
    chosen.job.select_sprites = 1;
    ASSERT_TRUE(chosen.run());
    EXPECT_EQ(UiRun::at(chosen.rgb_b, 22, 22), shown(bgr(0, 31, 0)));
}

}  // namespace
