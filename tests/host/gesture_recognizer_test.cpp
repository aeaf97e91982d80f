/*
 * Feeds scripted touch samples and timer calls to a GestureRecognizer and checks the gestures that
 * come out. run() turns a list of steps into calls on the recognizer and gathers its output in one
 * vector, which kinds() flattens to a string of names for comparison. Time is whatever the steps
 * say, so nothing here waits. Recognizer state outlives a call to run(), which some tests use to
 * play a second touch on the same object. Later tests call the recognizer directly to look at
 * pointer slots and snapshots.
 */
#include "host/gesture_recognizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "touch_test_support.h"

namespace {

using touchtest::kinds;
using vantle::Gesture;
using vantle::GestureKind;
using vantle::GestureRecognizer;
using vantle::SwipeDirection;
using vantle::TouchPhase;

// One step of a recognizer script: a sample, an advance (the timer) or a cancel_all.
enum class Op { down, move, up, cancel, advance, cancel_all, other_phase };
// The fields dx and dy are absolute positions in drawable pixels, not offsets. The advance and
// cancel_all steps use only t_ms.
struct Step {
    Op op;
    int pointer;
    float dx, dy;
    u32 t_ms;
};

// The recognizer is passed by reference and keeps its pointers between calls, while the returned
// vector holds only the gestures of this call.
std::vector<Gesture> run(const std::vector<Step>& steps, GestureRecognizer& r) {
    std::vector<Gesture> out;
    for (const Step& s : steps) {
        switch (s.op) {
            case Op::advance: r.advance(s.t_ms, out); break;
            case Op::cancel_all: r.cancel_all(s.t_ms, out); break;
            case Op::other_phase: {
                auto e = touchtest::sample(TouchPhase::down, s.pointer, s.dx, s.dy, s.t_ms);
                // The sample is first built as a valid down and then given a phase value outside
                // the four used here, so the phase is the only odd thing about it.
                e.phase = static_cast<TouchPhase>(7);
                r.on_event(e, out);
                break;
            }
            default: {
                // The table is indexed by the numeric value of Op, so the first four enumerators
                // must stay in the order down, move, up, cancel. The other Op values are handled
                // by the cases above and must not get here.
                static constexpr TouchPhase kPhase[] = {TouchPhase::down, TouchPhase::move, TouchPhase::up,
                                                        TouchPhase::cancel};
                r.on_event(touchtest::sample(kPhase[static_cast<int>(s.op)], s.pointer, s.dx, s.dy, s.t_ms), out);
            }
        }
    }
    return out;
}

// Slop is 2.5 mm x 6 px/mm = 15 drawable pixels; a swipe needs 48 px of travel at 720 px/s.
struct ScriptCase {
    // The expected text lists gesture names in the order they are emitted, separated by blanks; an
    // empty string means that no gesture may appear.
    const char* what;
    std::vector<Step> steps;
    const char* expect;
};

// Many rows sit on either side of a limit. At 6 px/mm, 14.4 px is 2.4 mm and stays a tap, while
// 15.6 px is 2.6 mm and drags. A second finger counts at 200 ms but not at 250. In the wrapped
// case, 10 - 1000 in u32 is 4294966306, which must not pass for a hold longer than 450 ms. After
// the repeated down at 400, the timer call at 800 is only 400 ms in, and the one at 850 fires.
const ScriptCase kScripts[] = {
    {"tap 5 s long without a timer call", {{Op::down, 1, 100, 100, 0}, {Op::up, 1, 100, 100, 5000}}, "tap"},
    {"long press after 450 ms, nothing at release",
     {{Op::down, 1, 100, 100, 0}, {Op::advance, 0, 0, 0, 449}, {Op::advance, 0, 0, 0, 450}, {Op::up, 1, 100, 100, 900}},
     "long_press"},
    {"long press then cancel",
     {{Op::down, 1, 100, 100, 0}, {Op::advance, 0, 0, 0, 450}, {Op::cancel, 1, 0, 0, 500}}, "long_press cancel"},
    {"timer before the touch-down (wrapped difference) never fires",
     {{Op::down, 1, 100, 100, 1000}, {Op::advance, 0, 0, 0, 10}, {Op::up, 1, 100, 100, 1010}}, "tap"},
    {"moves 2.4 mm: still a tap", {{Op::down, 1, 100, 100, 0}, {Op::move, 1, 114.4f, 100, 20}, {Op::up, 1, 114.4f, 100, 40}},
     "tap"},
    {"moves 2.6 mm: a drag",
     {{Op::down, 1, 100, 100, 0}, {Op::move, 1, 115.6f, 100, 20}, {Op::up, 1, 115.6f, 100, 40}},
     "drag_begin drag_end"},
    {"drag with moves",
     {{Op::down, 1, 100, 100, 0}, {Op::move, 1, 120, 100, 20}, {Op::move, 1, 125, 100, 40}, {Op::move, 1, 130, 100, 60},
      {Op::cancel, 1, 0, 0, 80}},
     "drag_begin drag_move drag_move cancel"},
    {"release first beyond the slop: drag_begin, drag_end, swipe",
     {{Op::down, 1, 100, 100, 0}, {Op::up, 1, 300, 100, 50}}, "drag_begin drag_end swipe"},
    {"45 degrees never swipes", {{Op::down, 1, 100, 100, 0}, {Op::up, 1, 300, 300, 50}}, "drag_begin drag_end"},
    {"rest over 100 ms before lifting: no swipe",
     {{Op::down, 1, 100, 100, 0}, {Op::move, 1, 300, 100, 30}, {Op::up, 1, 300, 100, 200}},
     "drag_begin drag_end"},
    {"moves after a long press give nothing",
     {{Op::down, 1, 100, 100, 0}, {Op::advance, 0, 0, 0, 500}, {Op::move, 1, 200, 100, 520}, {Op::up, 1, 200, 100, 540}},
     "long_press"},
    {"samples for ids that are not active change nothing",
     {{Op::move, 5, 10, 10, 0}, {Op::up, 5, 10, 10, 1}, {Op::cancel, 5, 10, 10, 2}, {Op::other_phase, 5, 0, 0, 3}}, ""},
    {"two-finger tap, second finger at 200 ms",
     {{Op::down, 1, 100, 100, 0}, {Op::down, 2, 200, 100, 200}, {Op::up, 1, 100, 100, 400}, {Op::up, 2, 200, 100, 450}},
     "two_finger_tap"},
    {"second finger at 250 ms: no gesture at all",
     {{Op::down, 1, 100, 100, 0}, {Op::down, 2, 200, 100, 250}, {Op::up, 1, 100, 100, 400}, {Op::up, 2, 200, 100, 450}},
     ""},
    {"lifted after 450 ms: no multi-finger tap",
     {{Op::down, 1, 100, 100, 0}, {Op::down, 2, 200, 100, 10}, {Op::up, 1, 100, 100, 400}, {Op::up, 2, 200, 100, 451}},
     ""},
    {"second finger while dragging: cancel, then nothing",
     {{Op::down, 1, 100, 100, 0}, {Op::move, 1, 150, 100, 20}, {Op::down, 2, 300, 100, 40}, {Op::move, 1, 200, 100, 60},
      {Op::advance, 0, 0, 0, 900}, {Op::up, 1, 200, 100, 100}, {Op::up, 2, 300, 100, 120}},
     "drag_begin cancel"},
    {"a finger left down after a multi-finger touch neither drags nor long-presses",
     {{Op::down, 1, 100, 100, 0}, {Op::down, 2, 200, 100, 10}, {Op::up, 2, 200, 100, 50}, {Op::move, 1, 300, 100, 60},
      {Op::advance, 0, 0, 0, 900}, {Op::up, 1, 300, 100, 950}},
     ""},
    {"four fingers: three_finger_tap",
     {{Op::down, 1, 100, 100, 0}, {Op::down, 2, 200, 100, 5}, {Op::down, 3, 300, 100, 10}, {Op::down, 4, 400, 100, 15},
      {Op::up, 1, 100, 100, 100}, {Op::up, 2, 200, 100, 100}, {Op::up, 3, 300, 100, 100}, {Op::up, 4, 400, 100, 100}},
     "three_finger_tap"},
    {"cancel of the last finger of a multi-finger touch: no tap",
     {{Op::down, 1, 100, 100, 0}, {Op::down, 2, 200, 100, 10}, {Op::up, 1, 100, 100, 50}, {Op::cancel, 2, 0, 0, 60}}, ""},
    {"cancel_all cancels dragging and long-pressed pointers only",
     {{Op::down, 1, 100, 100, 0}, {Op::move, 1, 150, 100, 10}, {Op::cancel_all, 0, 0, 0, 20}, {Op::down, 2, 100, 100, 30},
      {Op::cancel_all, 0, 0, 0, 40}, {Op::down, 3, 100, 100, 50}, {Op::advance, 0, 0, 0, 500},
      {Op::cancel_all, 0, 0, 0, 510}, {Op::up, 3, 100, 100, 520}},
     "drag_begin cancel long_press cancel"},
    {"cancel_all during a multi-finger touch emits nothing",
     {{Op::down, 1, 100, 100, 0}, {Op::down, 2, 200, 100, 10}, {Op::cancel_all, 0, 0, 0, 20}}, ""},
    {"repeated down restarts the long-press timer",
     {{Op::down, 1, 100, 100, 0}, {Op::down, 1, 100, 100, 400}, {Op::advance, 0, 0, 0, 800},
      {Op::advance, 0, 0, 0, 850}},
     "long_press"},
};

TEST(GestureRecognizer, Scripts) {
    for (const ScriptCase& c : kScripts) {
        SCOPED_TRACE(c.what);
        touchtest::fresh_hub();
        // A new recognizer per script matters because some scripts, such as the repeated down, end
        // with a finger still on the screen.
        GestureRecognizer r;
        EXPECT_EQ(kinds(run(c.steps, r)), c.expect);
    }
}

TEST(GestureRecognizer, GestureFieldsOfTapsAndMultiTaps) {
    GestureRecognizer r;
    // The tap moves 4 px, well within the slop, so start and end positions differ and a mix-up of
    // the two would show. Its duration is 5010 - 10 = 5000 ms.
    auto tap = run({{Op::down, 7, 100, 60, 10}, {Op::up, 7, 104, 60, 5010}}, r);
    ASSERT_EQ(tap.size(), 1u);
    EXPECT_EQ(tap[0].pointer, 7);
    EXPECT_EQ(tap[0].duration_ms, 5000u);
    EXPECT_EQ(tap[0].t_ms, 5010u);
    // One view unit is 4 drawable pixels here: 104 / 4 = 26 at the end and 100 / 4 = 25 at the
    // start.
    EXPECT_FLOAT_EQ(tap[0].x, 26.0f);
    EXPECT_FLOAT_EQ(tap[0].start_x, 25.0f);
    EXPECT_FLOAT_EQ(tap[0].drawable_x, 104.0f);
    EXPECT_EQ(tap[0].fingers, 1);
    EXPECT_TRUE(tap[0].start_in_view);
    // The recognizer itself leaves the sequence number at 0.
    EXPECT_EQ(tap[0].seq, 0u);

    auto multi = run({{Op::down, 1, 100, 100, 100}, {Op::down, 2, 200, 100, 150}, {Op::up, 2, 200, 100, 300},
                      {Op::up, 1, 100, 100, 320}},
                     r);
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_EQ(multi[0].kind, GestureKind::two_finger_tap);
    EXPECT_EQ(multi[0].fingers, 2);
    EXPECT_EQ(multi[0].pointer, 1);  // the finger lifted last
    // This is 320 - 100, from the first touch-down to the last lift, and both belong to finger 1
    // here.
    EXPECT_EQ(multi[0].duration_ms, 220u);
}

// The y axis points down, so ending at y = 300 from a start of 100 is a swipe down. The move
// halfway at 50 ms begins the drag. At the release the touch-down is exactly 100 ms old and still
// counts for the velocity.
TEST(GestureRecognizer, SwipeDirectionAndReleaseVelocity) {
    struct Case {
        const char* what;
        float to_x, to_y;
        SwipeDirection direction;
    };
    const Case cases[] = {
        {"right", 300, 100, SwipeDirection::right}, {"left", -100, 100, SwipeDirection::left},
        {"down", 100, 300, SwipeDirection::down},   {"up", 100, -100, SwipeDirection::up},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GestureRecognizer r;
        auto out = run({{Op::down, 1, 100, 100, 0}, {Op::move, 1, (100 + c.to_x) / 2, (100 + c.to_y) / 2, 50},
                        {Op::up, 1, c.to_x, c.to_y, 100}},
                       r);
        // Stopping on a mismatch keeps the indexing of out[1] and out[2] below within the vector.
        ASSERT_EQ(kinds(out), "drag_begin drag_end swipe");
        EXPECT_EQ(out[2].swipe, c.direction);
        // 200 px in 100 ms = 2000 px/s, a quarter of that in view units.
        EXPECT_FLOAT_EQ(std::abs(out[1].velocity_x) + std::abs(out[1].velocity_y), 500.0f);
        // The swipe carries the same release velocity as the drag_end emitted before it.
        EXPECT_FLOAT_EQ(out[2].velocity_x, out[1].velocity_x);
    }

    // The velocity uses the oldest sample at most 100 ms old: the move at 40 ms, not the down.
    GestureRecognizer r;
    auto out = run({{Op::down, 1, 0, 0, 0}, {Op::move, 1, 100, 0, 40}, {Op::up, 1, 200, 0, 140}}, r);
    ASSERT_EQ(kinds(out), "drag_begin drag_end swipe");
    // From 40 to 140 ms the finger covers 100 px, which is 1000 px/s or 250 view units per second.
    // Measuring from the touch-down would give about 357.
    EXPECT_FLOAT_EQ(out[1].velocity_x, 250.0f);
    // A release at the time of the sample before it has no measurable velocity.
    auto still = run({{Op::down, 1, 0, 0, 0}, {Op::move, 1, 100, 0, 200}, {Op::up, 1, 120, 0, 400}}, r);
    // At the release both earlier samples are more than 100 ms old, so the velocity is 0 and there
    // is no swipe, although the 120 px travelled exceed the 48 px needed.
    ASSERT_EQ(kinds(still), "drag_begin drag_end");
    EXPECT_FLOAT_EQ(still[1].velocity_x, 0.0f);
}

// Ten pointers can be tracked at once. With ids 0 to 9 down, id 10 finds no free slot, and its
// later move and up must neither emit a gesture nor release another pointer.
TEST(GestureRecognizer, EleventhPointerIsIgnored) {
    GestureRecognizer r;
    std::vector<Gesture> out;
    for (int id = 0; id < 11; ++id) r.on_event(touchtest::sample(TouchPhase::down, id, 10.0f * id, 10, 0), out);
    EXPECT_EQ(r.active_count(), 10);
    EXPECT_EQ(r.find(10), nullptr);
    EXPECT_EQ(r.allocate(10), nullptr);
    r.on_event(touchtest::sample(TouchPhase::move, 10, 500, 10, 5), out);
    r.on_event(touchtest::sample(TouchPhase::up, 10, 500, 10, 6), out);
    EXPECT_EQ(r.active_count(), 10);
    EXPECT_TRUE(out.empty());

    // The vector starts with three elements to show that snapshot() sets the size itself and
    // neither appends nor keeps old entries.
    std::vector<vantle::TouchPointSnapshot> points(3);
    r.snapshot(points);
    ASSERT_EQ(points.size(), 10u);
    EXPECT_EQ(points[9].pointer, 9);
}

// A second down for a pointer that is already down moves its start position and start time but
// keeps the moved mark and the drag in progress.
TEST(GestureRecognizer, RepeatedDownKeepsMarks) {
    GestureRecognizer r;
    std::vector<Gesture> out;
    r.on_event(touchtest::sample(TouchPhase::down, 1, 0, 0, 0), out);
    // 50 px is beyond the 15 px slop, so the drag begins before the down is repeated.
    r.on_event(touchtest::sample(TouchPhase::move, 1, 50, 0, 10), out);
    r.on_event(touchtest::sample(TouchPhase::down, 1, 400, 0, 20), out);
    std::vector<vantle::TouchPointSnapshot> points;
    r.snapshot(points);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_TRUE(points[0].moved);
    // The new start is 400 / 4 = 100 view units, taken from the second down.
    EXPECT_FLOAT_EQ(points[0].start_x, 100.0f);
    EXPECT_EQ(points[0].down_ms, 20u);
    // Still dragging: the next move is a drag_move from the new start.
    r.on_event(touchtest::sample(TouchPhase::move, 1, 401, 0, 30), out);
    // The last move is only 1 px from the new start, within the slop, so it gives a drag_move only
    // because the drag was still under way.
    EXPECT_EQ(kinds(out), "drag_begin drag_move");
}

}  // namespace
