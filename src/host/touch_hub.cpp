/*
 * Turns touch input into numbered samples and gestures and hands them over one frame at a time. A
 * sample goes through submit_locked into the history, the pending ring and the recognizer; the
 * gestures that come back pass through push_gestures_locked, which also picks those meant for the
 * host. drain plays due script steps through the same path, stamps the frame and empties the
 * pending rings. Functions ending in _locked lock nothing themselves, and the mutex is not
 * recursive, so code that already holds it must call those and not the public operations.
 */
#include "host/touch_hub.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vantle {

namespace {

// Whole milliseconds close to kScriptFrameMs, added once per drain while a finished script's
// touches are still down.
constexpr u32 kDrainingClockStepMs = 17;

}  // namespace

// The start is fixed before the second reading of the clock, so the difference can't be negative.
// The cast keeps the low 32 bits, so the value wraps after about 49.7 days.
u32 touch_clock_ms() {
    static const auto start = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

TouchHub& TouchHub::instance() {
    static TouchHub hub;
    return hub;
}

// The histories get their full size here and are indexed modulo that size afterwards. No lock is
// needed, as no other thread can have the instance yet.
TouchHub::TouchHub()
    : sample_history_(kSampleHistory), gesture_history_(kGestureHistory), key_synth_log_(kKeySynthHistory) {
    update_config_locked();
}

void TouchHub::submit(TouchEvent event) {
    const auto guard = lock();
    submit_locked(event);
}

// Numbers start at 1 and sample n lives in slot (n - 1) % 8192, so sample 8193 replaces sample 1.
// The number must be set before the copies are made, because drain finds the history copy by it.
void TouchHub::submit_locked(TouchEvent event) {
    event.seq = next_sample_++;
    sample_history_[(event.seq - 1) % kSampleHistory] = event;
    ++samples_accepted_;
    pending_samples_.push(event);
    scratch_.clear();
    recognizer_.on_event(event, scratch_);
    push_gestures_locked(scratch_);
}

// Skips the recognizer, but the gesture is numbered, kept and routed like a recognized one.
void TouchHub::submit_gesture(Gesture gesture) {
    const auto guard = lock();
    push_gestures_locked({gesture});
}

void TouchHub::push_gestures_locked(const std::vector<Gesture>& gestures) {
    for (Gesture g : gestures) {
        g.seq = next_gesture_++;
        gesture_history_[(g.seq - 1) % kGestureHistory] = g;
        ++gestures_accepted_;
        pending_gestures_.push(g);
        // Every gesture goes to the game layer's queue; this only decides whether the host gets it
        // too. A claim takes long press or back away from the host, while a three-finger tap can't
        // be claimed. Claims count at the moment the gesture arrives, so a later change doesn't
        // recall queued actions.
        const bool for_host = g.kind == GestureKind::three_finger_tap ||
                              (g.kind == GestureKind::long_press && (claims_ & kTouchClaimLongPress) == 0) ||
                              (g.kind == GestureKind::back && (claims_ & kTouchClaimBack) == 0);
        if (for_host) host_actions_.push(g);
    }
}

void TouchHub::advance(u32 now) {
    const auto guard = lock();
    // Scripted touches are timed by the script clock, which the drain runs.
    if (script_clock_running_) return;
    scratch_.clear();
    recognizer_.advance(now, scratch_);
    push_gestures_locked(scratch_);
}

// Ends the recognizer's touches only: pending samples, a queued script and its clock stay as they
// are.
void TouchHub::cancel_all(u32 now) {
    const auto guard = lock();
    scratch_.clear();
    recognizer_.cancel_all(now, scratch_);
    push_gestures_locked(scratch_);
}

std::vector<Gesture> TouchHub::take_host_actions() {
    const auto guard = lock();
    return host_actions_.take();
}

// Picks the time for this drain: the script clock while steps are pending, then the same clock in
// fixed steps until no touch is active, otherwise the host's time. elapsed is the number of frames
// since the anchor and stays 0 outside a script.
u32 TouchHub::drain_clock_locked(u64 frame, u32 host_time_ms, u64& elapsed) {
    elapsed = 0;
    if (!script_.empty()) {
        // A frame before the anchor (a state load or rewind moved the counter back) re-anchors
        // there, so the pending steps keep their order instead of all firing at once.
        if (!script_anchored_ || frame < anchor_frame_) {
            // If an earlier script's clock still runs, the new anchor continues from it, so touch
            // times don't jump to the host's clock in mid-touch.
            anchor_frame_ = frame;
            anchor_ms_ = script_clock_running_ ? script_clock_ms_ : host_time_ms;
            script_anchored_ = true;
            script_clock_running_ = true;
        } else {
            elapsed = frame - anchor_frame_;
        }
        // The clock wraps modulo 2^32 like every touch time; fmod keeps huge spans defined.
        const double offset_ms = std::fmod(std::round(static_cast<double>(elapsed) * kScriptFrameMs), 4294967296.0);
        // Always computed from the anchor, so rounding errors don't add up: anchored at 5000 ms,
        // three frames later is 3 x 16.7427 = 50.2281, rounded to 50, giving 5050.
        script_clock_ms_ = anchor_ms_ + static_cast<u32>(offset_ms);
        return script_clock_ms_;
    }
    if (script_clock_running_) {
        script_clock_ms_ += kDrainingClockStepMs;
        // This drain still returns script time; the next one goes back to the host's.
        if (recognizer_.active_count() == 0) script_clock_running_ = false;
        return script_clock_ms_;
    }
    return host_time_ms;
}

TouchDrain TouchHub::drain(u64 frame, u32 host_time_ms) {
    const auto guard = lock();
    u64 elapsed = 0;
    const u32 clock = drain_clock_locked(frame, host_time_ms, elapsed);
    // The queue is sorted by f, so looking at the front is enough. If frames were skipped, all
    // overdue steps run now, in order and with the same time.
    while (!script_.empty() && script_.front().f <= elapsed) {
        const TouchScriptStep step = script_.front();
        script_.pop_front();
        submit_locked(mapped_sample_locked(step, clock));
    }
    if (!recognizer_.multi_active()) {
        scratch_.clear();
        recognizer_.advance(clock, scratch_);
        push_gestures_locked(scratch_);
    }

    // Samples arrive between frames and learn their frame only here. The history copy is stamped
    // too, unless its slot already holds a sample with another number.
    for (std::size_t i = 0; i < pending_samples_.size(); ++i) {
        TouchEvent& e = pending_samples_[i];
        e.frame = frame;
        TouchEvent& kept = sample_history_[(e.seq - 1) % kSampleHistory];
        if (kept.seq == e.seq) kept.frame = frame;
    }
    for (std::size_t i = 0; i < pending_gestures_.size(); ++i) {
        Gesture& g = pending_gestures_[i];
        g.frame = frame;
        Gesture& kept = gesture_history_[(g.seq - 1) % kGestureHistory];
        if (kept.seq == g.seq) kept.frame = frame;
    }

    TouchDrain out;
    out.events = pending_samples_.take();
    out.gestures = pending_gestures_.take();
    // Taken after the steps and timers have run, so the points agree with the events and gestures
    // of the same drain.
    recognizer_.snapshot(out.points);
    out.time_ms = clock;
    return out;
}

// Replaces any steps still pending. The stable sort keeps the given order of steps sharing a
// frame, such as a down and its up. The next drain sets the anchor, so a step with f = 0 runs in
// that drain.
void TouchHub::queue_script(std::vector<TouchScriptStep> steps) {
    std::stable_sort(steps.begin(), steps.end(),
                     [](const TouchScriptStep& a, const TouchScriptStep& b) { return a.f < b.f; });
    const auto guard = lock();
    script_.assign(steps.begin(), steps.end());
    script_anchored_ = false;
}

bool TouchHub::script_active() const {
    const auto guard = lock();
    return !script_.empty() || script_clock_running_;
}

// Fills in both coordinate pairs from the one the step gives. The number and frame are left to
// submit_locked and drain.
TouchEvent TouchHub::mapped_sample_locked(const TouchScriptStep& step, u32 t_ms) const {
    TouchEvent e;
    e.t_ms = t_ms;
    e.pointer = step.pointer;
    e.phase = step.phase;
    e.source = kTouchSourceTcp;
    const bool valid = presentation_.valid();
    if (step.drawable) {
        e.dx = step.x;
        e.dy = step.y;
        e.in_view = valid && drawable_to_view_locked(step.x, step.y, &e.vx, &e.vy);
    } else {
        e.vx = step.x;
        e.vy = step.y;
        if (valid) view_to_drawable_locked(step.x, step.y, &e.dx, &e.dy);
        e.in_view = step.x >= 0 && step.y >= 0 && step.x < static_cast<float>(presentation_.view_w) &&
                    step.y < static_cast<float>(presentation_.view_h);
    }
    return e;
}

void TouchHub::submit_mapped(const TouchScriptStep& step, u32 t_ms) {
    const auto guard = lock();
    submit_locked(mapped_sample_locked(step, t_ms));
}

// Geometry and recognizer scale change under one lock, so no sample is judged with a mix of old
// and new.
void TouchHub::set_presentation(const TouchPresentation& presentation) {
    const auto guard = lock();
    presentation_ = presentation;
    update_config_locked();
}

TouchPresentation TouchHub::presentation() const {
    const auto guard = lock();
    return presentation_;
}

void TouchHub::set_claims(u32 bits) {
    const auto guard = lock();
    claims_ = bits;
}

u32 TouchHub::claims() const {
    const auto guard = lock();
    return claims_;
}

void TouchHub::set_timing(u32 tap_ms, u32 long_press_ms) {
    const auto guard = lock();
    recognizer_.config.tap_ms = tap_ms;
    recognizer_.config.long_press_ms = long_press_ms;
    update_config_locked();
}

GestureConfig TouchHub::gesture_config() const {
    const auto guard = lock();
    return recognizer_.config;
}

std::vector<TouchPointSnapshot> TouchHub::points() const {
    const auto guard = lock();
    std::vector<TouchPointSnapshot> out;
    recognizer_.snapshot(out);
    return out;
}

bool TouchHub::drawable_to_view(float x, float y, float* view_x, float* view_y) const {
    const auto guard = lock();
    return drawable_to_view_locked(x, y, view_x, view_y);
}

void TouchHub::view_to_drawable(float x, float y, float* drawable_x, float* drawable_y) const {
    const auto guard = lock();
    view_to_drawable_locked(x, y, drawable_x, drawable_y);
}

// With a 960 wide layout at x = 100 and a 240 wide view, x = 580 gives 120, while x = 90 gives
// -2.5 and false. Points outside are still written, unclamped; invalid geometry gives 0, 0 and
// false. Either output pointer may be null.
bool TouchHub::drawable_to_view_locked(float x, float y, float* view_x, float* view_y) const {
    const TouchPresentation& p = presentation_;
    float vx = 0, vy = 0;
    bool inside = false;
    if (p.valid()) {
        const auto view_w = static_cast<float>(p.view_w), view_h = static_cast<float>(p.view_h);
        vx = (x - static_cast<float>(p.layout_x)) * view_w / static_cast<float>(p.layout_w);
        vy = (y - static_cast<float>(p.layout_y)) * view_h / static_cast<float>(p.layout_h);
        inside = vx >= 0 && vy >= 0 && vx < view_w && vy < view_h;
    }
    if (view_x != nullptr) *view_x = vx;
    if (view_y != nullptr) *view_y = vy;
    return inside;
}

void TouchHub::view_to_drawable_locked(float x, float y, float* drawable_x, float* drawable_y) const {
    const TouchPresentation& p = presentation_;
    float dx = 0, dy = 0;
    if (p.valid()) {
        dx = static_cast<float>(p.layout_w) * x / static_cast<float>(p.view_w) + static_cast<float>(p.layout_x);
        dy = static_cast<float>(p.layout_h) * y / static_cast<float>(p.view_h) + static_cast<float>(p.layout_y);
    }
    if (drawable_x != nullptr) *drawable_x = dx;
    if (drawable_y != nullptr) *drawable_y = dy;
}

void TouchHub::record_key_synth(const KeySynthSample& sample) {
    const auto guard = lock();
    key_synth_log_[key_synth_recorded_ % kKeySynthHistory] = sample;
    ++key_synth_recorded_;
}

// Only the two scale fields are written, so timing set by set_timing survives a geometry change.
// The fallbacks avoid a near-zero density and a division by zero.
void TouchHub::update_config_locked() {
    GestureConfig& c = recognizer_.config;
    c.px_per_mm = presentation_.px_per_mm > 0.5f ? presentation_.px_per_mm : 0.5f;
    c.view_per_drawable = presentation_.layout_w > 0
                              ? static_cast<float>(presentation_.view_w) / static_cast<float>(presentation_.layout_w)
                              : 0.25f;
}

// The gestures that cancelling produces are thrown away, not queued. Geometry and timing are not
// reset here.
void TouchHub::reset_for_tests() {
    const auto guard = lock();
    scratch_.clear();
    recognizer_.cancel_all(0, scratch_);
    scratch_.clear();
    key_synth_recorded_ = samples_accepted_ = gestures_accepted_ = 0;
    next_sample_ = next_gesture_ = 1;
    std::fill(sample_history_.begin(), sample_history_.end(), TouchEvent{});
    std::fill(gesture_history_.begin(), gesture_history_.end(), Gesture{});
    std::fill(key_synth_log_.begin(), key_synth_log_.end(), KeySynthSample{});
    pending_samples_.clear();
    pending_gestures_.clear();
    host_actions_.clear();
    script_.clear();
    script_anchored_ = false;
    script_clock_running_ = false;
    claims_ = 0;
}

}  // namespace vantle
