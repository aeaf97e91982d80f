// The fixture scenes through the band job against their pinned pictures. A mismatch writes
// the new picture into the build tree for review; the reviewed PNG lies beside this file.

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
    {"street", build_street, 480, 320, ""},
    {"street", build_street, 284, 160, ""},
    {"street", build_street, 64, 48, ""},
    {"roofs", build_roofs, 480, 320, ""},
    {"roofs", build_roofs, 284, 160, ""},
    {"roofs", build_roofs, 64, 48, ""},
    {"busy", build_busy, 480, 320, ""},
    {"busy", build_busy, 284, 160, ""},
    {"busy", build_busy, 64, 48, ""},
    {"busy", build_busy, 1920, 1080, ""},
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
