/*
 * Checks the bounded list of restore points behind a rewind: how many it holds, when the next one
 * is due, and what a rewind leaves of it. A history is configured with seconds, an interval in
 * frames and a boot frame; after that each frame asks capture_due, and a due frame is appended and
 * then reported through captured_at. A rewind runs the other way: newest_at_or_before finds the
 * point, keep_through forgets the later ones, and captured_at restarts the schedule from the
 * restored frame. The last test follows the buffers themselves, which move from forgotten points
 * to new captures through take_spare.
 */
#include "session/rewind_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using vantle::session::RewindHistory;

// The depth is the seconds at 60 frames each, divided by the interval and rounded up, plus one for
// the point at the far end. 10 s at 15 gives 600 / 15 + 1 = 41, and 1 s at 7 gives 9 + 1 = 10. An
// interval of 0 counts as 1, hence 601, and 0 seconds means no points at all.
TEST(RewindHistory, Depth) {
    struct Case {
        u64 seconds;
        u64 interval;
        u64 depth;
    };
    const Case cases[] = {
        {10, 15, 41}, {0, 15, 0}, {0, 0, 0}, {10, 0, 601}, {10, 1, 601}, {1, 60, 2}, {1, 7, 10}, {255, 255, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "s=" << c.seconds << " n=" << c.interval);
        EXPECT_EQ(vantle::session::rewind_depth(c.seconds, c.interval), c.depth);
    }
}

std::vector<u64> frames_of(const RewindHistory& history) {
    std::vector<u64> frames;
    for (const auto& point : history.points()) frames.push_back(point.frame);
    return frames;
}

// Drives the history as the session does, one capture check per frame.
void play(RewindHistory& history, u64 from, u64 to) {
    for (u64 f = from; f <= to; ++f) {
        if (!history.capture_due(f)) continue;
        history.append(f, std::vector<u8>{static_cast<u8>(f)});
        // Moves the due frame one interval on: after 1200 with an interval of 15 it is 1215.
        history.captured_at(f);
    }
}

TEST(RewindHistory, BoundedAtOnePointPerInterval) {
    RewindHistory history;
    history.configure(10, 15, 0);
    play(history, 0, 600);
    ASSERT_EQ(history.points().size(), 41u);
    EXPECT_EQ(history.points().front().frame, 0u);
    play(history, 601, 1200);
    const std::vector<u64> frames = frames_of(history);
    ASSERT_EQ(frames.size(), 41u);
    // The second 600 frames push out the 40 oldest points, so the window now starts at 600 and
    // ends at 600 + 15 * 40 = 1200.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], 600 + 15 * i);
    EXPECT_EQ(history.next_capture_frame(), 1215u);
}

// A depth of 0 switches the history off: no frame is due, and a search finds npos instead of an
// index.
TEST(RewindHistory, OffWithoutDepth) {
    RewindHistory history;
    history.configure(0, 15, 0);
    EXPECT_FALSE(history.capture_due(0));
    play(history, 0, 100);
    EXPECT_TRUE(history.points().empty());
    EXPECT_EQ(history.newest_at_or_before(1000), RewindHistory::npos);
}

TEST(RewindHistory, SearchAndTruncation) {
    RewindHistory history;
    history.configure(10, 15, 30);
    play(history, 0, 200);
    EXPECT_EQ(frames_of(history).front(), 30u);  // nothing before the boot frame
    EXPECT_EQ(history.newest_at_or_before(29), RewindHistory::npos);
    // The points lie at 30, 45 and so on up to 195. One second back from 200 is 140, and the
    // newest point not past it is 135.
    const std::size_t index = history.newest_at_or_before(200 - 60);
    ASSERT_NE(index, RewindHistory::npos);
    EXPECT_EQ(history.points()[index].frame, 135u);
    history.keep_through(index);
    // Goes with the truncation: the schedule had run on to 210, and without this the replayed
    // frames 150 and 165 would not be captured.
    history.captured_at(135);
    EXPECT_EQ(frames_of(history).back(), 135u);
    // The next rewind from the restored frame skips the restored point.
    EXPECT_EQ(history.points()[history.newest_at_or_before(135 - 60)].frame, 75u);
    // Play on: the history stays ordered by frame.
    play(history, 135, 170);
    const std::vector<u64> frames = frames_of(history);
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    EXPECT_EQ(frames.back(), 165u);
    history.reset(500);
    EXPECT_TRUE(history.points().empty());
    EXPECT_FALSE(history.capture_due(499));
    EXPECT_TRUE(history.capture_due(500));
}

}  // namespace

namespace {

// The storage of points forgotten by a truncation (a rewind) comes back for the captures after
// it; a reset lets it go.
TEST(RewindHistory, ForgottenStorageComesBackWithinTheBound) {
    RewindHistory history;
    history.configure(1, 15, 0);  // 5 points
    std::vector<const u8*> storage;
    for (u64 i = 0; i < 5; ++i) {
        std::vector<u8> bytes = history.take_spare();
        bytes.assign(64, static_cast<u8>(i));
        // The pointer is noted only after reserve, which may move the buffer. Moving the vector
        // into the history then keeps the address, so it can be recognized later.
        bytes.reserve(8192);
        storage.push_back(bytes.data());
        history.append(15 * i, std::move(bytes));
    }
    EXPECT_EQ(history.take_spare().capacity(), 64u + 4096u) << "nothing forgotten yet: a fresh buffer";
    history.keep_through(1);  // forgets the points at 30, 45 and 60
    std::vector<const u8*> reused;
    for (int i = 0; i < 3; ++i) {
        std::vector<u8> bytes = history.take_spare();
        // A spare comes back empty but with its storage, which is why data() still identifies it.
        EXPECT_TRUE(bytes.empty());
        reused.push_back(bytes.data());
        history.append(100 + static_cast<u64>(i), std::move(bytes));
    }
    // Both lists are sorted because the order in which the spares are handed out doesn't matter,
    // only that they are the same three buffers.
    std::sort(reused.begin(), reused.end());
    std::vector<const u8*> forgotten{storage[2], storage[3], storage[4]};
    std::sort(forgotten.begin(), forgotten.end());
    EXPECT_EQ(reused, forgotten);
    history.reset(200);
    EXPECT_EQ(history.take_spare().capacity(), 0u) << "a reset lets the storage go";
}

}  // namespace
