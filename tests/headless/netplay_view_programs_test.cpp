// The netplay presentation on the project's own picture programs: drawn from the lines the
// console hands over, every presented frame must equal the console's own latched frame pixel
// for pixel, natively and in the console columns of a 16:9 view.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"
#include "gba/ppu_render.h"
#include "headless_console.h"
#include "multiplayer/netplay_view_presentation.h"
#include "support/test_files.h"

namespace {

struct Case {
    const char* program;
    u32 width;
};

constexpr Case kCases[] = {
    {"ppu_mode3", 240},   {"ppu_mode4", 240},   {"ppu_text", 240},   {"ppu_sprites", 240},
    {"ppu_sprites_2d", 240}, {"ppu_text", 284}, {"ppu_sprites", 284},
};

class NetplayViewPrograms : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NetplayViewPrograms, PresentedFramesEqualTheConsoleFrames) {
    const Case c = kCases[GetParam()];
    const std::vector<u8> rom = testfiles::read_file(testfiles::program_image(c.program).string());
    ASSERT_FALSE(rom.empty()) << c.program;
    vantle::GbaNetplayViewPolicy policy;
    policy.allow_wide = c.width != 240;
    vantle::GbaNetplayPresentation presentation(policy, false, 1);
    presentation.request_width(c.width);
    vantle::headless::Console console(rom, nullptr);
    console.ppu().presentation_observer = &presentation;
    const u32 left = (c.width - 240) / 2;
    int compared = 0;
    int differing = 0;
    for (int frame = 0; frame < 90; ++frame) {
        console.run_frames(1);
        if (presentation.pixels() == nullptr) continue;
        ASSERT_EQ(presentation.width(), c.width);
        ASSERT_EQ(presentation.height(), 160u);
        ++compared;
        for (unsigned y = 0; y < 160; ++y) {
            const u8* shown = presentation.pixels() + (std::size_t{y} * c.width + left) * 3;
            if (std::memcmp(shown, console.ppu().latched_framebuffer() + y * gba::kLineBytes, gba::kLineBytes) != 0) {
                ++differing;
                break;
            }
        }
    }
    console.ppu().presentation_observer = nullptr;
    EXPECT_GE(compared, 89);
    EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(PicturePrograms, NetplayViewPrograms,
                         ::testing::Range<std::size_t>(0, sizeof(kCases) / sizeof(kCases[0])),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             return std::string(kCases[param.param].program) + "_" +
                                    std::to_string(kCases[param.param].width);
                         });

}  // namespace
