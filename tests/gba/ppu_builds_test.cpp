// The two builds of the native line renderer (portable, and AVX2 where the processor has it)
// against each other: the same bytes for every line of busy random scenes in every display
// mode, with and without the line cache, the OBJ window, windows and each effect mode.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gba/ppu_line_cache.h"
#include "ppu_scene.h"

namespace {

using namespace ppu_test;

// The scene's frame drawn by `build`, line by line, with a cache or without.
std::vector<u8> draw_frame(Scene& s, gba::LineRendererBuild build, bool cached) {
    const RendererBuild chosen(build);
    gba::PictureLineCache cache;
    std::vector<u8> frame(gba::kScreenFrameBytes);
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) {
        if (cached) {
            gba::render_scanline_cached(frame.data(), line, s.dispcnt, s.memory(), s.view, cache);
        } else {
            gba::render_scanline_impl<false, false, false>(frame.data(), line, s.dispcnt, s.memory(), s.view);
        }
    }
    return frame;
}

TEST(GbaPpuRendererBuilds, PortableAndWideBuildsDrawTheSameBytes) {
    if (!gba::line_renderer_has_wide_vectors()) GTEST_SKIP() << "this processor runs the portable build only";
    for (u16 mode = 0; mode < 8; ++mode) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            Scene s = random_scene(seed * 97 + mode, mode);
            // Seeds 1-3 force each effect mode in turn with sprites and the OBJ window on; seed 4
            // keeps the drawn registers.
            if (seed <= 3) {
                s.dispcnt = static_cast<u16>(s.dispcnt | kObj | (seed == 2 ? kObjWin : 0));
                const unsigned bldcnt = s.io[kBldcnt] | s.io[kBldcnt + 1] << 8;
                s.reg(kBldcnt, static_cast<u16>((bldcnt & ~0xC0u) | (seed % 4) << 6));
            }
            for (const bool cached : {false, true}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed << " cached " << cached);
                const std::vector<u8> portable = draw_frame(s, gba::LineRendererBuild::Portable, cached);
                const std::vector<u8> wide = draw_frame(s, gba::LineRendererBuild::Best, cached);
                for (unsigned line = 0; line < gba::kScreenHeight; ++line) {
                    const std::size_t at = line * gba::kLineBytes;
                    if (std::memcmp(portable.data() + at, wide.data() + at, gba::kLineBytes) != 0) {
                        ADD_FAILURE() << "line " << line << " differs";
                        break;
                    }
                }
            }
        }
    }
}

}  // namespace
