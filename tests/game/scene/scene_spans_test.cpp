// The buildings pass's eight-lane span loops against the four-lane ones: every fixture scene,
// and textures that end at the last byte of the cartridge (nothing may be read past them).

#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "scene/scene_spans.h"
#include "scene_builder.h"

namespace scenetest {
namespace {

// Draws the console's picture in one band with the four-lane form and with the widest one.
void expect_forms_equal(const SceneConsole& console, s32 width, s32 height) {
    qelscene::detail::allow_wide_spans(false);
    const Picture narrow = draw_picture(console, width, height, 1, false);
    qelscene::detail::allow_wide_spans(true);
    const Picture wide = draw_picture(console, width, height, 1, false);
    ASSERT_EQ(narrow.frame.size(), wide.frame.size());
    EXPECT_TRUE(narrow.frame == wide.frame);
    EXPECT_EQ(std::memcmp(narrow.depth.data(), wide.depth.data(), narrow.depth.size() * sizeof(float)), 0);
}

TEST(scene_spans, WideFormDrawsTheFixturesAsTheNarrowOne) {
    if (!qelscene::detail::wide_spans_supported()) GTEST_SKIP() << "no AVX2 here";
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
    if (!qelscene::detail::wide_spans_supported()) GTEST_SKIP() << "no AVX2 here";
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

}  // namespace
}  // namespace scenetest
