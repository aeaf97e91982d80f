// The high-resolution presentation's summary lines: absent at native resolution, the view at
// the frame's scale only while the frame holds a picture, the counters as the frame kept them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gba/ppu.h"
#include "session/presentation_summary.h"

namespace {

// Says yes whatever it is asked, so no layer is held back from the higher resolution.
bool every_layer(int, int) { return true; }

// The printer writes to a FILE, so its output goes through a temporary one that disappears on
// close. The rewind is needed between writing and reading the same stream. If no file can be made,
// the returned text matches no expectation and the test fails.
std::string summary_of(const gba::GbaPpu& ppu, u64 hd_presented) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return "tmpfile failed";
    vantle::session::print_presentation_summary(file, ppu, hd_presented);
    std::rewind(file);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) text += buffer;
    std::fclose(file);
    return text;
}

TEST(PresentationSummary, NothingAtNativeResolution) {
    gba::GbaPpu ppu;
    EXPECT_EQ(summary_of(ppu, 0), "");
}

TEST(PresentationSummary, LinesFollowTheFrame) {
    struct Case {
        const char* what;
        unsigned scale;
        unsigned margin;  // left and right
        bool holds_picture;
        u64 hd_presented;
        const char* expect;
    };
    const Case cases[] = {
        {"no picture yet: the view's own size", 2, 0, false, 0,
         "presentation scale=2 effective=240x160 complete_frames=0 affine_lines=0 samples=0 hd_presented=0\n"
         "presentation_jobs deferred=0 captured_lines=0 cpu_materializations=0 canonical_shared_lines=0\n"},
        {"a picture at scale 3 in an extended view", 3, 8, true, 41,
         "presentation scale=3 effective=768x480 complete_frames=42 affine_lines=7 samples=9 hd_presented=41\n"
         "presentation_jobs deferred=0 captured_lines=5 cpu_materializations=1 canonical_shared_lines=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gba::GbaPpu ppu;
        // Margins of 8 on both sides widen the view to 240 + 16 = 256, and scale 3 then gives
        // 768x480. The first case has scale 2 but no picture, so it stays at 240x160.
        ppu.set_view_margins(c.margin, c.margin, 0, 0);
        ppu.set_internal_resolution(c.scale, every_layer);
        ASSERT_TRUE(ppu.high_resolution);
        gba::GbaHighResolutionFrame& high = *ppu.high_resolution;
        // Without a picture the counters keep their initial values, which the first case expects
        // to print as zeros.
        if (c.holds_picture) {
            high.frame_valid = true;
            high.complete_frames = 42;
            high.affine_lines = 7;
            high.samples = 9;
            high.captured_lines = 5;
            high.cpu_materializations = 1;
            high.canonical_shared_lines = 2;
        }
        EXPECT_EQ(summary_of(ppu, c.hd_presented), c.expect);
    }
}

}  // namespace
