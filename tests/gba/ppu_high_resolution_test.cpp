// The high-resolution frame as the picture unit drives it: sizes, the line-path decision and
// its step measurement, candidate insertion, the latch, deferred recording, the memory
// budget, and whole frames compared with the native picture (downsampled) and between the
// immediate and deferred modes.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/ppu.h"
#include "gba/ppu_foreign.h"
#include "gba/ppu_high_resolution.h"
#include "gba/ppu_wide.h"
#include "ppu_scene.h"

namespace {

using namespace ppu_test;
using Frame = gba::GbaHighResolutionFrame;

// The predicates decide which affine backgrounds are re-sampled at high resolution. Refused ones
// come from the native line instead.
bool accept_all(int, int) {
    return true;
}
bool refuse_all(int, int) {
    return false;
}
// The first argument is the background number, so in mode 2 this splits the pair: BG2 is
// re-sampled and BG3 is not.
bool accept_bg2(int background, int) {
    return background == 2;
}

// An affine scene: BG2 (and BG3 in mode 2) rotated and scaled over random tiles, a text
// background in mode 1, random sprites, windows and effects.
Scene affine_scene(unsigned seed, u16 mode) {
    Scene s = random_scene(seed, mode);
    // Clears the four background enable bits, then sets all but BG1, so the affine layers are on
    // whatever the random scene chose.
    s.dispcnt = static_cast<u16>((s.dispcnt & ~0x0F00u) | kBg2 | kBg3 | kBg0 | kObj);
    return s;
}

// Lines go in order from 0 to 159 and the latch comes last, because the high-resolution picture is
// shown only after a complete frame. The scene must outlive the drawing, as the unit reads its
// memory through pointers.
void draw_frame(gba::GbaPpu& ppu, const Scene& s) {
    ppu.picture_memory = s.memory();
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) ppu.render_scanline(line, s.dispcnt);
    ppu.mark_framebuffer_latched();
}

// Counts native pixels that differ from the high-resolution picture's pixel at sub-position
// (0, 0) of the same native pixel, or (every_subpixel) from any of its sub-pixels.
int downsample_mismatches(const gba::GbaPpu& ppu, bool every_subpixel) {
    const Frame& hr = *ppu.high_resolution;
    const u8* picture = hr.pixels();
    // Returns -1 when there is no picture, so a test that expects 0 fails instead of passing with
    // nothing compared.
    if (picture == nullptr) return -1;
    const unsigned s = hr.scale;
    const std::size_t pitch = std::size_t{hr.width} * s * 3;
    int mismatches = 0;
    for (unsigned y = 0; y < ppu.frame_height(); ++y) {
        for (unsigned x = 0; x < ppu.frame_width(); ++x) {
            const u8* native = ppu.latched_frame.data() + (std::size_t{y} * ppu.frame_width() + x) * 3;
            const unsigned reach = every_subpixel ? s : 1;
            bool same = true;
            for (unsigned k = 0; k < reach; ++k) {
                for (unsigned j = 0; j < reach; ++j) {
                    // Sub-pixel (j, k) of native pixel (x, y) lies at column x * s + j and row y *
                    // s + k. At scale 2 and width 240 the pitch is 1,440, so x 5, y 3, j 1, k 1 is
                    // row 7, column 11, byte 10,113; the native pixel is at byte 2,175.
                    const u8* hd = picture + (std::size_t{y} * s + k) * pitch + (std::size_t{x} * s + j) * 3;
                    same = same && std::memcmp(hd, native, 3) == 0;
                }
            }
            mismatches += same ? 0 : 1;
        }
    }
    return mismatches;
}

// Scales from 2 to 128 are accepted, both ends included. Each refused size below is one step past
// a single limit: width 240 to 1280, height 160 to 864.
TEST(GbaHighResolutionFrame, ScaleAndDimensionLimits) {
    EXPECT_THROW(Frame(1), std::invalid_argument);
    EXPECT_THROW(Frame(129), std::invalid_argument);
    EXPECT_NO_THROW(Frame(2));
    EXPECT_NO_THROW(Frame(128));

    struct Case {
        unsigned width, height;
        bool ok;
    };
    for (const Case c : {Case{1281, 160, false}, Case{240, 865, false}, Case{239, 160, false},
                         Case{240, 159, false}, Case{1280, 864, true}, Case{240, 160, true}}) {
        Frame f(2);
        if (c.ok) {
            EXPECT_TRUE(f.configure(c.width, c.height));
            // Twelve bytes per native pixel: 2 x 2 sub-pixels of three bytes. A 240 x 160 frame
            // takes 460,800.
            EXPECT_EQ(f.rgb.size(), std::size_t{c.width} * c.height * 12);
        } else {
            EXPECT_THROW(f.configure(c.width, c.height), std::invalid_argument) << c.width << "x" << c.height;
        }
    }
}

// BG2 and BG3 affine registers at their defaults: identity steps, reference point 0.
Scene identity_affine(u16 mode) {
    Scene s;
    s.dispcnt = static_cast<u16>(mode | kBg2 | kBg3);
    for (std::size_t base : {std::size_t{0x20}, std::size_t{0x30}}) {
        // 0x100 is 1.0 in the 8.8 fixed point of these registers. Offset 0 of each block is PA and
        // offset 6 is PD, so x moves one pixel per column and y one per line.
        s.reg(base, 0x100);
        s.reg(base + 6, 0x100);
    }
    return s;
}

TEST(GbaHighResolutionFrame, LinePathDecision) {
    struct Case {
        const char* what;
        u16 mode;
        u16 extra;
        int line;
        bool (*predicate)(int, int);
        // One bit per background number: 0x4 is BG2 alone, 0xC is BG2 and BG3.
        u32 layers;
    };
    const Case cases[] = {
        {"mode 1 takes BG2 only", kMode1, 0, 10, accept_all, 0x4},
        {"mode 2 takes both", kMode2, 0, 10, accept_all, 0xC},
        {"the predicate chooses", kMode2, 0, 10, accept_bg2, 0x4},
        {"forced blank", kMode2, kForcedBlank, 10, accept_all, 0},
        {"line 160", kMode2, 0, 160, accept_all, 0},
        {"no predicate", kMode2, 0, 10, nullptr, 0},
        {"mode 0 has no affine layer", 0, 0, 10, accept_all, 0},
    };
    for (const Case& c : cases) {
        Scene s = identity_affine(c.mode);
        s.dispcnt |= c.extra;
        Frame f(2);
        f.configure(240, 160);
        const bool taken =
            f.begin_line(c.line, 0, 0, s.dispcnt, s.memory(), c.predicate, false);
        // begin_line() returns true exactly when at least one layer is taken; otherwise hd_layers
        // must be 0 as well.
        EXPECT_EQ(taken, c.layers != 0) << c.what;
        EXPECT_EQ(f.hd_layers, c.layers) << c.what;
    }
}

TEST(GbaHighResolutionFrame, StepsAreMeasuredBetweenConsecutiveLines) {
    Scene s = identity_affine(kMode2);
    s.reg(0x22, 0x10);  // PB
    const auto line_with = [&](Frame& f, int line, s32 reference_x, u16 bgcnt, u16 extra = 0) {
        s.reg32(0x28, static_cast<u32>(reference_x - line * 0x10) & 0x0FFF'FFFF);
        s.reg(0x0C, bgcnt);
        f.begin_line(line, 0, 0, static_cast<u16>(s.dispcnt | extra), s.memory(),
                     accept_all, false);
        // Returned by value, so a result stays valid after later lines overwrite current_layer.
        // Entry 0 is BG2.
        return f.current_layer[0];
    };
    Frame f(2);
    f.configure(240, 160);
    // The first line has no line before it to measure from, so its step is PB.
    const auto first = line_with(f, 4, 1000, 0);
    EXPECT_EQ(first.x, 1000);
    EXPECT_EQ(first.step_x, 0x10);
    // The game moved the reference point by 300 between the lines: that is the step.
    EXPECT_EQ(line_with(f, 5, 1300, 0).step_x, 300);
    // A BGCNT change falls back to PB, and so does a line after forced blank.
    EXPECT_EQ(line_with(f, 6, 1700, 0x2000).step_x, 0x10);
    line_with(f, 7, 1800, 0x2000, kForcedBlank);
    EXPECT_EQ(line_with(f, 8, 2000, 0x2000).step_x, 0x10);
    EXPECT_EQ(line_with(f, 9, 2100, 0x2000).step_x, 100);
}

TEST(GbaHighResolutionFrame, SubmittedCandidatesKeepTheNearestTwo) {
    Scene s = identity_affine(kMode1);
    Frame f(2);
    f.configure(240, 160);
    ASSERT_TRUE(f.begin_line(0, 0, 0, s.dispcnt, s.memory(), accept_all, false));
    // All six window bits are set, for the four backgrounds, sprites and colour effects, so the
    // window keeps no candidate out.
    f.window(0, 0x3F);
    f.submit(0, 0x1111, 300, 2, true, true);  // BG2 is re-sampled: left out
    // Layer 5 is the backdrop: the refused candidate left the pixel as the line began it.
    EXPECT_EQ(f.top_pixels[0].layer, 5);
    // The third argument is the sort key and a lower one is nearer. On equal keys the candidate
    // submitted first stays in front, so the order of the calls matters.
    f.submit(0, 0x2222, 200, 0, false, false);
    f.submit(0, 0x3333, 200, 1, false, false);  // same key as the top: second
    EXPECT_EQ(f.top_pixels[0].color, 0x2222);
    EXPECT_EQ(f.second_pixels[0].color, 0x3333);
    f.submit(0, 0x4444, 200, 1, false, false);  // same key as the second: dropped
    EXPECT_EQ(f.second_pixels[0].color, 0x3333);
    // A nearer key pushes the old top down to second place, and 0x3333, the old second, is
    // dropped.
    f.submit(0, 0x5555, 100, 4, false, false);
    EXPECT_EQ(f.top_pixels[0].color, 0x5555);
    EXPECT_EQ(f.second_pixels[0].color, 0x2222);
}

TEST(GbaHighResolutionFrame, OnlyCompleteFramesAreLatched) {
    std::vector<u8> row(240 * 3, 0x40);
    Frame f(2);
    f.configure(240, 160);
    // One line short of a frame: the latch must neither show the picture nor count it as complete.
    for (unsigned r = 0; r < 159; ++r) f.upscale_line(r, row.data());
    f.latch();
    EXPECT_FALSE(f.frame_valid);
    EXPECT_EQ(f.pixels(), nullptr);
    // Starts the count of lines afresh; the 159 lines from before must not help to complete the
    // next frame.
    f.begin_frame();
    for (unsigned r = 0; r < 160; ++r) f.upscale_line(r, row.data());
    f.latch();
    ASSERT_NE(f.pixels(), nullptr);
    EXPECT_EQ(f.complete_frames, 1u);
    // The last of 480 x 320 pixels, at byte 1,440 * 319 + 1,437 = 460,797 of 460,800, so the
    // upscaling reached the far corner.
    EXPECT_EQ(f.pixels()[480 * 3 * 319 + 479 * 3], 0x40);
}

TEST(GbaHighResolutionFrame, DeferredRecordingNeedsABegunFrame) {
    std::vector<u8> row(240 * 3, 0x40);
    Frame f(2);
    // Set before configure(), which then allocates no picture: lines are only recorded, and rgb
    // stays empty.
    f.set_deferred_rendering(true);
    f.configure(240, 160);
    EXPECT_TRUE(f.rgb.empty());
    for (unsigned r = 0; r < 160; ++r) f.upscale_line(r, row.data());
    f.latch();
    ASSERT_NE(f.pixels(), nullptr);
    // Asking for the picture had the recorded frame drawn, and drawn just once.
    EXPECT_EQ(f.cpu_materializations, 1u);
    // The latch closed the recorded frame. Until begin_frame() opens another, upscale_line()
    // throws; begin_line() still makes its decision, but the resolve() that would record the line
    // throws.
    EXPECT_THROW(f.upscale_line(0, row.data()), std::logic_error);
    Scene s = identity_affine(kMode2);
    ASSERT_TRUE(f.begin_line(0, 0, 0, s.dispcnt, s.memory(), accept_all, false));
    EXPECT_THROW(f.resolve(), std::logic_error);
    f.begin_frame();
    // With a frame begun the row itself is checked: 159 is the last valid one.
    EXPECT_THROW(f.upscale_line(160, row.data()), std::out_of_range);
}

TEST(GbaHighResolutionFrame, RefusedLinesDownsampleToTheNativeFrame) {
    for (const u16 mode : {u16{0}, kMode1, kMode2}) {
        const Scene s = affine_scene(11 + mode, mode);
        gba::GbaPpu ppu;
        // With every layer refused each high-resolution line is the native line enlarged, so all
        // four sub-pixels must equal the native pixel and no line may count as affine.
        ppu.set_internal_resolution(2, refuse_all);
        draw_frame(ppu, s);
        EXPECT_EQ(downsample_mismatches(ppu, true), 0) << "mode " << mode;
        EXPECT_EQ(ppu.high_resolution->affine_lines, 0u);
    }
}

// At sub-position (0, 0) every re-sampled pixel samples where the native renderer does.
TEST(GbaHighResolutionFrame, LinePathAgreesWithTheNativeFrameAtItsSamplePoints) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        for (const u16 mode : {kMode1, kMode2}) {
            const Scene s = affine_scene(seed * 7 + mode, mode);
            gba::GbaPpu ppu;
            ppu.set_internal_resolution(3, accept_all);
            draw_frame(ppu, s);
            EXPECT_EQ(ppu.high_resolution->affine_lines, 160u);
            // Only sub-position (0, 0) is compared. The other eight sub-pixels at scale 3 sample
            // between the native points and may rightly differ.
            EXPECT_EQ(downsample_mismatches(ppu, false), 0) << "seed " << seed << " mode " << mode;
        }
    }
}

TEST(GbaHighResolutionFrame, MarginsTakeTheLinePathToo) {
    const Scene s = affine_scene(5, kMode2);
    gba::GbaPpu ppu;
    // 24 + 240 + 16 gives the width 280, and 8 + 160 + 4 the height 172.
    ppu.set_view_margins(24, 16, 8, 4);
    ppu.set_internal_resolution(2, accept_all);
    draw_frame(ppu, s);
    ASSERT_EQ(ppu.high_resolution->width, 280u);
    ASSERT_EQ(ppu.high_resolution->height, 172u);
    EXPECT_EQ(downsample_mismatches(ppu, false), 0);
    // The scale stays the same and only the predicate changes, so the same unit now has to upscale
    // its lines, margins included.
    ppu.set_internal_resolution(2, refuse_all);
    draw_frame(ppu, s);
    EXPECT_EQ(downsample_mismatches(ppu, true), 0);
}

// Draws all the frames through one unit but returns only the last picture. The copy is needed
// because pixels() points into the unit's own storage.
std::vector<u8> picture_of(gba::GbaPpu& ppu, const std::vector<Scene>& frames) {
    for (const Scene& s : frames) draw_frame(ppu, s);
    const u8* p = ppu.high_resolution->pixels();
    if (p == nullptr) return {};
    const Frame& f = *ppu.high_resolution;
    return std::vector<u8>(p, p + std::size_t{f.width} * f.height * f.scale * f.scale * 3);
}

TEST(GbaHighResolutionFrame, DeferredFramesEqualImmediateOnes) {
    struct Case {
        unsigned left, top;
        bool (*predicate)(int, int);
        bool filter;
    };
    for (const Case c : {Case{0, 0, accept_all, false}, Case{0, 0, accept_bg2, true}, Case{16, 8, accept_all, false},
                         Case{0, 0, refuse_all, false}}) {
        // Two frames in different modes, so the second is drawn over whatever state the first left
        // behind.
        const std::vector<Scene> frames = {affine_scene(21, kMode2), affine_scene(22, kMode1)};
        gba::GbaPpu immediate;
        immediate.wide_view.affine_filter_enabled = c.filter ? 1 : 0;
        immediate.set_view_margins(c.left, c.left, c.top, c.top);
        immediate.set_internal_resolution(2, c.predicate);
        gba::GbaPpu deferred;
        deferred.wide_view.affine_filter_enabled = c.filter ? 1 : 0;
        // Set before the resolution, so that the high-resolution frame is created for recording.
        // Apart from this flag both units get the same settings.
        deferred.deferred_rendering = true;
        deferred.set_view_margins(c.left, c.left, c.top, c.top);
        deferred.set_internal_resolution(2, c.predicate);
        const std::vector<u8> want = picture_of(immediate, frames);
        // Without this check two missing pictures would compare as equal.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(picture_of(deferred, frames), want) << "left " << c.left << " filter " << c.filter;
        // The native picture must match as well, since in deferred mode its lines may be derived
        // from the recorded job.
        EXPECT_EQ(deferred.latched_frame, immediate.latched_frame);
    }
}

// In deferred mode a line whose affine layers are all on the line path is derived from the
// recorded job instead of being drawn twice.
TEST(GbaHighResolutionFrame, DeferredNativeLinesComeFromTheRecordedJob) {
    const Scene s = affine_scene(31, kMode2);
    gba::GbaPpu plain;
    draw_frame(plain, s);
    gba::GbaPpu ppu;
    ppu.deferred_rendering = true;
    ppu.set_internal_resolution(2, accept_all);
    draw_frame(ppu, s);
    // Every line must have come from the job; equal pictures alone would not show that the second
    // drawing was saved.
    EXPECT_EQ(ppu.high_resolution->canonical_shared_lines, 160u);
    EXPECT_EQ(ppu.latched_frame, plain.latched_frame);
}

TEST(GbaPpuInternalResolution, ScalesAndThePredicate) {
    gba::GbaPpu ppu;
    EXPECT_THROW(ppu.set_internal_resolution(0, nullptr), std::invalid_argument);
    EXPECT_THROW(ppu.set_internal_resolution(129, nullptr), std::invalid_argument);
    // Scale 1 needs no high-resolution frame, but the predicate is stored all the same.
    ppu.set_internal_resolution(1, accept_all);
    EXPECT_EQ(ppu.high_resolution, nullptr);
    EXPECT_EQ(ppu.hd_predicate, &accept_all);
    ppu.set_internal_resolution(4, refuse_all);
    ASSERT_NE(ppu.high_resolution, nullptr);
    EXPECT_EQ(ppu.high_resolution->scale, 4u);
    // Setting the same scale again must keep this very object and swap only the predicate. The
    // pointer is just compared, as scale 1 later destroys the frame.
    const Frame* frame = ppu.high_resolution.get();
    ppu.set_internal_resolution(4, accept_all);
    EXPECT_EQ(ppu.high_resolution.get(), frame);
    EXPECT_EQ(ppu.hd_predicate, &accept_all);
    ppu.set_internal_resolution(1, accept_all);
    EXPECT_EQ(ppu.high_resolution, nullptr);
}

// Each refusal prints one line, so the number of newlines is the number of messages.
int line_count(const std::string& text) {
    int lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

TEST(GbaPpuInternalResolution, ScalesOverTheMemoryBudgetAreRefusedOnce) {
    gba::GbaPpu ppu;
    ppu.set_internal_resolution(2, accept_all);
    // 128 x 128 x 240 x 160 x 3 bytes is about 1.9 GB a picture.
    testing::internal::CaptureStderr();
    ppu.set_internal_resolution(128, accept_all);
    // The same request again must stay silent, and the frame at scale 2 must survive both
    // refusals.
    ppu.set_internal_resolution(128, accept_all);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line_count(err), 1) << err;
    EXPECT_NE(err.find("internal resolution 128 refused"), std::string::npos) << err;
    EXPECT_NE(err.find("keeping scale 2"), std::string::npos) << err;
    EXPECT_EQ(ppu.high_resolution->scale, 2u);

    // Deferred frames are drawn into one picture on demand: that picture counts.
    gba::GbaPpu deferred;
    deferred.deferred_rendering = true;
    testing::internal::CaptureStderr();
    deferred.set_internal_resolution(128, accept_all);
    EXPECT_EQ(line_count(testing::internal::GetCapturedStderr()), 1);
    EXPECT_EQ(deferred.high_resolution, nullptr);
    // One picture at scale 64 takes 64 * 64 * 115,200 = 471,859,200 bytes, which fits the default
    // budget.
    deferred.set_internal_resolution(64, accept_all);
    EXPECT_NE(deferred.high_resolution, nullptr);

    gba::GbaPpu fresh;
    // The budget is 1,048,576 bytes. One picture at scale 3 takes 1,036,800 and would fit, but
    // immediate mode keeps two, so the scale is refused. With no earlier frame the scale kept is
    // 1.
    fresh.high_resolution_budget = 1 << 20;
    testing::internal::CaptureStderr();
    fresh.set_internal_resolution(3, accept_all);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("keeping scale 1"), std::string::npos);
    EXPECT_EQ(fresh.high_resolution, nullptr);
}

TEST(GbaPpuInternalResolution, MarginsOverTheBudgetKeepThePreviousSize) {
    const Scene s = affine_scene(41, kMode2);
    gba::GbaPpu ppu;
    // Scale 4 at 240 x 160 takes 3.5 MiB for both pictures; 60 more columns do not fit in 4.
    ppu.high_resolution_budget = 4u << 20;
    ppu.set_internal_resolution(4, accept_all);
    ASSERT_NE(ppu.high_resolution, nullptr);
    draw_frame(ppu, s);
    ASSERT_NE(ppu.high_resolution->pixels(), nullptr);
    // At 300 x 160 the two pictures would need 4,608,000 bytes, more than the 4,194,304 allowed.
    ppu.set_view_margins(30, 30, 0, 0);
    testing::internal::CaptureStderr();
    draw_frame(ppu, s);
    // The second frame meets the same refusal and must not print it again.
    draw_frame(ppu, s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line_count(err), 1) << err;
    EXPECT_NE(err.find("keeping 240x160"), std::string::npos) << err;
    EXPECT_EQ(ppu.high_resolution->width, 240u);
    // The kept frame is 240 wide while the unit now draws 300 columns, so there is no picture to
    // show. The native frame must still come out as in a unit without high resolution.
    EXPECT_EQ(ppu.high_resolution->pixels(), nullptr);
    gba::GbaPpu plain;
    plain.set_view_margins(30, 30, 0, 0);
    draw_frame(plain, s);
    EXPECT_EQ(ppu.latched_frame, plain.latched_frame);
    // Back to the size the frame kept: it is used again.
    ppu.set_view_margins(0, 0, 0, 0);
    draw_frame(ppu, s);
    EXPECT_EQ(downsample_mismatches(ppu, false), 0);
}

TEST(GbaPpuInternalResolution, MarginChangesAndResetsInvalidateThePicture) {
    const Scene s = affine_scene(51, kMode1);
    gba::GbaPpu ppu;
    ppu.set_internal_resolution(2, accept_all);
    draw_frame(ppu, s);
    ASSERT_NE(ppu.high_resolution->pixels(), nullptr);
    // The old picture has the wrong size from this moment, so it must be gone at once and not only
    // at the next latch.
    ppu.set_view_margins(8, 8, 0, 0);
    EXPECT_EQ(ppu.high_resolution->pixels(), nullptr);
    draw_frame(ppu, s);
    ASSERT_NE(ppu.high_resolution->pixels(), nullptr);
    ppu.reset();
    EXPECT_EQ(ppu.high_resolution->pixels(), nullptr);
    // A frame switched on in mid-frame is not shown until a whole frame was drawn.
    gba::GbaPpu late;
    late.picture_memory = s.memory();
    // The first 80 lines are drawn with no high-resolution frame, so the latch later finds only
    // the other 80 and must show nothing.
    for (unsigned line = 0; line < 80; ++line) late.render_scanline(line, s.dispcnt);
    late.set_internal_resolution(2, accept_all);
    for (unsigned line = 80; line < 160; ++line) late.render_scanline(line, s.dispcnt);
    late.mark_framebuffer_latched();
    EXPECT_EQ(late.high_resolution->pixels(), nullptr);
}

}  // namespace
