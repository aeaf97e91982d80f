/*
 * Checks how a ring of per-frame time stamps becomes spans and how it is dumped as CSV. The first
 * test records a shown frame, a skipped one and one with falling times, then reads the samples
 * back. The second records five frames more than the ring holds and reads the file. A guest span
 * runs from the last stamp of the frame before to the first of its own, so the order of the
 * record() calls decides the results.
 */
#include "session/frame_phase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

using vantle::session::FramePhaseRing;
using vantle::session::FramePhaseSample;

// Stamps go in as thousandths of a microsecond, while the samples hold whole microseconds.
constexpr s64 kUs = 1000;

TEST(SessionFramePhase, SpansOfPresentedAndSkippedFrames) {
    FramePhaseRing ring("unused");
    ring.record(10, 1000 * kUs, 1003 * kUs, 1005 * kUs, 1006 * kUs, 1010 * kUs, 1016 * kUs, 2000 * kUs);
    // A skipped frame: no render or present time; its audio span starts at the frame's start.
    ring.record(11, 1020 * kUs, 0, 0, 1021 * kUs, 1022 * kUs, 1022 * kUs, 2500 * kUs);
    // Times that go backwards give empty spans, not huge ones.
    ring.record(12, 1010 * kUs, 1009 * kUs, 1009 * kUs, 1009 * kUs, 1009 * kUs, 1009 * kUs, 2500 * kUs);
    ASSERT_EQ(ring.count(), 3u);
    const FramePhaseSample& first = ring.sample(0);
    EXPECT_EQ(first.frame, 10u);
    EXPECT_EQ(first.guest_us, 0u) << "no previous frame";
    EXPECT_EQ(first.render_us, 3u);
    EXPECT_EQ(first.present_us, 2u);
    EXPECT_EQ(first.audio_us, 1u);
    EXPECT_EQ(first.pump_us, 4u);
    EXPECT_EQ(first.pacer_us, 6u);
    EXPECT_EQ(first.compile_us, 2000u);
    const FramePhaseSample& skipped = ring.sample(1);
    // 1020 - 1016, from the last stamp of the previous frame to this frame's start.
    EXPECT_EQ(skipped.guest_us, 4u);
    EXPECT_EQ(skipped.render_us, 0u);
    EXPECT_EQ(skipped.present_us, 0u);
    EXPECT_EQ(skipped.audio_us, 1u);
    // The last argument is a running total, so a sample holds the difference: 2500 - 2000.
    EXPECT_EQ(skipped.compile_us, 500u);
    const FramePhaseSample& backwards = ring.sample(2);
    EXPECT_EQ(backwards.guest_us, 0u);
    EXPECT_EQ(backwards.render_us, 0u);
    EXPECT_EQ(backwards.compile_us, 0u);
}

TEST(SessionFramePhase, DumpKeepsTheLastFramesOldestFirst) {
    testfiles::TempDir dir;
    const std::string path = (dir / "phase.csv").string();
    FramePhaseRing ring(path);
    ring.dump();
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing recorded, nothing written";
    const u64 total = FramePhaseRing::kCapacity + 5;
    for (u64 f = 0; f < total; ++f) {
        const s64 t = static_cast<s64>(f + 1) * 100 * kUs;
        ring.record(f, t, t + kUs, t + 2 * kUs, t + 3 * kUs, t + 4 * kUs, t + 5 * kUs, 0);
    }
    ring.dump();
    const std::vector<u8> bytes = testfiles::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    const std::string header = "frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us\n";
    ASSERT_EQ(text.rfind(header, 0), 0u);
    // Frames 0 to 4 were overwritten, so 5 comes first. Frames start 100 apart and end 5 after
    // their start, which leaves 95 for the guest.
    EXPECT_EQ(text.substr(header.size(), text.find('\n', header.size()) + 1 - header.size()), "5,95,1,1,1,1,1,0\n");
    EXPECT_NE(text.find("\n16388,95,1,1,1,1,1,0\n"), std::string::npos);
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    EXPECT_EQ(lines, FramePhaseRing::kCapacity + 1);
}

}  // namespace
