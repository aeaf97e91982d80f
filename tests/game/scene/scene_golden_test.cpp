// The fixture scenes through the band job against their pinned pictures: the SHA-1 of the
// frame here, the reviewed PNG in golden/ (none for the 1920 x 1080 picture). A mismatch
// writes the new picture into the build tree for review.

#include <gtest/gtest.h>

#include <string>

#include "picture_file.h"
#include "scene_builder.h"

namespace scenetest {
namespace {

struct GoldenCase {
    const char* scene;
    void (*build)(SceneConsole&);
    s32 width;
    s32 height;
    const char* sha1;
};

constexpr GoldenCase kGoldens[] = {
    {"street", build_street, 480, 320, "55d6b1df85b0245cb9ff9b3ff330f8bf4a0f8866"},
    {"street", build_street, 284, 160, "024533e8bf1215122bfb9e76721e9098ae9f0ecb"},
    {"street", build_street, 64, 48, "0c11569c6803cb67f9e5880b0a63848497715ca0"},
    {"roofs", build_roofs, 480, 320, "2c1066cd53b293a9234a229d0108a2c43f61678c"},
    {"roofs", build_roofs, 284, 160, "942c97e8c84575c27dd21b357e483725aa4a3a05"},
    {"roofs", build_roofs, 64, 48, "3f0447a0c3373952d41b667a012326ccb7c570f0"},
    {"busy", build_busy, 480, 320, "18b193e389523c7e2f10e03b779f2ae81a9b10d3"},
    {"busy", build_busy, 284, 160, "9116b2de984338cf3505f7ca95a4b753f6863617"},
    {"busy", build_busy, 64, 48, "ee95c49e3084e989753862ce0d337fccea8f1b7e"},
    {"busy", build_busy, 1920, 1080, "2074085017d4f52323af0e14458c0f89e643abc9"},
};

TEST(scene_golden, FixtureScenesMatchTheirPinnedPictures) {
    for (const GoldenCase& c : kGoldens) {
        const std::string name = std::string(c.scene) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(name);
        SceneConsole console;
        c.build(console);
        const Picture picture = draw_picture(console, c.width, c.height, 1, false);
        const std::string sha1 = frame_sha1(picture);
        EXPECT_EQ(sha1, c.sha1);
        if (sha1 != c.sha1) {
            const std::string path = std::string(SCENE_OUTPUT_DIR) + "/" + name + ".png";
            EXPECT_TRUE(write_picture_png(path, picture)) << path;
            ADD_FAILURE() << "new picture written to " << path;
        }
    }
}

}  // namespace
}  // namespace scenetest
