// A picture cut into bands, each band on its own thread, equals the picture drawn as one band
// on the calling thread, byte for byte in the frame and the depth buffer.

#include <gtest/gtest.h>

#include <cstring>

#include "scene_builder.h"

namespace scenetest {
namespace {

struct Size {
    s32 width;
    s32 height;
};

constexpr Size kSizes[] = {{1920, 47}, {2560, 47}, {1920, 96}, {2560, 96}, {1920, 1080}, {2560, 1080}};
constexpr int kBandCounts[] = {2, 5, 22};

void expect_bands_equal_one_band(void (*build)(SceneConsole&)) {
    SceneConsole console;
    build(console);
    for (const Size& size : kSizes) {
        const Picture whole = draw_picture(console, size.width, size.height, 1, false);
        for (int bands : kBandCounts) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " in " +
                         std::to_string(bands) + " bands");
            const Picture banded = draw_picture(console, size.width, size.height, bands, true);
            EXPECT_TRUE(banded.frame == whole.frame);
            EXPECT_EQ(std::memcmp(banded.depth.data(), whole.depth.data(), whole.depth.size() * sizeof(float)), 0);
        }
    }
}

TEST(scene_bands, Street) { expect_bands_equal_one_band(build_street); }
TEST(scene_bands, Roofs) { expect_bands_equal_one_band(build_roofs); }
TEST(scene_bands, Busy) { expect_bands_equal_one_band(build_busy); }

}  // namespace
}  // namespace scenetest
