// A picture cut into bands, each band on its own thread, equals the picture drawn as one band
// on the calling thread, byte for byte in the frame and the depth buffer, and in the frame when
// the bands keep their own depth rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "scene/scene_band.h"
#include "scene/scene_raster.h"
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
            const Picture own_depth = draw_picture(console, size.width, size.height, bands, true, false);
            EXPECT_TRUE(own_depth.frame == whole.frame) << "bands keeping their own depth rows";
        }
    }
}

// Band cuts for the compositor's band counts and odd ones: consecutive bands meet, together
// they cover the picture, indices outside the count give nothing, and cutting all bands at
// once gives the same rows.
TEST(scene_bands, CutsMeetAndCoverThePicture) {
    for (void (*build)(SceneConsole&) : {build_street, build_roofs, build_busy}) {
        SceneConsole console;
        build(console);
        for (const Size& size : {Size{1920, 47}, Size{1920, 1080}, Size{2560, 1080}, Size{64, 48}}) {
            for (int bands : {1, 2, 4, 5, 14, 22}) {
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " in " +
                             std::to_string(bands) + " bands");
                Picture picture;
                const SceneJob scene = make_job(console, size.width, size.height, bands, &picture);
                std::vector<qelscene::BandRows> cuts(static_cast<std::size_t>(bands));
                qelscene::cut_bands(scene.job, cuts.data());
                s32 row = 0;
                for (int b = 0; b < bands; ++b) {
                    const qelscene::BandRows rows = qelscene::band_rows(scene.job, b);
                    EXPECT_EQ(rows.begin, row);
                    EXPECT_LE(rows.begin, rows.end);
                    // All the cuts at once are the cuts one by one.
                    EXPECT_EQ(cuts[static_cast<std::size_t>(b)].begin, rows.begin);
                    EXPECT_EQ(cuts[static_cast<std::size_t>(b)].end, rows.end);
                    row = rows.end;
                }
                EXPECT_EQ(row, size.height);
                for (int outside : {-1, bands}) {
                    const qelscene::BandRows rows = qelscene::band_rows(scene.job, outside);
                    EXPECT_EQ(rows.end - rows.begin, 0);
                }
            }
        }
    }
}

// Without objects or sprites every row costs the same and the cuts fall at equal row counts;
// the busy scene's buildings stand in the upper half, so with them the cut moves up.
TEST(scene_bands, CutsFollowTheDrawingCost) {
    SceneConsole console;
    build_busy(console);
    Picture picture;
    SceneJob scene = make_job(console, 1920, 1080, 4, &picture);
    scene.job.dispcnt = static_cast<u16>(scene.job.dispcnt & ~0x1000);
    const int objects = scene.job.instance_count;
    scene.job.instance_count = 0;
    for (int b = 0; b < 4; ++b) EXPECT_NEAR(qelscene::band_rows(scene.job, b).begin, 270 * b, 1) << "band " << b;
    scene.job.instance_count = objects;
    scene.job.bands = 2;
    EXPECT_LT(qelscene::band_rows(scene.job, 1).begin, 500);
}

// The cut's estimate sees the faces the buildings pass draws: every row with a drawn face
// lies in a reported face's rows, and the reported outlines hold at least the drawn pixels.
TEST(scene_bands, FaceCostsCoverTheDrawnFaces) {
    for (void (*build)(SceneConsole&) : {build_street, build_roofs, build_busy}) {
        SceneConsole console;
        build(console);
        const Picture picture = draw_picture(console, 480, 320, 1, false);
        Picture unused;
        const SceneJob scene = make_job(console, 480, 320, 1, &unused);
        std::vector<qelscene::FaceCost> faces;
        const auto add = [](void* context, const qelscene::FaceCost& face) {
            static_cast<std::vector<qelscene::FaceCost>*>(context)->push_back(face);
        };
        qelscene::View view = scene.job.view;
        view.row_begin = 0;
        view.row_end = 320;
        qelscene::building_face_costs(scene.job.memory, view, scene.job.instances, scene.job.instance_count, add,
                                      &faces);
        ASSERT_FALSE(faces.empty());
        double outline_pixels = 0;
        for (const qelscene::FaceCost& face : faces) outline_pixels += static_cast<double>(face.pixels);
        std::size_t drawn_pixels = 0;
        for (s32 row = 0; row < 320; ++row) {
            std::size_t drawn = 0;
            for (s32 col = 0; col < 480; ++col) drawn += picture.depth[static_cast<std::size_t>(row) * 480 + col] != 0.0f;
            drawn_pixels += drawn;
            if (drawn == 0) continue;
            const bool reported = std::any_of(faces.begin(), faces.end(), [row](const qelscene::FaceCost& face) {
                return face.row_begin <= row && row < face.row_end;
            });
            EXPECT_TRUE(reported) << "row " << row;
        }
        EXPECT_GE(outline_pixels, 0.95 * static_cast<double>(drawn_pixels));
    }
}

TEST(scene_bands, Street) { expect_bands_equal_one_band(build_street); }
TEST(scene_bands, Roofs) { expect_bands_equal_one_band(build_roofs); }
TEST(scene_bands, Busy) { expect_bands_equal_one_band(build_busy); }

}  // namespace
}  // namespace scenetest
