// Several threads use the one hub at once, as the window, the emulation thread, the debug server
// and the diagnostics writer do. Run under the ThreadSanitizer preset it checks the locking; in
// every build it checks that the numbering and the counters add up.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/json.h"
#include "host/touch_commands.h"
#include "touch_test_support.h"

namespace {

using vantle::TouchHub;
using vantle::TouchPhase;

TEST(TouchHubStress, ThreadsSubmitDrainCommandAndReport) {
    TouchHub& hub = touchtest::fresh_hub();
    constexpr int kSubmitters = 3;
    constexpr int kTapsEach = 150;  // small enough that no pending list overflows
    constexpr int kCommandRounds = 50;

    std::atomic<bool> stop{false};
    std::vector<vantle::TouchEvent> drained_events;
    std::vector<vantle::Gesture> drained_gestures;
    u64 drains = 0;
    std::thread drainer([&] {
        u64 frame = 0;
        while (!stop.load()) {
            auto d = hub.drain(++frame, vantle::touch_clock_ms());
            drained_events.insert(drained_events.end(), d.events.begin(), d.events.end());
            drained_gestures.insert(drained_gestures.end(), d.gestures.begin(), d.gestures.end());
            hub.record_key_synth({frame, 0x3FF, 0x3FF, 0x3FF});
            ++drains;
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < kSubmitters; ++t) {
        workers.emplace_back([&hub, t] {
            for (int i = 0; i < kTapsEach; ++i) {
                const u32 now = vantle::touch_clock_ms();
                hub.submit(touchtest::sample(TouchPhase::down, t, 100.0f * static_cast<float>(t), 100, now));
                hub.advance(now);
                hub.submit(touchtest::sample(TouchPhase::up, t, 100.0f * static_cast<float>(t), 100, now));
            }
        });
    }
    std::atomic<int> command_samples{0};
    std::atomic<int> bad_replies{0};
    workers.emplace_back([&] {
        const char* requests[] = {
            "{\"cmd\":\"touch_status\"}",
            "{\"cmd\":\"touch_events\",\"since\":0,\"limit\":20}",
            "{\"cmd\":\"touch_gestures\"}",
            "{\"cmd\":\"key_synth\",\"limit\":10}",
            "{\"cmd\":\"touch_back\"}",
            "{\"cmd\":\"touch_tap\",\"x\":30,\"y\":30,\"pointer\":8}",
            "{\"cmd\":\"touch_drag\",\"points\":[[1,1],[50,1]],\"pointer\":9}",
        };
        for (int i = 0; i < kCommandRounds; ++i) {
            for (const char* request : requests) {
                std::string reply;
                vantle::json::Value parsed;
                if (!vantle::touch_tcp_command(request, reply) || !vantle::json::parse(reply, parsed)) ++bad_replies;
            }
            std::string reply;
            vantle::touch_tcp_command("{\"cmd\":\"touch_down\",\"x\":5,\"y\":5,\"pointer\":7}", reply);
            vantle::touch_tcp_command("{\"cmd\":\"touch_up\",\"x\":5,\"y\":5,\"pointer\":7}", reply);
            command_samples += 2;
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; i < 2; ++i) {
            vantle::json::Value parsed;
            if (!vantle::json::parse(hub.diagnostics_json(), parsed)) ++bad_replies;
            for (int j = 0; j < 50; ++j) {
                hub.points();
                hub.take_host_actions();
                hub.gesture_config();
                hub.script_active();
            }
        }
    });
    for (auto& w : workers) w.join();
    // A replaced script can leave its pointer down, which keeps the script clock running: drop
    // the pending steps, lift both scripted pointers and let the clock stop.
    std::string reply;
    vantle::touch_tcp_command("{\"cmd\":\"touch_script\",\"steps\":[]}", reply);
    vantle::touch_tcp_command("{\"cmd\":\"touch_cancel\",\"pointer\":8}", reply);
    vantle::touch_tcp_command("{\"cmd\":\"touch_cancel\",\"pointer\":9}", reply);
    command_samples += 2;
    while (hub.script_active()) std::this_thread::yield();
    stop = true;
    drainer.join();
    const auto last = hub.drain(~0ull, 0);
    drained_events.insert(drained_events.end(), last.events.begin(), last.events.end());
    drained_gestures.insert(drained_gestures.end(), last.gestures.begin(), last.gestures.end());

    EXPECT_EQ(bad_replies.load(), 0);
    vantle::json::Value status;
    ASSERT_TRUE(vantle::json::parse(hub.status_json(), status));
    const auto events = static_cast<u64>(status.integer("events", -1));
    const auto gestures = static_cast<u64>(status.integer("gestures", -1));
    EXPECT_GE(events, static_cast<u64>(kSubmitters * kTapsEach * 2 + command_samples.load()));
    // Every accepted sample and gesture was handed over exactly once, numbered 1..n.
    ASSERT_EQ(drained_events.size(), events);
    ASSERT_EQ(drained_gestures.size(), gestures);
    for (std::size_t i = 0; i < drained_events.size(); ++i) ASSERT_EQ(drained_events[i].seq, i + 1);
    for (std::size_t i = 0; i < drained_gestures.size(); ++i) ASSERT_EQ(drained_gestures[i].seq, i + 1);
    EXPECT_GE(gestures, static_cast<u64>(kCommandRounds));
    EXPECT_FALSE(hub.script_active());  // at least the backs
    EXPECT_EQ(static_cast<u64>(status.integer("synth_frames", -1)), drains);
    EXPECT_EQ(status.integer("active_pointers", -1), 0);
}

}  // namespace
