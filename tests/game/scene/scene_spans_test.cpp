// The eight-lane forms against the four-lane ones: the buildings pass's row setup and span
// loops over every fixture scene, over faces of one to three triangles and over textures that
// end at the last byte of the cartridge (nothing may be read past them), and the brightness
// fade over every channel value.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "scene/scene_raster.h"
#include "scene/scene_spans.h"
#include "pass_probe.h"
#include "scene_builder.h"

namespace scenetest {
namespace {

// Draws the console's picture in one band with the four-lane form and with the widest one.
void expect_forms_equal(const SceneConsole& console, s32 width, s32 height) {
    qelscene::detail::allow_wide_lanes(false);
    const Picture narrow = draw_picture(console, width, height, 1, false);
    qelscene::detail::allow_wide_lanes(true);
    const Picture wide = draw_picture(console, width, height, 1, false);
    ASSERT_EQ(narrow.frame.size(), wide.frame.size());
    EXPECT_TRUE(narrow.frame == wide.frame);
    EXPECT_EQ(std::memcmp(narrow.depth.data(), wide.depth.data(), narrow.depth.size() * sizeof(float)), 0);
}

TEST(scene_spans, WideFormDrawsTheFixturesAsTheNarrowOne) {
    if (!qelscene::detail::wide_lanes_supported()) GTEST_SKIP() << "no AVX2 here";
    using Build = void (*)(SceneConsole&);
    for (Build build : {build_street, build_roofs, build_busy}) {
        SceneConsole console;
        build(console);
        for (const auto& [w, h] : {std::pair<s32, s32>{1920, 1080}, {479, 269}}) {
            SCOPED_TRACE(testing::Message() << w << " x " << h);
            expect_forms_equal(console, w, h);
        }
    }
}

// Faces of one, two and three triangles (the eight-lane form sets up two at a time), with
// triangles the fan skips, each alone and all in one model over each other.
struct FanCase {
    const char* what;
    std::vector<FaceSpec> faces;
};

FaceSpec face(u8 kind, u8 colour, std::vector<std::array<int, 3>> v) {
    FaceSpec f;
    f.kind = kind;
    f.colour = colour;
    f.texture = 1;
    f.count = static_cast<int>(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        f.v[i] = v[i];
        f.uv[i] = {static_cast<u8>(i * 20), static_cast<u8>(63 - i * 15)};
    }
    return f;
}

TEST(scene_spans, WideFormDrawsFansOfAnyLengthAsTheNarrowOne) {
    if (!qelscene::detail::wide_lanes_supported()) GTEST_SKIP() << "no AVX2 here";
    // The camera 118 above the object: the near plane cuts at height 112.
    const FaceSpec one = face(3, 30, {{-20, -20, 10}, {20, -20, 10}, {0, 20, 10}});
    const FaceSpec two = face(0x34, 0, {{-30, -25, 10}, {25, -30, 10}, {30, 25, 10}, {-25, 30, 10}});
    const FaceSpec three = face(4, 31, {{-20, -20, 100}, {20, -20, 100}, {20, 20, 116}, {-20, 20, 100}});
    const FaceSpec first_skipped = face(4, 32, {{-20, -20, 10}, {-20, -20, 10}, {20, 20, 10}, {-20, 20, 10}});
    const FaceSpec slanted = face(0x34, 0, {{-40, -10, 0}, {40, -10, 60}, {40, 10, 60}, {-40, 10, 0}});
    const FanCase cases[] = {
        {"one triangle", {one}},
        {"two triangles", {two}},
        {"three triangles, cut by the near plane", {three}},
        {"the first of two triangles has no area", {first_skipped}},
        {"slanted, textured", {slanted}},
        {"all over each other, in one model", {one, two, three, first_skipped, slanted}},
    };
    for (const FanCase& fan : cases) {
        SCOPED_TRACE(fan.what);
        SceneConsole c;
        for (u32 i = 1; i < 256; ++i) c.bg_colour(i, static_cast<u16>(i * 97));
        flat_ground(c, 64, 64, 1);
        c.camera(100.0f, 100.0f, 118.0f, 1.0f);
        const u32 tex = c.rom_alloc(64 * 64);
        for (u32 t = 0; t < 64 * 64; ++t) c.write8(tex + t, (t * 7) % 5 == 0 ? 0 : 1 + t % 200);
        c.write32(kCartSmallTextures + 4, tex);
        c.add_instance(c.add_entity(c.add_model(fan.faces), 0, 0), 100.0f, 100.0f, 0.0f, 0, 0);
        for (const auto& [w, h] : {std::pair<s32, s32>{240, 160}, {1920, 1080}}) {
            SCOPED_TRACE(testing::Message() << w << " x " << h);
            expect_forms_equal(c, w, h);
            const Picture wide = draw_picture(c, w, h, 1, false);
            EXPECT_GT(std::count_if(wide.depth.begin(), wide.depth.end(), [](float d) { return d != 0.0f; }), 0);
        }
    }
}

TEST(scene_spans, TexturesAtTheCartridgeEnd) {
    if (!qelscene::detail::wide_lanes_supported()) GTEST_SKIP() << "no AVX2 here";
    SceneConsole console;
    build_busy(console);
    // Every texture moved to the end of the cartridge, the first (large texture 1, which the
    // scene's textured buildings show most) ending at its last byte.
    const u32 end = 0x0800'0000 + static_cast<u32>(console.rom().size());
    u32 at = end;
    const auto move_to_end = [&](u32 entry, u32 bytes) {
        const u32 from = load_le<4>(console.rom().data() + (entry - 0x0800'0000));
        at -= bytes;
        std::memmove(console.rom().data() + (at - 0x0800'0000), console.rom().data() + (from - 0x0800'0000), bytes);
        console.write32(entry, at);
    };
    for (u32 n : {1u, 3u, 0u, 2u}) {
        move_to_end(kCartLargeTextures + 24 * n, 128 * 128);
        move_to_end(kCartLargeTextures + 24 * n + 4, 128 * 128);
        move_to_end(kCartSmallTextures + 4 * n, 64 * 64);
    }
    expect_forms_equal(console, 1920, 1080);
}

TEST(scene_spans, WideFadeEqualsTheNarrowOne) {
    if (!qelscene::detail::wide_lanes_supported()) GTEST_SKIP() << "no AVX2 here";
    // 67 x 5 pixels (rows of a length that leaves columns for every loop), every byte value.
    std::vector<u32> pixels(67 * 5);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u32>(i * 0x9E37'79B9u);
    qelscene::Layout layout = qelscene::make_layout(67, 5);
    for (const u16 bldcnt : {0x00BF, 0x00FF}) {  // brighten, darken
        for (u16 bldy = 1; bldy <= 17; ++bldy) {
            SCOPED_TRACE(testing::Message() << "BLDCNT " << bldcnt << " BLDY " << bldy);
            std::vector<u32> narrow = pixels, wide = pixels;
            qelscene::detail::allow_wide_lanes(false);
            qelscene::apply_fade(layout, bldcnt, bldy, narrow.data());
            qelscene::detail::allow_wide_lanes(true);
            qelscene::apply_fade(layout, bldcnt, bldy, wide.data());
            EXPECT_TRUE(narrow == wide);
            EXPECT_FALSE(narrow == pixels);
        }
    }
}

}  // namespace
}  // namespace scenetest
