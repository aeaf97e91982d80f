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
    {"roofs", build_roofs, 480, 320, "5949a057224f5fda112d8f672e5b8d1978266417"},
    {"roofs", build_roofs, 284, 160, "828cbe5a452550b2999669546cbd7736be2b7eb5"},
    {"roofs", build_roofs, 64, 48, "4ffdebd96b812112c3febe32174c8fea8f837178"},
    {"busy", build_busy, 480, 320, "e2078b5b9bd00cc4e911fca37b41091ed7cb9134"},
    {"busy", build_busy, 284, 160, "1fd3e7627ab85c0fb2d68b3a53f4f5a1b6c0d4a2"},
    {"busy", build_busy, 64, 48, "cb67318972d51fd1b79747dd53c741eda3b7f49a"},
    {"busy", build_busy, 1920, 1080, "6a4b3c90b6c6c240c61906f1ce522655957808fd"},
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
