// Foreign presentation hooks: the focus transform's checks and sprite rule, the overlay's
// checks and blend, the foreign background with its inset, and the reset that uninstalls them.
#include <gtest/gtest.h>

#include <vector>

#include "gba/ppu.h"
#include "gba/ppu_foreign.h"
#include "ppu_scene.h"

namespace {

using namespace ppu_test;
using gba::FocusStatus;
using gba::GbaForeignObjFocusTransform;
using gba::GbaForeignScreenOverlay;

// Source (100, 80), half sizes 50 x 40, target (120, 80), first tile range 0-15.
GbaForeignObjFocusTransform focus(u32 flags = gba::kFocusTileRanges, u16 scale = 0) {
    // Value-initialisation zeroes the fields not set below, which matters because a nonzero
    // reserved halfword or a partly filled inset makes the record invalid.
    GbaForeignObjFocusTransform t{};
    t.tag = GbaForeignObjFocusTransform::kTag;
    t.source_x = 100;
    t.source_y = 80;
    t.target_x = 120;
    t.target_y = 80;
    t.half_width = 50;
    t.half_height = 40;
    t.flags = flags;
    t.tile_first = 0;
    t.tile_count = 16;
    // A scale of 0 means no zoom and is reported back as 256, which stands for full size; 128 is
    // half size.
    t.scale = scale;
    return t;
}

TEST(ForeignHooks, InvalidTransformsChangeNothing) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*edit)(GbaForeignObjFocusTransform&);
    };
    // Each edit starts from a valid record, so the rejection comes from the edit. Several sit just
    // past a limit: tiles 1020 + 16 end at 1036, beyond the 1024 that exist, and the inset's 200 +
    // 41 = 241 is one column more than the screen has.
    const Case cases[] = {
        {"tag 8", [](GbaForeignObjFocusTransform& t) { t.tag = 8; }},
        {"half width 241", [](GbaForeignObjFocusTransform& t) { t.half_width = 241; }},
        {"half height 161", [](GbaForeignObjFocusTransform& t) { t.half_height = 161; }},
        {"scale 100", [](GbaForeignObjFocusTransform& t) { t.scale = 100; }},
        {"scale 200 without tile ranges",
         [](GbaForeignObjFocusTransform& t) {
             t.scale = 200;
             t.flags = 0;
         }},
        {"mask hiding without tile ranges", [](GbaForeignObjFocusTransform& t) { t.flags = 0x20; }},
        {"flags above 63", [](GbaForeignObjFocusTransform& t) { t.flags = 64 | gba::kFocusTileRanges; }},
        {"empty first range", [](GbaForeignObjFocusTransform& t) { t.tile_count = 0; }},
        {"first range past tile 1023", [](GbaForeignObjFocusTransform& t) { t.tile_first = 1020; }},
        {"reserved halfword set", [](GbaForeignObjFocusTransform& t) { t.reserved0 = 1; }},
        {"inset without layers", [](GbaForeignObjFocusTransform& t) { t.inset_map_cols = 1; }},
        {"inset screen rectangle past the right edge",
         [](GbaForeignObjFocusTransform& t) {
             t.inset_layers = 1;
             t.inset_enabled = 1;
             t.inset_map_cols = t.inset_map_rows = 1;
             t.inset_screen_x = 200;
             t.inset_screen_width = 41;
             t.inset_screen_height = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbaForeignObjFocusTransform t = focus();
        c.edit(t);
        EXPECT_FALSE(gba::valid_foreign_obj_focus(&t));
        // This position is inside the source region and tile 0 is in the first range, so a valid
        // record would move the sprite to (110, 70). Unchanged coordinates thus show that the
        // record was ignored.
        int x = 90, y = 70;
        const auto [status, scale] = gba::apply_foreign_obj_focus(&t, &x, &y, 8, 8, 0, true, 0);
        EXPECT_EQ(status, FocusStatus::Leave);
        EXPECT_EQ(scale, 256u);
        EXPECT_EQ(x, 90);
        EXPECT_EQ(y, 70);
    }
    EXPECT_FALSE(gba::valid_foreign_obj_focus(nullptr));
    // The unedited record has to pass, or the rejections above would prove nothing.
    const GbaForeignObjFocusTransform good = focus();
    EXPECT_TRUE(gba::valid_foreign_obj_focus(&good));
}

TEST(ForeignHooks, FocusSpriteRules) {
    struct Case {
        const char* what;
        u32 flags;
        u16 scale;
        int x, y, size;
        // With tile ranges on, tiles 0-15 mark a focus sprite and others are candidates for
        // hiding; with flags 0 the tile number plays no part, so tile 500 still moves.
        unsigned tile;
        bool allow_scale;
        FocusStatus status;
        int want_x, want_y;
        unsigned want_scale;
    };
    const u32 r = gba::kFocusTileRanges;
    // Without zoom a sprite shifts by target minus source, here 20 columns: 90 becomes 110. With
    // zoom its distance from the source is scaled first: 120 + (90 - 100) * 128 / 256 = 115, and
    // likewise 80 - 5 = 75. Halves round away from zero, so a distance of -1 at scale 128 becomes
    // -1 and +1 becomes +1. The region spans columns 50-150, so an 8-wide sprite at 48 has its
    // corner outside but its centre, 52, inside.
    const Case cases[] = {
        {"zoomed regular sprite", r, 128, 90, 70, 8, 3, true, FocusStatus::Moved, 115, 75, 128},
        {"no zoom for affine sprites", r, 128, 90, 70, 8, 3, false, FocusStatus::Moved, 110, 70, 256},
        {"corner outside, centre inside: moved", 0, 0, 48, 70, 8, 500, true, FocusStatus::Moved, 68, 70, 256},
        {"corner outside with corner-only flag: left", gba::kFocusCornerOnly, 0, 48, 70, 8, 500, true,
         FocusStatus::Leave, 48, 70, 256},
        {"outside the region: left", 0, 0, 10, 10, 8, 0, true, FocusStatus::Leave, 10, 10, 256},
        {"rounding -128 gives -1", r, 128, 99, 79, 8, 0, true, FocusStatus::Moved, 119, 79, 128},
        {"rounding +128 gives +1", r, 128, 101, 81, 8, 0, true, FocusStatus::Moved, 121, 81, 128},
        {"non-focus near, hide near", r | gba::kFocusHideNear, 0, 90, 70, 8, 100, true, FocusStatus::Hide, 90, 70,
         256},
        {"large non-focus, hide large", r | gba::kFocusHideLarge, 0, 90, 70, 32, 100, true, FocusStatus::Hide, 90,
         70, 256},
        {"small non-focus, hide large", r | gba::kFocusHideLarge, 0, 90, 70, 16, 100, true, FocusStatus::Leave, 90,
         70, 256},
        {"non-focus far away, hide near", r | gba::kFocusHideNear, 0, 0, 0, 8, 100, true, FocusStatus::Leave, 0, 0,
         256},
        {"non-focus outside the mask", r | gba::kFocusHideUnmasked, 0, 0, 0, 8, 100, true, FocusStatus::Hide, 0, 0,
         256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GbaForeignObjFocusTransform t = focus(c.flags, c.scale);
        // An invalid record also yields Leave, so without this check the cases expecting Leave
        // could pass for the wrong reason.
        ASSERT_TRUE(gba::valid_foreign_obj_focus(&t));
        int x = c.x, y = c.y;
        const auto [status, scale] =
            gba::apply_foreign_obj_focus(&t, &x, &y, c.size, c.size, c.tile, c.allow_scale, 5);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(x, c.want_x);
        EXPECT_EQ(y, c.want_y);
        EXPECT_EQ(scale, c.want_scale);
    }
}

TEST(ForeignHooks, SpriteMaskKeepsChosenEntries) {
    GbaForeignObjFocusTransform t = focus(gba::kFocusTileRanges | gba::kFocusHideUnmasked);
    // The mask has one bit for each of the 128 OAM entries: 0-63 in the low word, 64-127 in the
    // high word, so entry 70 is bit 70 - 64 = 6 there.
    t.sprite_mask_low = u64{1} << 5;
    t.sprite_mask_high = u64{1} << 6;  // entry 70
    int x = 0, y = 0;
    EXPECT_EQ(gba::apply_foreign_obj_focus(&t, &x, &y, 8, 8, 100, true, 5).first, FocusStatus::Leave);
    EXPECT_EQ(gba::apply_foreign_obj_focus(&t, &x, &y, 8, 8, 100, true, 70).first, FocusStatus::Leave);
    // Entry 6 shares its bit number with entry 70 but belongs to the low word, where that bit is
    // clear, so it is hidden.
    EXPECT_EQ(gba::apply_foreign_obj_focus(&t, &x, &y, 8, 8, 100, true, 6).first, FocusStatus::Hide);
    // A missing coordinate pointer, and below it a zero width, give Leave before anything is
    // moved.
    EXPECT_EQ(gba::apply_foreign_obj_focus(&t, nullptr, &y, 8, 8, 0, true, 0).first, FocusStatus::Leave);
    EXPECT_EQ(gba::apply_foreign_obj_focus(&t, &x, &y, 0, 8, 0, true, 0).first, FocusStatus::Leave);
}

TEST(ForeignHooks, ZoomedSpriteIsDrawnMovedAtHalfSize) {
    Scene s;
    s.backdrop(0);
    s.fill_obj_tiles(0x11);
    s.dispcnt = kObj | kObj1d;
    s.solid_sprite(0, 90, 70, 0, bgr(31, 0, 0));
    const GbaForeignObjFocusTransform t = focus(gba::kFocusTileRanges, 128);
    // The view keeps a bare pointer, so the record has to outlive the render.
    s.view.foreign.obj_focus = &t;
    s.render();
    // The 8 x 8 sprite shrinks to 4 x 4 with its corner at (115, 75), the same arithmetic as in
    // the sprite rules above.
    expect_picture(s, [](unsigned x, unsigned y) {
        return x >= 115 && x < 119 && y >= 75 && y < 79 ? bgr(31, 0, 0) : u16{0};
    });
}

// A 4 x 2 overlay at (10, 5) of white with per-pixel weights.
struct Overlay {
    // Both vectors are declared before the record because members are initialised in declaration
    // order and the record takes their data pointers. Copying an Overlay would leave the copy's
    // record pointing into the original's vectors.
    std::vector<u16> colours = std::vector<u16>(8, bgr(31, 31, 31));
    // Weights run from 0 to 16; 17 is out of range and its pixel is skipped, not clamped to 16.
    std::vector<u8> alpha = {16, 0, 17, 8, 16, 16, 16, 16};
    GbaForeignScreenOverlay record{GbaForeignScreenOverlay::kTag, colours.data(), alpha.data(), 10, 5, 4, 2, 4, 0, 0};
};

TEST(ForeignHooks, OverlayBlendsByItsWeights) {
    Scene s;
    s.backdrop(bgr(0, 0, 0));
    Overlay o;
    s.view.foreign.screen_overlay = &o.record;
    s.render();
    EXPECT_EQ(s.pixel(10, 5), shown(bgr(31, 31, 31)));  // alpha 16 replaces
    EXPECT_EQ(s.pixel(11, 5), shown(0));                // alpha 0 leaves
    EXPECT_EQ(s.pixel(12, 5), shown(0));                // alpha 17 leaves
    // Red is (31*8 + 8) >> 4 = 16, while 6-bit green is (62*8 + 8) >> 4 = 31, which shows as 15 in
    // 5 bits.
    EXPECT_EQ(s.pixel(13, 5), shown(bgr(16, 15, 16)));  // half way, green in 6 bits
    EXPECT_EQ(s.pixel(10, 6), shown(bgr(31, 31, 31)));
    EXPECT_EQ(s.pixel(10, 7), shown(0));                // below the overlay
}

TEST(ForeignHooks, MalformedOverlaysAreIgnored) {
    struct Case {
        const char* what;
        void (*edit)(GbaForeignScreenOverlay&);
    };
    const Case cases[] = {
        {"64 wide with stride 63",
         [](GbaForeignScreenOverlay& o) {
             // A stride smaller than the width would make neighbouring rows overlap.
             o.width = 64;
             o.stride = 63;
         }},
        {"tag 2", [](GbaForeignScreenOverlay& o) { o.tag = 2; }},
        {"no alpha", [](GbaForeignScreenOverlay& o) { o.alpha = nullptr; }},
        {"height 65", [](GbaForeignScreenOverlay& o) { o.height = 65; }},
        {"reserved word set", [](GbaForeignScreenOverlay& o) { o.reserved1 = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.backdrop(bgr(3, 3, 3));
        Overlay o;
        o.colours.resize(64 * 2, bgr(31, 31, 31));
        o.alpha.resize(64 * 2, 16);
        o.record.colours = o.colours.data();
        c.edit(o.record);
        EXPECT_FALSE(gba::valid_foreign_screen_overlay(&o.record));
        s.view.foreign.screen_overlay = &o.record;
        s.render_line(5);
        // This is the overlay's top left pixel, white at full weight, so the backdrop colour here
        // means the overlay was not drawn.
        EXPECT_EQ(s.pixel(10, 5), shown(bgr(3, 3, 3)));
    }
}

TEST(ForeignHooks, ForeignBackgroundReplacesBackgroundsButNotSpritesOrTheInset) {
    Scene s;
    s.backdrop(bgr(1, 1, 1));
    s.solid_text_bg(0, 0, bgr(0, 31, 0));
    s.fill_obj_tiles(0x11);
    s.dispcnt |= kObj | kObj1d;
    s.solid_sprite(0, 0, 0, 3, bgr(31, 0, 0));  // priority 3, still in front of the foreign picture
    // One 15-bit colour for each screen pixel; the hook stores just the pointer, so the vector has
    // to live through both renders.
    std::vector<u16> picture(240 * 160, bgr(0, 0, 31));
    s.view.foreign.background = picture.data();
    // The inset keeps BG0 at screen columns 100-109 of lines 50-59.
    GbaForeignObjFocusTransform t = focus();
    t.inset_layers = 1;
    t.inset_enabled = 1;
    t.inset_map_col = 0;
    t.inset_map_row = 0;
    // The map range is large enough that the 10 x 10 screen rectangle alone decides how much of
    // BG0 shows.
    t.inset_map_cols = 64;
    t.inset_map_rows = 64;
    t.inset_screen_x = 100;
    t.inset_screen_y = 50;
    t.inset_screen_width = 10;
    t.inset_screen_height = 10;
    ASSERT_TRUE(gba::valid_foreign_obj_focus(&t));
    // The record still carries its focus move, but the sprite at (0, 0) lies outside the source
    // region and stays in place.
    s.view.foreign.obj_focus = &t;
    s.render();
    expect_picture(s, [](unsigned x, unsigned y) {
        if (x < 8 && y < 8) return bgr(31, 0, 0);
        if (x >= 100 && x < 110 && y >= 50 && y < 60) return bgr(0, 31, 0);
        return bgr(0, 0, 31);
    });
    // Without the inset the foreign picture is everywhere.
    s.view.foreign.obj_focus = nullptr;
    s.render_line(55);
    EXPECT_EQ(s.pixel(105, 55), shown(bgr(0, 0, 31)));
}

TEST(ForeignHooks, ResetOfThePictureUnitUninstallsAllThree) {
    std::vector<u16> picture(240 * 160);
    const GbaForeignObjFocusTransform t = focus();
    Overlay o;
    gba::GbaPpu ppu;
    // The reference names a member of ppu, so it still reads the live hooks after the reset.
    gba::ForeignPresentation& hooks = ppu.wide_view.foreign;
    hooks.background = picture.data();
    hooks.obj_focus = &t;
    hooks.screen_overlay = &o.record;
    // Confirms that hooks are installed first; otherwise the null checks below could pass without
    // the reset doing anything.
    EXPECT_TRUE(hooks.any_installed());
    ppu.reset();
    EXPECT_EQ(hooks.background, nullptr);
    EXPECT_EQ(hooks.obj_focus, nullptr);
    EXPECT_EQ(hooks.screen_overlay, nullptr);
}

}  // namespace
