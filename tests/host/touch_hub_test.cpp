/*
 * Checks how the touch hub turns submitted samples and scripted steps into numbered events,
 * gestures and actions for the host. Samples enter through submit or a queued script, and drain
 * hands them over stamped with the frame it was called for. While a script runs, time is counted
 * from the frame number and not taken from the host's clock. The hub is one object for the whole
 * process, so tests call fresh_hub before using it and can then expect numbering to start at 1.
 */
#include "host/touch_hub.h"

#include <gtest/gtest.h>

#include <vector>

#include "touch_test_support.h"

namespace {

using touchtest::fresh_hub;
using touchtest::kinds;
using touchtest::sample;
using vantle::Gesture;
using vantle::GestureKind;
using vantle::TouchHub;
using vantle::TouchPhase;
using vantle::TouchScriptStep;

// f is an offset in frames from the drain that starts the script, not an absolute frame number.
// The closing false marks x and y as view coordinates; true would mean drawable ones.
TouchScriptStep view_step(u32 f, TouchPhase phase, int pointer = 0, float x = 120, float y = 80) {
    return TouchScriptStep{f, phase, pointer, x, y, false};
}

TEST(TouchHubScript, ClockFollowsFramesThenTheHost) {
    TouchHub& hub = fresh_hub();
    EXPECT_EQ(hub.drain(50, 1234).time_ms, 1234u);
    EXPECT_FALSE(hub.script_active());

    const u32 t = 5000;
    // The up is queued ahead of the down on purpose: steps play by their frame offset, not by
    // their place in the list.
    hub.queue_script({view_step(4, TouchPhase::up), view_step(0, TouchPhase::down)});
    EXPECT_TRUE(hub.script_active());
    struct Frame {
        u64 frame;
        u32 expect_ms;
        std::size_t samples;
    };
    // The first drain anchors offset 0 at frame 100 and at the host's time t. One frame lasts
    // 16.7427 ms, so offsets 1, 4 and 5 round to 17, 67 and 84. The up plays at 104, frame 105
    // still runs on script time, and 106 is back on the host's.
    const Frame frames[] = {{100, t, 1}, {101, t + 17, 0}, {104, t + 67, 1}, {105, t + 84, 0}, {106, 9999, 0}};
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.frame);
        const auto drained = hub.drain(f.frame, f.frame == 106 ? 9999 : t);
        EXPECT_EQ(drained.time_ms, f.expect_ms);
        ASSERT_EQ(drained.events.size(), f.samples);
        for (const auto& e : drained.events) {
            EXPECT_EQ(e.t_ms, f.expect_ms);
            EXPECT_EQ(e.frame, f.frame);
            EXPECT_EQ(e.source, vantle::kTouchSourceTcp);
        }
    }
    EXPECT_FALSE(hub.script_active());
    // Gestures leave with the drain that reports them, so nothing is left over for a later frame.
    EXPECT_EQ(kinds(hub.drain(107, 0).gestures), "");
}

TEST(TouchHubScript, SkippedFramesReplayEveryDueStepAtOneTime) {
    TouchHub& hub = fresh_hub();
    hub.queue_script({view_step(0, TouchPhase::down), view_step(2, TouchPhase::move, 0, 121, 80),
                      view_step(3, TouchPhase::up, 0, 121, 80), view_step(9, TouchPhase::down, 1)});
    // Anchors the script at frame 10. The jump to 13 then makes offsets 2 and 3 due together,
    // while the step at offset 9 stays pending.
    hub.drain(10, 100);
    const auto drained = hub.drain(13, 100);
    ASSERT_EQ(drained.events.size(), 2u);
    EXPECT_EQ(drained.events[0].t_ms, drained.events[1].t_ms);
    EXPECT_EQ(drained.events[0].t_ms, 100u + 50u);  // llround(3 x 16.7427)
    EXPECT_EQ(kinds(drained.gestures), "tap");
}

TEST(TouchHubScript, NewScriptDiscardsOldStepsAndLeavesPointersDown) {
    TouchHub& hub = fresh_hub();
    hub.queue_script({view_step(0, TouchPhase::down, 3), view_step(4, TouchPhase::up, 3)});
    hub.drain(1, 0);
    hub.queue_script({view_step(0, TouchPhase::down, 4, 10, 10)});
    // Runs well past frame 5, where the first script's up would have been due, to show that it was
    // dropped.
    for (u64 frame = 2; frame < 10; ++frame) hub.drain(frame, 0);
    const auto points = hub.points();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].pointer, 3);
    EXPECT_EQ(points[1].pointer, 4);
    EXPECT_TRUE(hub.script_active());  // the clock runs while pointers stay down
}

TEST(TouchHubScript, ScriptedLongPressFiresOnlyThroughDrains) {
    TouchHub& hub = fresh_hub();
    hub.queue_script({view_step(0, TouchPhase::down), view_step(40, TouchPhase::up)});
    std::vector<Gesture> all;
    // Goes on to 41 so that the up at offset 40 is played as well; the release must add no second
    // gesture after the long press.
    for (u64 frame = 0; frame <= 41; ++frame) {
        hub.advance(1'000'000);  // the host clock says "held for ages"; ignored while scripted
        for (const Gesture& g : hub.drain(frame, 0).gestures) all.push_back(g);
        if (frame == 26) {
            EXPECT_EQ(kinds(all), "");  // 26 frames = 435 ms of script time
        }
    }
    ASSERT_EQ(kinds(all), "long_press");
    EXPECT_EQ(all[0].t_ms, 452u);  // frame 27: the first drain at or beyond 450 ms
    EXPECT_EQ(all[0].frame, 27u);
}

TEST(TouchHubScript, FrameCounterMovedBackReanchors) {
    TouchHub& hub = fresh_hub();
    hub.queue_script({view_step(0, TouchPhase::down), view_step(4, TouchPhase::move, 0, 121, 80),
                      view_step(8, TouchPhase::up, 0, 121, 80)});
    EXPECT_EQ(hub.drain(1000, 700).time_ms, 700u);
    // Offset 4 is 66.97 ms, rounded to 67 and added to the anchor time of 700.
    EXPECT_EQ(hub.drain(1004, 0).time_ms, 767u);
    // A rewind to frame 10 anchors there: the clock goes on from 767 and the up waits its offset.
    const auto back = hub.drain(10, 0);
    EXPECT_EQ(back.time_ms, 767u);
    EXPECT_TRUE(back.events.empty());
    EXPECT_TRUE(hub.drain(13, 0).events.empty());
    // Frame 18 is 8 past the new anchor, the up's own offset, and 8 x 16.7427 rounds to 134.
    const auto up = hub.drain(18, 0);
    ASSERT_EQ(up.events.size(), 1u);
    EXPECT_EQ(up.events[0].phase, TouchPhase::up);
    EXPECT_EQ(up.time_ms, 767u + 134u);
}

TEST(TouchHubHostActions, ClaimsDecideWhatTheHostTakes) {
    struct Case {
        u32 claims;
        const char* expect;
    };
    // A set bit keeps a gesture from the host: 0x2 covers the long press and 0x20 the back, so
    // 0x22 leaves just the three-finger tap. The two-finger tap is submitted too but appears in no
    // expected list.
    const Case cases[] = {{0, "long_press back three_finger_tap"}, {0x22, "three_finger_tap"}, {0x2, "back three_finger_tap"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claims);
        TouchHub& hub = fresh_hub();
        hub.set_claims(c.claims);
        hub.submit(sample(TouchPhase::down, 1, 100, 100, 0));
        // 500 ms after the down is past the 450 ms hold set by fresh_hub, so the long press fires
        // here, before the up arrives.
        hub.advance(500);
        hub.submit(sample(TouchPhase::up, 1, 100, 100, 510));
        Gesture back;
        back.kind = GestureKind::back;
        hub.submit_gesture(back);
        Gesture two, three;
        two.kind = GestureKind::two_finger_tap;
        three.kind = GestureKind::three_finger_tap;
        hub.submit_gesture(two);
        hub.submit_gesture(three);
        EXPECT_EQ(kinds(hub.take_host_actions()), c.expect);
        // Taking the actions also empties the list.
        EXPECT_TRUE(hub.take_host_actions().empty());
    }
}

TEST(TouchHubHostActions, KeepsTheNewestSixtyFour) {
    TouchHub& hub = fresh_hub();
    // With room for 64 actions, 70 submissions push out the first six. Numbering does not restart,
    // so the list runs from 7 to 70.
    for (int i = 0; i < 70; ++i) {
        Gesture back;
        back.kind = GestureKind::back;
        hub.submit_gesture(back);
    }
    const auto actions = hub.take_host_actions();
    ASSERT_EQ(actions.size(), 64u);
    EXPECT_EQ(actions.front().seq, 7u);
    EXPECT_EQ(actions.back().seq, 70u);
}

TEST(TouchHubHistory, SampleBeyondTheRingOverwritesTheOldest) {
    TouchHub& hub = fresh_hub();
    // One sample more than the ring's 8192 slots. Sample i gets number i + 1, which is why number
    // 2 carries t_ms 1 below.
    for (int i = 0; i < 8193; ++i) hub.submit(sample(TouchPhase::move, 99, 1, 1, static_cast<u32>(i)));
    const auto drained = hub.drain(42, 0);
    ASSERT_EQ(drained.events.size(), 8192u);
    EXPECT_EQ(drained.events.front().seq, 2u);
    EXPECT_EQ(drained.events.back().seq, 8193u);
    EXPECT_EQ(drained.events.back().frame, 42u);
    // Slot 1 now holds sample 8193, stamped; sample 2 is still in its own slot.
    const std::string report = hub.events_json(0, 2);
    EXPECT_NE(report.find("\"oldest\":2,\"newest\":8193"), std::string::npos) << report;
    EXPECT_NE(report.find("{\"seq\":2,\"t_ms\":1,\"frame\":42,"), std::string::npos) << report;
    // The first argument is the last number already seen, so 8192 asks for what follows it.
    EXPECT_NE(hub.events_json(8192, 1).find("{\"seq\":8193,\"t_ms\":8192,\"frame\":42,"), std::string::npos);
}

TEST(TouchHubMapping, DrawableAndViewSpaces) {
    TouchHub& hub = fresh_hub();
    struct Case {
        float x, y;
        float view_x, view_y;
        bool in_view;
    };
    // The default layout shows the 240 x 160 view at four drawable pixels per unit. The right edge
    // is exclusive: 960 maps to 240, which is outside. Points outside are still converted, not
    // clamped.
    const Case cases[] = {{480, 320, 120, 80, true}, {960, 0, 240, 0, false}, {0, 0, 0, 0, true}, {-4, 10, -1, 2.5f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        // The -7 start values show that the outputs are written even when the result is false.
        float vx = -7, vy = -7;
        EXPECT_EQ(hub.drawable_to_view(c.x, c.y, &vx, &vy), c.in_view);
        EXPECT_FLOAT_EQ(vx, c.view_x);
        EXPECT_FLOAT_EQ(vy, c.view_y);
        float dx = -7, dy = -7;
        hub.view_to_drawable(c.view_x, c.view_y, &dx, &dy);
        EXPECT_FLOAT_EQ(dx, c.x);
        EXPECT_FLOAT_EQ(dy, c.y);
    }
    EXPECT_TRUE(hub.drawable_to_view(1, 1, nullptr, nullptr));

    vantle::TouchPresentation p;
    // A layout without width has no usable scale: both conversions must then write zeros, and
    // view_per_drawable is 0.25.
    p.layout_w = 0;
    p.px_per_mm = 0.3f;
    hub.set_presentation(p);
    float vx = -7, vy = -7, dx = -7, dy = -7;
    EXPECT_FALSE(hub.drawable_to_view(480, 320, &vx, &vy));
    hub.view_to_drawable(120, 80, &dx, &dy);
    EXPECT_EQ(vx + vy + dx + dy, 0.0f);
    // The gesture settings raise px_per_mm to 0.5, while the stored presentation keeps the 0.3 it
    // was given.
    EXPECT_FLOAT_EQ(hub.gesture_config().px_per_mm, 0.5f);
    EXPECT_FLOAT_EQ(hub.gesture_config().view_per_drawable, 0.25f);
    EXPECT_FLOAT_EQ(hub.presentation().px_per_mm, 0.3f);

    // With an offset layout a view-space script step maps into the drawable and back.
    p = vantle::TouchPresentation{};
    // 480 pixels for 240 view units gives a scale of 2 and an offset of 100, so view (120, 80)
    // lands at 100 + 240 = 340 and 160. Drawable x 50 goes back to (50 - 100) / 2 = -25, left of
    // the view.
    p.layout_x = 100;
    p.layout_w = 480;
    p.layout_h = 320;
    hub.set_presentation(p);
    EXPECT_FLOAT_EQ(hub.gesture_config().view_per_drawable, 0.5f);
    hub.queue_script({view_step(0, TouchPhase::down, 1, 120, 80), TouchScriptStep{0, TouchPhase::down, 2, 50, 50, true}});
    const auto drained = hub.drain(1, 0);
    ASSERT_EQ(drained.events.size(), 2u);
    EXPECT_FLOAT_EQ(drained.events[0].dx, 340.0f);
    EXPECT_FLOAT_EQ(drained.events[0].dy, 160.0f);
    EXPECT_TRUE(drained.events[0].in_view);
    EXPECT_FLOAT_EQ(drained.events[1].vx, -25.0f);
    EXPECT_FALSE(drained.events[1].in_view);
    // The hub outlives this test, so the default layout is put back.
    hub.set_presentation(vantle::TouchPresentation{});
}

TEST(TouchHubReset, ReturnsToTheStartingState) {
    TouchHub& hub = fresh_hub();
    hub.set_claims(0x22);
    hub.submit(sample(TouchPhase::down, 1, 10, 10, 0));
    hub.record_key_synth({5, 1, 2, 3});
    hub.queue_script({view_step(0, TouchPhase::down)});
    hub.reset_for_tests();
    EXPECT_EQ(hub.claims(), 0u);
    EXPECT_TRUE(hub.points().empty());
    EXPECT_FALSE(hub.script_active());
    // The host's 77 comes back as the time because the reset dropped the script along with its
    // clock.
    const auto drained = hub.drain(1, 77);
    EXPECT_TRUE(drained.events.empty());
    EXPECT_EQ(drained.time_ms, 77u);
    hub.submit(sample(TouchPhase::down, 1, 10, 10, 0));
    EXPECT_EQ(hub.drain(2, 0).events.at(0).seq, 1u);
}

}  // namespace

namespace {

TEST(TouchHubCancel, CancelAllEndsEveryPointerAndNumbersTheCancels) {
    TouchHub& hub = fresh_hub();
    hub.submit(sample(TouchPhase::down, 1, 100, 100, 0));
    // A move of 100 pixels is enough to begin a drag, so the cancel below has a gesture to end.
    hub.submit(sample(TouchPhase::move, 1, 200, 100, 10));
    ASSERT_EQ(hub.points().size(), 1u);
    hub.cancel_all(20);
    EXPECT_TRUE(hub.points().empty());
    const auto drained = hub.drain(3, 30);
    ASSERT_EQ(kinds(drained.gestures), "drag_begin cancel");
    EXPECT_EQ(drained.gestures[1].seq, 2u);
    // The time is the one given to cancel_all, not the 30 of the drain; only the frame number
    // comes from the drain.
    EXPECT_EQ(drained.gestures[1].t_ms, 20u);
    EXPECT_EQ(drained.gestures[1].frame, 3u);
    EXPECT_TRUE(hub.take_host_actions().empty());
}

}  // namespace
