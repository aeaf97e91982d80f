/*
 * Sends JSON request strings to the touch command handler and checks its replies, the events and
 * gestures that result and the history reports. Requests go in as text and either submit a sample
 * at once or queue script steps, which come out as the test drains the hub frame by frame. The hub
 * is one shared object, so a test begins with fresh_hub to avoid seeing earlier samples. Several
 * tests compare whole reply strings, which also fixes the order and number format of the fields.
 */
#include "host/touch_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "host/json.h"
#include "touch_test_support.h"

namespace {

using touchtest::fresh_hub;
using vantle::TouchHub;

// The true result means the request was recognised, not that it succeeded: error replies pass here
// too. The preset text would show up if the handler claimed a request without answering it.
std::string command(const std::string& request) {
    std::string reply = "untouched";
    EXPECT_TRUE(vantle::touch_tcp_command(request, reply)) << request;
    return reply;
}

// The kinds of the gestures in the report, in order.
std::string reported_kinds(TouchHub& hub) {
    vantle::json::Value report;
    // The zeros ask for gestures from the start with the default limit.
    EXPECT_TRUE(vantle::json::parse(hub.gestures_json(0, 0), report));
    std::string out;
    for (const auto& g : report.get("gestures")->array) {
        if (!out.empty()) out += ' ';
        out += g.str("kind", "?");
    }
    return out;
}

void drain_frames(TouchHub& hub, int count) {
    // The frame number lives on between calls and tests, so it keeps rising and no drain sees a
    // frame twice. Scripts count from the first frame drained after queueing, so the starting
    // value doesn't matter.
    static u64 frame = 1000;
    for (int i = 0; i < count; ++i) hub.drain(++frame, 0);
}

TEST(TouchCommands, StatusOfAFreshHub) {
    fresh_hub();
    // The 960x640 drawable shows the 240x160 view at a scale of 4, which later conversions between
    // the two spaces rely on.
    EXPECT_EQ(command("{\"cmd\":\"touch_status\"}"),
              "{\"ok\":true,\"claims\":0,\"active_pointers\":0,\"script_pending\":0,\"script_clock\":false,"
              "\"events\":0,\"gestures\":0,\"synth_frames\":0,\"drawable\":[960,640],\"layout\":[0,0,960,640],"
              "\"view\":[240,160],\"margins\":[0,0,0,0],\"px_per_mm\":6.000,\"insets\":[0,0,0,0]}");
}

TEST(TouchCommands, RequestsThatAreNotTouchCommands) {
    fresh_hub();
    // Many of these contain a command name somewhere, so searching the text for it is not enough.
    // The request must parse completely as an object whose "cmd" is a string naming a touch
    // command or exactly "key_synth".
    const char* cases[] = {
        "{\"cmd\":\"status\"}",
        "{\"cmd\":\"quit\",\"text\":\"touch_tap\"}",
        "\"touch",
        "{\"cmd\":\"touch_tap\"} x",
        "[\"touch_tap\"]",
        "{\"cmd\":\"touch_tap\"",
        "{\"cmd\":\"key_synthx\",\"k\":\"key_synth\"}",
        "{\"cmd\":7,\"x\":\"touch_\"}",
    };
    for (const char* request : cases) {
        SCOPED_TRACE(request);
        std::string reply = "untouched";
        EXPECT_FALSE(vantle::touch_tcp_command(request, reply));
        EXPECT_EQ(reply, "untouched");
    }
    // Nothing may be queued or recorded on the way to the refusal either.
    EXPECT_NE(TouchHub::instance().status_json().find("\"script_pending\":0,\"script_clock\":false,\"events\":0,"),
              std::string::npos);
}

TEST(TouchCommands, RepliesAndErrors) {
    struct Case {
        const char* request;
        const char* reply;
    };
    // A finger takes two steps, down and up, so three fingers queue six. A drag takes one step per
    // point plus the final lift: three points make four. Coordinates may be left out, an empty
    // script is valid, and negative "since" and "limit" values are accepted.
    const Case cases[] = {
        {"{\"cmd\":\"touch_tap\",\"x\":120,\"y\":80}", "{\"ok\":true,\"queued_steps\":2}"},
        {"{\"cmd\":\"touch_long_press\"}", "{\"ok\":true,\"queued_steps\":2}"},
        {"{\"cmd\":\"touch_two_finger_tap\"}", "{\"ok\":true,\"queued_steps\":4}"},
        {"{\"cmd\":\"touch_three_finger_tap\"}", "{\"ok\":true,\"queued_steps\":6}"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[60,10],[110,10]]}", "{\"ok\":true,\"queued_steps\":4}"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10]]}",
         "{\"ok\":false,\"error\":\"touch_drag needs points:[[x,y],...] (>=2)\"}"},
        {"{\"cmd\":\"touch_drag\"}", "{\"ok\":false,\"error\":\"touch_drag needs points:[[x,y],...] (>=2)\"}"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[1]]}", "{\"ok\":false,\"error\":\"touch_drag point must be [x,y]\"}"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[1,\"2\"]]}",
         "{\"ok\":false,\"error\":\"touch_drag point must be [x,y]\"}"},
        {"{\"cmd\":\"touch_script\",\"steps\":{}}",
         "{\"ok\":false,\"error\":\"touch_script needs steps:[{f,phase,pointer,x,y}]\"}"},
        {"{\"cmd\":\"touch_script\",\"steps\":[{\"phase\":\"press\"}]}",
         "{\"ok\":false,\"error\":\"touch_script step needs phase down|move|up|cancel\"}"},
        {"{\"cmd\":\"touch_script\",\"steps\":[\"down\"]}",
         "{\"ok\":false,\"error\":\"touch_script step needs phase down|move|up|cancel\"}"},
        {"{\"cmd\":\"touch_script\",\"steps\":[]}", "{\"ok\":true,\"queued_steps\":0}"},
        {"{\"cmd\":\"touch_nope\"}", "{\"ok\":false,\"error\":\"unknown touch command\"}"},
        {"{\"cmd\":\"touch_back\"}", "{\"ok\":true}"},
        {"{\"cmd\":\"touch_down\",\"x\":1,\"y\":2}", "{\"ok\":true}"},
        {"{\"cmd\":\"touch_events\",\"since\":-5,\"limit\":-1}",
         "{\"ok\":true,\"total\":0,\"oldest\":0,\"newest\":0,\"events\":[]}"},
        {"{\"cmd\":\"key_synth\",\"since_frame\":-1}", "{\"ok\":true,\"total\":0,\"samples\":[]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A new hub per row keeps the totals at 0 in the last two rows, although touch_down ran
        // before them.
        TouchHub& hub = fresh_hub();
        EXPECT_EQ(command(c.request), c.reply);
        // A request can fail after some good entries, as with [[10,10],[1]]. The good part must
        // not stay queued.
        if (std::string(c.reply).find("false") != std::string::npos) {
            EXPECT_FALSE(hub.script_active());
        }
    }
}

TEST(TouchCommands, ScriptsAboveTheStepLimitQueueNothing) {
    TouchHub& hub = fresh_hub();
    std::string steps = "{\"cmd\":\"touch_script\",\"steps\":[";
    std::string points = "{\"cmd\":\"touch_drag\",\"points\":[";
    // 4097 steps is one above the limit. The same number of points needs 4098 steps, because the
    // lift is added.
    for (int i = 0; i < 4097; ++i) {
        steps += std::string(i ? "," : "") + "{\"phase\":\"down\"}";
        points += std::string(i ? "," : "") + "[1,2]";
    }
    const std::string too_long = "{\"ok\":false,\"error\":\"touch script too long (at most 4096 steps)\"}";
    EXPECT_EQ(command(steps + "]}"), too_long);
    EXPECT_EQ(command(points + "]}"), too_long);
    EXPECT_FALSE(hub.script_active());
    // 4095 points and the final lift fill the limit exactly.
    const std::size_t cut = points.rfind(",[1,2]", points.rfind(",[1,2]") - 1);
    // The inner search finds the last point and the outer one the point before it. Cutting there
    // removes two of the 4097 points.
    EXPECT_EQ(command(points.substr(0, cut) + "]}"), "{\"ok\":true,\"queued_steps\":4096}");
}

TEST(TouchCommands, ScriptedGesturesDrainedOncePerFrame) {
    struct Case {
        const char* request;
        const char* kinds;
    };
    // The last row lists the up at frame 5 before the down at frame 0 and still gives a tap, so
    // steps are ordered by their frame, not by their place in the list.
    const Case cases[] = {
        {"{\"cmd\":\"touch_tap\",\"x\":120,\"y\":80}", "tap"},
        {"{\"cmd\":\"touch_long_press\",\"x\":120,\"y\":80}", "long_press"},
        {"{\"cmd\":\"touch_two_finger_tap\",\"x\":120,\"y\":80}", "two_finger_tap"},
        {"{\"cmd\":\"touch_three_finger_tap\",\"x\":120,\"y\":80}", "three_finger_tap"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[60,10],[110,10]]}", "drag_begin drag_move drag_end swipe"},
        {"{\"cmd\":\"touch_script\",\"steps\":[{\"f\":5,\"phase\":\"up\"},{\"f\":0,\"phase\":\"down\"}]}", "tap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        TouchHub& hub = fresh_hub();
        command(c.request);
        // 50 frames are enough to play the longest of these scripts, the long press, to its end.
        drain_frames(hub, 50);
        EXPECT_EQ(reported_kinds(hub), c.kinds);
        EXPECT_FALSE(hub.script_active());
    }

    TouchHub& hub = fresh_hub();
    command("{\"cmd\":\"touch_tap\",\"x\":120,\"y\":80}");
    drain_frames(hub, 10);
    const std::string report = hub.gestures_json(0, 0);
    // 67 ms is about four frames at 60 per second, so gesture times in a script follow the drained
    // frames and not the wall clock.
    EXPECT_NE(report.find("\"kind\":\"tap\",\"t_ms\":67,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"x\":120.00,\"y\":80.00,\"start_x\":120.00,\"start_y\":80.00,"), std::string::npos);
    EXPECT_NE(report.find("\"fingers\":1,\"start_in_view\":true,\"source\":\"tcp\"}"), std::string::npos);
}

TEST(TouchCommands, RawSamplesInBothSpaces) {
    TouchHub& hub = fresh_hub();
    // 480 drawable pixels divided by the scale of 4 give 120 in the view.
    command("{\"cmd\":\"touch_down\",\"x\":480,\"y\":320,\"space\":\"drawable\",\"pointer\":3}");
    // Without "space" the coordinates are in view units, so y = 80 becomes 320 drawable pixels.
    // The pointer is accepted as a string and must match the 3 above for this to lift the same
    // finger.
    command("{\"cmd\":\"touch_up\",\"x\":\"9\",\"y\":80,\"pointer\":\"3\"}");
    const auto drained = hub.drain(1, 0);
    ASSERT_EQ(drained.events.size(), 2u);
    EXPECT_FLOAT_EQ(drained.events[0].vx, 120.0f);
    EXPECT_TRUE(drained.events[0].in_view);
    EXPECT_EQ(drained.events[1].pointer, 3);
    EXPECT_FLOAT_EQ(drained.events[1].vx, 0.0f);  // a string is not a number coordinate
    EXPECT_FLOAT_EQ(drained.events[1].dy, 320.0f);
    // 480 drawable pixels of travel at the release: a drag (and a swipe when a millisecond passed).
    ASSERT_GE(drained.gestures.size(), 2u);
    EXPECT_EQ(drained.gestures[0].kind, vantle::GestureKind::drag_begin);
    EXPECT_EQ(drained.gestures[1].kind, vantle::GestureKind::drag_end);
}

TEST(TouchCommands, OutOfRangeNumbersAreClamped) {
    TouchHub& hub = fresh_hub();
    command("{\"cmd\":\"touch_down\",\"x\":1e39,\"y\":-1e300,\"pointer\":1e30}");
    command("{\"cmd\":\"touch_move\",\"x\":1e39,\"y\":1,\"pointer\":-1e30,\"space\":\"drawable\"}");
    const std::string events = hub.events_json(0, 0);
    // View coordinates stop at ±65536, which is ±262144 drawable pixels at scale 4. The pointer
    // stops at the ends of the 32-bit range.
    EXPECT_NE(events.find("\"pointer\":2147483647,\"phase\":\"down\",\"source\":\"tcp\",\"dx\":262144.0,"
                          "\"dy\":-262144.0,\"vx\":65536.00,\"vy\":-65536.00"),
              std::string::npos)
        << events;
    // Here the request is in drawable space, so the same limit of 65536 applies to dx directly.
    EXPECT_NE(events.find("\"pointer\":-2147483648,\"phase\":\"move\",\"source\":\"tcp\",\"dx\":65536.0,"),
              std::string::npos)
        << events;
    vantle::json::Value parsed;
    // 1e39 doesn't fit in a float. An infinity in the report would not be valid JSON, so parsing
    // it back catches that.
    EXPECT_TRUE(vantle::json::parse(events, parsed));

    // Offsets past 2^32 frames clamp instead of wrapping, so the up stays after the down.
    fresh_hub();
    command("{\"cmd\":\"touch_drag\",\"points\":[[1,1],[2,2]],\"frames_per_point\":5e9,\"hold_end_frames\":-4}");
    const auto first = hub.drain(1, 0);
    // The first drain fixes the script's start at frame 1 and delivers the down. The second point
    // is clamped to offset 0xFFFFFFFF, and the lift lands on the same offset because the negative
    // hold adds nothing.
    EXPECT_EQ(first.events.size(), 1u);
    EXPECT_EQ(hub.drain(2, 0).events.size(), 0u);
    // Move and up come out together in this drain, in the order they were queued.
    EXPECT_EQ(hub.drain(1 + 0xFFFF'FFFFull, 0).events.size(), 2u);
}

TEST(TouchCommands, HistoryReportsAfterManySamples) {
    TouchHub& hub = fresh_hub();
    for (int i = 0; i < 10000; ++i) hub.submit(touchtest::sample(vantle::TouchPhase::move, 50, 1, 1, 0));
    // The event history keeps 8192 samples and numbers them from 1, so the oldest one left is
    // 10000 - 8192 + 1 = 1809.
    const std::string head = "{\"ok\":true,\"total\":10000,\"oldest\":1809,\"newest\":10000,\"events\":[{\"seq\":1809,";
    EXPECT_EQ(command("{\"cmd\":\"touch_events\",\"since\":0,\"limit\":0}").rfind(head, 0), 0u);
    vantle::json::Value report;
    ASSERT_TRUE(vantle::json::parse(command("{\"cmd\":\"touch_events\",\"since\":0,\"limit\":0}"), report));
    // A limit of 0 selects the default of 512 events, starting with the oldest.
    EXPECT_EQ(report.get("events")->array.size(), 512u);
    ASSERT_TRUE(vantle::json::parse(command("{\"cmd\":\"touch_events\",\"since\":9990,\"limit\":3}"), report));
    ASSERT_EQ(report.get("events")->array.size(), 3u);
    // "since" is exclusive: asking after 9990 starts at 9991.
    EXPECT_EQ(report.get("events")->array[0].integer("seq", 0), 9991);

    for (u64 f = 0; f < 16390; ++f) hub.record_key_synth({f, 0x3FF, 0x3FE, 0x3FE});
    ASSERT_TRUE(vantle::json::parse(command("{\"cmd\":\"key_synth\",\"since_frame\":16380,\"limit\":0}"), report));
    EXPECT_EQ(report.integer("total", 0), 16390);
    // "since_frame" is inclusive, unlike "since" for events: frames 16380 to 16389 make 10
    // samples.
    ASSERT_EQ(report.get("samples")->array.size(), 10u);
    EXPECT_EQ(report.get("samples")->array[0].integer("synth", 0), 0x3FE);
    ASSERT_TRUE(vantle::json::parse(command("{\"cmd\":\"key_synth\"}"), report));
    EXPECT_EQ(report.get("samples")->array.size(), 1024u);
    // The sample history holds 16,384 entries, so of frames 0 to 16389 the oldest left is 6. The
    // default limit here is 1024.
    EXPECT_EQ(report.get("samples")->array[0].integer("frame", 0), 6);

    vantle::json::Value diagnostics;
    ASSERT_TRUE(vantle::json::parse(hub.diagnostics_json(), diagnostics));
    // The diagnostics dump carries the full histories and ignores the default limits of the
    // commands, while synth_frames still counts samples that have dropped out.
    EXPECT_EQ(diagnostics.get("events")->get("events")->array.size(), 8192u);
    EXPECT_EQ(diagnostics.get("key_synth")->get("samples")->array.size(), 16384u);
    EXPECT_EQ(diagnostics.get("status")->integer("synth_frames", 0), 16390);
}

}  // namespace
