// The one place where touch input of every origin meets: the window's finger and mouse samples,
// the debug server's samples and scripts, and the per-frame hand-over to the game layer. It runs
// the gesture recognizer, numbers and keeps samples and gestures for the reports, queues host
// actions, maps between drawable pixels and view units and replays scripts on emulated frames.
// One instance per process; every public operation takes its mutex, so any thread may call it.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host/bounded_ring.h"
#include "host/gesture_recognizer.h"
#include "host/touch_types.h"

namespace vantle {

struct TouchPresentation {
    s32 drawable_w = 960, drawable_h = 640;
    s32 layout_x = 0, layout_y = 0, layout_w = 960, layout_h = 640;
    s32 integer_factor = 4;
    s32 view_w = 240, view_h = 160;
    u32 margins[4] = {0, 0, 0, 0};
    float px_per_mm = 6.0f;
    s32 insets[4] = {0, 0, 0, 0};

    bool valid() const { return layout_w > 0 && layout_h > 0 && view_w > 0 && view_h > 0; }
};

// Gestures the game layer handles itself, so the host must not act on them.
inline constexpr u32 kTouchClaimLongPress = 0x2;
inline constexpr u32 kTouchClaimBack = 0x20;

// One frame's key synthesis; the key fields are 10-bit KEYINPUT values, active low.
struct KeySynthSample {
    u64 frame = 0;
    u16 host_keys = 0x3FF;
    u16 synth_keys = 0x3FF;
    u16 composed_keys = 0x3FF;
};

struct TouchScriptStep {
    u32 f = 0;  // frame offset from the script's anchor
    TouchPhase phase = TouchPhase::down;
    s32 pointer = 0;
    float x = 0, y = 0;
    bool drawable = false;  // x, y in drawable pixels rather than view units
};

struct TouchDrain {
    std::vector<TouchEvent> events;
    std::vector<Gesture> gestures;
    std::vector<TouchPointSnapshot> points;
    u32 time_ms = 0;
};

// The touch input of one emulated frame as the game layer's input callback receives it; the
// arrays belong to the drain result and live only for the callback.
struct TouchFrameInfo {
    u64 frame = 0;
    u32 time_ms = 0;
    u16 host_keys = 0x3FF;
    s32 view_w = 0, view_h = 0;
    s32 view_margins[4] = {0, 0, 0, 0};  // left, right, top, bottom
    s32 drawable_w = 0, drawable_h = 0;
    s32 layout_x = 0, layout_y = 0, layout_w = 0, layout_h = 0;
    s32 integer_factor = 0;
    float px_per_mm = 0;
    float view_units_per_mm = 0;
    s32 insets[4] = {0, 0, 0, 0};
    bool touch_pad_visible = false;
    const TouchEvent* events = nullptr;
    u64 event_count = 0;
    const Gesture* gestures = nullptr;
    u64 gesture_count = 0;
    const TouchPointSnapshot* points = nullptr;
    u64 point_count = 0;
};

// Milliseconds of the steady clock since the first call in the process (which returns 0).
u32 touch_clock_ms();

class TouchHub {
public:
    static constexpr std::size_t kSampleHistory = 8192;
    static constexpr std::size_t kGestureHistory = 4096;
    static constexpr std::size_t kKeySynthHistory = 16384;
    static constexpr std::size_t kHostActions = 64;
    // One emulated frame of the script clock.
    static constexpr double kScriptFrameMs = 16.7427;

    static TouchHub& instance();

    void submit(TouchEvent event);
    void submit_locked(TouchEvent event);
    void submit_gesture(Gesture gesture);
    void push_gestures_locked(const std::vector<Gesture>& gestures);
    void advance(u32 now);
    void cancel_all(u32 now);
    std::vector<Gesture> take_host_actions();
    TouchDrain drain(u64 frame, u32 host_time_ms);
    void queue_script(std::vector<TouchScriptStep> steps);
    bool script_active() const;

    // Builds a source-2 sample from a step at time t_ms, mapped with the current geometry, and
    // accepts it; mapping and acceptance happen under one lock.
    void submit_mapped(const TouchScriptStep& step, u32 t_ms);

    void set_presentation(const TouchPresentation& presentation);
    TouchPresentation presentation() const;
    void set_claims(u32 bits);
    u32 claims() const;
    void set_timing(u32 tap_ms, u32 long_press_ms);
    GestureConfig gesture_config() const;
    std::vector<TouchPointSnapshot> points() const;
    bool drawable_to_view(float x, float y, float* view_x, float* view_y) const;
    void view_to_drawable(float x, float y, float* drawable_x, float* drawable_y) const;
    void record_key_synth(const KeySynthSample& sample);
    void update_config_locked();
    void reset_for_tests();

    // One-line JSON reports.
    std::string status_json() const;
    std::string events_json(u64 since, u64 limit) const;
    std::string gestures_json(u64 since, u64 limit) const;
    std::string key_synth_json(u64 since_frame, u64 limit) const;
    std::string diagnostics_json() const;

    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }

    TouchHub(const TouchHub&) = delete;
    TouchHub& operator=(const TouchHub&) = delete;

private:
    TouchHub();
    bool drawable_to_view_locked(float x, float y, float* view_x, float* view_y) const;
    void view_to_drawable_locked(float x, float y, float* drawable_x, float* drawable_y) const;
    TouchEvent mapped_sample_locked(const TouchScriptStep& step, u32 t_ms) const;
    u32 drain_clock_locked(u64 frame, u32 host_time_ms, u64& elapsed);

    mutable std::mutex mutex_;
    GestureRecognizer recognizer_;
    TouchPresentation presentation_;
    u32 claims_ = 0;
    u64 next_sample_ = 1;
    u64 next_gesture_ = 1;
    u64 samples_accepted_ = 0;
    u64 gestures_accepted_ = 0;
    u64 key_synth_recorded_ = 0;
    std::vector<TouchEvent> sample_history_;
    std::vector<Gesture> gesture_history_;
    std::vector<KeySynthSample> key_synth_log_;
    BoundedRing<TouchEvent> pending_samples_{kSampleHistory};
    BoundedRing<Gesture> pending_gestures_{kGestureHistory};
    BoundedRing<Gesture> host_actions_{kHostActions};
    std::deque<TouchScriptStep> script_;
    bool script_anchored_ = false;
    u64 anchor_frame_ = 0;
    u32 anchor_ms_ = 0;
    bool script_clock_running_ = false;
    u32 script_clock_ms_ = 0;
    std::vector<Gesture> scratch_;  // recognizer output, reused under the lock
};

}  // namespace vantle
