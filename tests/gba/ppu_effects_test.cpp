/*
 * Checks the colour effects: alpha blending, brightening and darkening, for palette layers,
 * sprites, a direct-colour bitmap and the bare backdrop. A table of small scenes is drawn by both
 * renderer builds and compared with colours worked out by hand at two columns. The last test has
 * no such table: it draws the same scene with sprites off and on and requires equal pixels, which
 * ties the one-colour shortcut to the per-column passes. Effects are set through BLDCNT, BLDALPHA
 * and BLDY before a line is rendered.
 */
#include <gtest/gtest.h>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

// The two visible kinds differ in how they blend: a semi-transparent sprite is a first target
// whatever BLDCNT says, while a normal one is left plain even when BLDCNT's sprite first-target
// bit is set.
enum class Sprite { none, normal, semi };

// One column pair on line 0: column 2 lies under sprite 0 (and sprite 1, behind it), column
// 100 shows the backgrounds only. Expected colours are worked out by hand from the effect
// arithmetic: 6-bit green, rounding +8 (+7 when darkening), coefficients clamped to 16.
struct EffectCase {
    const char* what;
    // In bldcnt, bits 0-5 pick the first targets (BG0-3, sprites, backdrop), bits 6-7 the effect
    // and bits 8-13 the second targets. So 0x0241 means BG0 blended over BG1, and 0x2041 means BG0
    // over the backdrop. In bldalpha, EVA is the low byte's weight and EVB the high byte's.
    u16 bldcnt, bldalpha, bldy;
    // These are int so that -1 stays distinct from each 16-bit colour, including black and colours
    // with bit 15 set.
    int bg0, bg1;  // colour, or -1 for no layer
    u16 backdrop;
    Sprite sprite0;
    u16 sprite0_colour;
    bool sprite1;  // a normal green sprite just behind sprite 0
    u16 under_sprite, elsewhere;
    unsigned sprite0_priority = 0;  // 1: between BG0 and BG1
};

constexpr u16 kBgA = bgr(20, 10, 4);
constexpr u16 kBgB = bgr(10, 30, 31);
constexpr u16 kWhite = 0x7FFF;

// The first case, traced: red is (20*8 + 10*8 + 8) >> 4 = 15, green in 6 bits is (20*8 + 60*8 + 8)
// >> 4 = 40, which is 20 in 5 bits, and blue is (4*8 + 31*8 + 8) >> 4 = 18. Darkening red 31 by 8
// takes away (31*8 + 7) >> 4 = 15 and leaves 16.
constexpr EffectCase kEffectCases[] = {
    {"alpha: BG0 over BG1 at 8/8", 0x0241, 0x0808, 0, kBgA, kBgB, 0, Sprite::none, 0, false,
     bgr(15, 20, 18), bgr(15, 20, 18)},
    {"alpha: a second layer that is no second target stays plain", 0x0441, 0x0808, 0, kBgA, kBgB, 0,
     Sprite::none, 0, false, kBgA, kBgA},
    {"alpha: the partner is the next layer, not the backdrop behind it", 0x2041, 0x0808, 0, kBgA,
     kBgB, 0, Sprite::none, 0, false, kBgA, kBgA},
    {"alpha: BG0 over a second-target backdrop", 0x2041, 0x0808, 0, kBgA, -1, kBgB, Sprite::none, 0,
     false, bgr(15, 20, 18), bgr(15, 20, 18)},
    {"alpha: EVA 31 counts as 16", 0x0241, 0x041F, 0, kBgA, kBgB, 0, Sprite::none, 0, false,
     bgr(23, 17, 12), bgr(23, 17, 12)},
    {"alpha: EVB 31 counts as 16", 0x0241, 0x1F00, 0, kBgA, kBgB, 0, Sprite::none, 0, false, kBgB,
     kBgB},
    {"alpha: white over white at 16/16 stays white", 0x0241, 0x1010, 0, kWhite, kWhite, 0,
     Sprite::none, 0, false, kWhite, kWhite},
    {"brighten BG0 by 8", 0x0081, 0, 8, bgr(0, 10, 31), -1, 0, Sprite::none, 0, false,
     bgr(16, 21, 31), bgr(16, 21, 31)},
    {"darken BG0 by 8", 0x00C1, 0, 8, bgr(31, 10, 1), -1, 0, Sprite::none, 0, false, bgr(16, 5, 1),
     bgr(16, 5, 1)},
    {"darken: EVY 31 counts as 16", 0x00C1, 0, 31, bgr(31, 10, 1), -1, 0, Sprite::none, 0, false, 0,
     0},
    {"brighten: green bit 15 gives one step more", 0x0081, 0, 1,
     static_cast<u16>(0x8000 | bgr(0, 10, 0)), -1, 0, Sprite::none, 0, false, bgr(2, 12, 2),
     bgr(2, 12, 2)},
    {"brighten: the same green without bit 15", 0x0081, 0, 1, bgr(0, 10, 0), -1, 0, Sprite::none, 0,
     false, bgr(2, 11, 2), bgr(2, 11, 2)},
    {"brighten the backdrop as first target to white", 0x00A0, 0, 16, -1, -1, 0, Sprite::none, 0,
     false, kWhite, kWhite},
    {"brightness leaves a layer that is no first target plain", 0x0082, 0, 16, kBgA, kBgB, 0,
     Sprite::none, 0, false, kBgA, kBgA},
    {"BLDCNT 0x00D1, EVY 16: BG0 black, a normal sprite unchanged", 0x00D1, 0, 16, kBgA, -1, 0,
     Sprite::normal, bgr(31, 20, 10), false, bgr(31, 20, 10), 0},
    {"a semi-transparent sprite blends with BG1 in mode 0", 0x0200, 0x0808, 0, -1, bgr(0, 0, 31), 0,
     Sprite::semi, bgr(31, 0, 0), false, bgr(16, 0, 16), bgr(0, 0, 31)},
    {"a semi-transparent sprite over another sprite is plain", 0x1200, 0x0808, 0, -1, bgr(0, 0, 31),
     0, Sprite::semi, bgr(31, 0, 0), true, bgr(31, 0, 0), bgr(0, 0, 31)},
    {"a semi-transparent sprite without a partner is darkened in mode 3", 0x00C0, 0, 16, -1,
     bgr(0, 0, 31), 0, Sprite::semi, bgr(31, 0, 0), false, 0, bgr(0, 0, 31)},
    {"a semi-transparent sprite without a partner is plain in mode 0", 0x0000, 0x0808, 0, -1,
     bgr(0, 0, 31), 0, Sprite::semi, bgr(31, 0, 0), false, bgr(31, 0, 0), bgr(0, 0, 31)},
    {"BLDCNT's sprite first-target bit does not blend a normal sprite", 0x0250, 0x0808, 0, -1,
     bgr(0, 0, 31), 0, Sprite::normal, bgr(31, 0, 0), false, bgr(31, 0, 0), bgr(0, 0, 31)},
    {"alpha: a sprite between BG0 and BG1 is BG0's partner", 0x1241, 0x0808, 0, kBgA, kBgB, 0,
     Sprite::normal, bgr(31, 0, 0), false, bgr(26, 5, 2), bgr(15, 20, 18), 1},
    {"alpha: a sprite between BG0 and BG1 that is no second target keeps BG0 plain", 0x0241, 0x0808, 0,
     kBgA, kBgB, 0, Sprite::normal, bgr(31, 0, 0), false, kBgA, bgr(15, 20, 18), 1},
};

TEST(GbaPpuRenderEffects, BlendsBrightensAndDarkens) {
    // Both builds of the line renderer (the wide one where the processor has it).
    for (const gba::LineRendererBuild build : {gba::LineRendererBuild::Portable, gba::LineRendererBuild::Best}) {
        for (const auto& c : kEffectCases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(build == gba::LineRendererBuild::Portable ? "portable build" : "best build");
            // This has to be in place before render_line, and it stays in scope until the case
            // ends.
            const RendererBuild chosen(build);
            Scene s;
            s.backdrop(c.backdrop);
            if (c.bg0 >= 0) s.solid_text_bg(0, 0, static_cast<u16>(c.bg0));
            // BG1 sits at priority 1, behind BG0 at 0. A sprite with priority 1 therefore lands
            // between them, since a sprite beats a background of equal priority.
            if (c.bg1 >= 0) s.solid_text_bg(1, 1, static_cast<u16>(c.bg1));
            s.fill_obj_tiles(0x11);
            if (c.sprite0 != Sprite::none) {
                // 0x0400 is object mode 1, semi-transparent, in the sprite's first attribute.
                s.solid_sprite(0, 0, 0, c.sprite0_priority, c.sprite0_colour, c.sprite0 == Sprite::semi ? 0x0400 : 0);
            }
            // With equal position and priority, the higher OAM index puts this sprite behind
            // sprite 0. Its case marks both sprites and BG1 as second targets and still expects
            // plain red.
            if (c.sprite1) s.solid_sprite(1, 0, 0, 0, bgr(0, 31, 0));
            s.dispcnt |= kObj;
            s.reg(kBldcnt, c.bldcnt);
            s.reg(kBldalpha, c.bldalpha);
            s.reg(kBldy, c.bldy);
            s.render_line(0);
            EXPECT_EQ(s.pixel(2, 0), shown(c.under_sprite)) << "under the sprite";
            EXPECT_EQ(s.pixel(100, 0), shown(c.elsewhere)) << "away from the sprite";
        }
    }
}

// Modes 3 and 5 compose BG2's direct colours separately from the palette layers.
TEST(GbaPpuRenderEffects, DirectColourBitmapBlendsWithTheBackdrop) {
    Scene s;
    s.backdrop(bgr(0, 0, 31));
    // Mode 5 bitmaps are 160 x 128 pixels of two bytes each, hence the p * 2 offset.
    for (u32 p = 0; p < 160 * 128; ++p) Scene::put16(s.vram, p * 2, bgr(31, 0, 0));
    // 256 is 1.0 in the 8.8 fixed-point BG2 matrix. With a horizontal step of 0, each column would
    // sample the same texel and column 200 would not fall outside the bitmap.
    s.reg(0x20, 256);
    s.reg(0x26, 256);
    s.reg(kBldcnt, 0x2044);  // alpha: BG2 over the backdrop
    s.reg(kBldalpha, 0x0808);
    s.dispcnt = static_cast<u16>(kMode5 | kBg2);
    s.render_line(10);
    // Red and blue each give (31*8 + 8) >> 4 = 16.
    EXPECT_EQ(s.pixel(10, 10), shown(bgr(16, 0, 16)));
    // The backdrop is only a second target here, so with no BG2 pixel above it, it keeps its plain
    // colour.
    EXPECT_EQ(s.pixel(200, 10), shown(bgr(0, 0, 31))) << "outside the 160-wide bitmap";
}

// A line with no layer, sprite or window enabled is drawn as one colour; it must equal the
// line the per-column passes draw when sprites are on but none is shown, in every display
// mode and for every kind of colour effect.
TEST(GbaPpuRenderEffects, BackdropOnlyLineMatchesTheFullPasses) {
    // The values cover the backdrop as first target under each effect, as both targets at once
    // (0x2060), and not as first target while brightening or darkening is on (0x0080, 0x00C0).
    // 0x3FFF and 0x3FDF both darken and differ just in the backdrop's first-target bit.
    constexpr u16 kBldcnts[] = {0x0000, 0x0020, 0x0060, 0x2060, 0x00A0, 0x00E0, 0x0080, 0x00C0, 0x3FFF, 0x3FDF};
    // The second colour has bit 15 set, the extra low bit of green that counts in the effect
    // arithmetic.
    constexpr u16 kBackdrops[] = {bgr(20, 10, 4), static_cast<u16>(0x8000 | bgr(0, 10, 0)), 0x7FFF, 0};
    for (u16 mode = 0; mode < 8; ++mode) {
        for (const u16 bldcnt : kBldcnts) {
            for (const u16 backdrop : kBackdrops) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << ", BLDCNT " << bldcnt << ", backdrop " << backdrop);
                Scene plain;
                plain.backdrop(backdrop);
                plain.reg(kBldcnt, bldcnt);
                plain.reg(kBldalpha, 0x0C1F);
                plain.reg(kBldy, 7);
                plain.dispcnt = mode;
                // Copied after the registers are set, so the two scenes differ in nothing but the
                // sprite enable bit.
                Scene passes = plain;
                passes.dispcnt = static_cast<u16>(mode | kObj);
                plain.render_line(5);
                passes.render_line(5);
                for (unsigned x = 0; x < gba::kScreenWidth; ++x) ASSERT_EQ(plain.pixel(x, 5), passes.pixel(x, 5)) << "column " << x;
            }
        }
    }
}

}  // namespace
