// The eight-lane forms against the four-lane ones: the buildings pass's span loops over every
// fixture scene and over textures that end at the last byte of the cartridge (nothing may be
// read past them), and the brightness fade over every channel value.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "scene/scene_raster.h"
#include "scene/scene_spans.h"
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
