/*
 * Turns a stream of touch samples into gestures, appended to the caller's vector. Each finger
 * holds a slot from down to up or cancel, and fingers whose touches overlap form a group that ends
 * when the last slot is freed. While one finger is down, its samples decide between tap, drag and
 * swipe; long presses come only from advance, which the owner must call as time passes. Once a
 * second finger joins, single-finger gestures stop until the group ends, and only a multi-finger
 * tap can still result. Samples for an id without a slot are ignored.
 */
#include "host/gesture_recognizer.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vantle {

namespace {

// Long-press and velocity ages are differences of a wrapping u32 clock; a difference at or above
// 2^31 means the time lies before the touch-down.
constexpr u32 kHalfClock = 0x8000'0000u;
constexpr u32 kVelocityWindowMs = 100;

}  // namespace

GestureRecognizer::Pointer* GestureRecognizer::find(s32 id) {
    for (Pointer& slot : slots_) {
        // A freed slot keeps its old id, so the active flag has to be tested too.
        if (slot.active && slot.id == id) return &slot;
    }
    return nullptr;
}

// Returns the existing slot untouched for an id that is already down. Otherwise the first free
// slot is reset, which clears the marks of its last touch. Null means every slot is taken, and
// that finger is then ignored until it goes down again.
GestureRecognizer::Pointer* GestureRecognizer::allocate(s32 id) {
    if (Pointer* slot = find(id)) return slot;
    for (Pointer& slot : slots_) {
        if (!slot.active) {
            slot = Pointer{};
            slot.active = true;
            slot.id = id;
            return &slot;
        }
    }
    return nullptr;
}

int GestureRecognizer::active_count() const {
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const Pointer& p) { return p.active; }));
}

Gesture GestureRecognizer::make(const Pointer& slot, GestureKind kind, u32 now) const {
    Gesture g;
    g.kind = kind;
    g.pointer = slot.id;
    g.t_ms = now;
    g.x = slot.cur_vx;
    g.y = slot.cur_vy;
    g.start_x = slot.start_vx;
    g.start_y = slot.start_vy;
    g.drawable_x = slot.cur_dx;
    g.drawable_y = slot.cur_dy;
    g.drawable_start_x = slot.start_dx;
    g.drawable_start_y = slot.start_dy;
    // Unsigned subtraction survives a clock wrap: down at 0xFFFFFFF0 and now at 0x10 gives 32 ms.
    g.duration_ms = now - slot.down_ms;
    g.start_in_view = slot.start_in_view;
    g.source = slot.source;
    return g;
}

void GestureRecognizer::on_event(const TouchEvent& event, std::vector<Gesture>& out) {
    switch (event.phase) {
        case TouchPhase::down: touch_down(event, out); break;
        case TouchPhase::move:
        case TouchPhase::up: move_or_release(event, out); break;
        case TouchPhase::cancel: touch_cancel(event, out); break;
    }
}

void GestureRecognizer::touch_down(const TouchEvent& event, std::vector<Gesture>& out) {
    Pointer* slot = allocate(event.pointer);
    if (slot == nullptr) return;
    // A repeated down for an active id restarts the pointer but keeps its marks.
    slot->source = event.source;
    slot->start_dx = slot->cur_dx = event.dx;
    slot->start_dy = slot->cur_dy = event.dy;
    slot->start_vx = slot->cur_vx = event.vx;
    slot->start_vy = slot->cur_vy = event.vy;
    slot->start_in_view = event.in_view;
    slot->down_ms = slot->last_ms = event.t_ms;
    // The history restarts with the down sample, so samples from before a restart cannot affect
    // the release speed.
    slot->history_count = 1;
    slot->history_head = 0;
    slot->history_x[0] = event.dx;
    slot->history_y[0] = event.dy;
    slot->history_ms[0] = event.t_ms;

    const int n = active_count();
    // The first finger opens the group and resets its state. A repeated down of a lone finger
    // finds the group open with n = 1, so it stays a single-finger touch.
    if (!group_active_) {
        group_active_ = true;
        group_start_ms_ = event.t_ms;
        group_moved_ = false;
        multi_ = false;
        most_fingers_ = std::max(n, 1);
        return;
    }
    if (n >= 2) {
        if (!multi_) {
            // A multi-finger touch ends whatever single-finger gesture was running.
            for (Pointer& other : slots_) {
                if (!other.active || &other == slot) continue;
                // Only a finger that has already reported a drag or a long press needs a cancel.
                if (other.dragging || other.long_fired) out.push_back(make(other, GestureKind::cancel, event.t_ms));
                other.dragging = false;
            }
        }
        multi_ = true;
        // A finger that joins too late marks the group as moved, which rules out a multi-finger
        // tap. The group still counts as multi-finger, even after it is back to one finger.
        if (event.t_ms - group_start_ms_ > config.multi_join_ms) group_moved_ = true;
    }
    // Keeps the peak, so three fingers lifted one after another still count as three.
    most_fingers_ = std::max(most_fingers_, n);
}

void GestureRecognizer::move_or_release(const TouchEvent& event, std::vector<Gesture>& out) {
    Pointer* found = find(event.pointer);
    if (found == nullptr) return;
    Pointer& slot = *found;
    const bool release = event.phase == TouchPhase::up;

    slot.cur_dx = event.dx;
    slot.cur_dy = event.dy;
    slot.cur_vx = event.vx;
    slot.cur_vy = event.vy;
    slot.last_ms = event.t_ms;
    // The history is a ring with its head at the newest sample; once full, the oldest sample is
    // overwritten. A release is recorded like a move, so its position counts towards both the slop
    // test and the speed.
    slot.history_head = (slot.history_head + 1) % kHistory;
    slot.history_x[slot.history_head] = event.dx;
    slot.history_y[slot.history_head] = event.dy;
    slot.history_ms[slot.history_head] = event.t_ms;
    slot.history_count = std::min(slot.history_count + 1, kHistory);

    // The mark is never taken back during the touch, so returning to the start does not make a tap
    // possible again. With a slop of 2 mm at 10 pixels per mm, an offset of (12, 16) is exactly 20
    // pixels and still counts as resting.
    if (!slot.moved) {
        const float ddx = slot.cur_dx - slot.start_dx;
        const float ddy = slot.cur_dy - slot.start_dy;
        const float slop = config.slop_mm * config.px_per_mm;
        if (ddx * ddx + ddy * ddy > slop * slop) {
            slot.moved = true;
            group_moved_ = true;
        }
    }

    // Movement has been noted above, which is all a multi-finger touch needs from its samples.
    if (multi_) {
        if (release) pointer_up(slot, event.t_ms, out);
        return;
    }
    if (!slot.moved) {
        if (!release) return;
        if (!slot.long_fired) out.push_back(make(slot, GestureKind::tap, event.t_ms));
        pointer_up(slot, event.t_ms, out);
        return;
    }
    // A finger that moves after its long press starts no drag, and its release reports nothing
    // more.
    if (slot.long_fired) {
        if (release) pointer_up(slot, event.t_ms, out);
        return;
    }
    // If the sample that crosses the slop is also the release, control falls through, so
    // drag_begin is followed at once by drag_end.
    if (!slot.dragging) {
        slot.dragging = true;
        out.push_back(make(slot, GestureKind::drag_begin, event.t_ms));
        if (!release) return;
    } else if (!release) {
        out.push_back(make(slot, GestureKind::drag_move, event.t_ms));
        return;
    }
    drag_release(slot, event.t_ms, out);
    pointer_up(slot, event.t_ms, out);
}

void GestureRecognizer::drag_release(Pointer& slot, u32 t_ms, std::vector<Gesture>& out) {
    // Velocity over the samples of the last 100 ms: the oldest of them that is still that recent.
    int chosen = slot.history_head;
    // Walks from the newest sample back and stops at the first one that is too old. If a finger
    // rests for 200 ms without samples and then lifts, only the release sample remains and the
    // speed is zero.
    for (int back = 1; back < slot.history_count; ++back) {
        const int index = (slot.history_head - back + kHistory) % kHistory;
        if (t_ms - slot.history_ms[index] > kVelocityWindowMs) break;
        chosen = index;
    }
    const u32 dt = t_ms - slot.history_ms[chosen];
    float speed_x = 0, speed_y = 0;  // drawable pixels per second
    // A zero dt leaves the speed at zero instead of dividing by it. Moving 50 pixels in 80 ms
    // gives 625 pixels per second.
    if (dt != 0) {
        speed_x = (slot.cur_dx - slot.history_x[chosen]) * 1000.0f / static_cast<float>(dt);
        speed_y = (slot.cur_dy - slot.history_y[chosen]) * 1000.0f / static_cast<float>(dt);
    }
    Gesture end = make(slot, GestureKind::drag_end, t_ms);
    // The reported velocity is in view units, while the swipe tests below use drawable pixels.
    end.velocity_x = speed_x * config.view_per_drawable;
    end.velocity_y = speed_y * config.view_per_drawable;
    out.push_back(end);

    const float ddx = slot.cur_dx - slot.start_dx;
    const float ddy = slot.cur_dy - slot.start_dy;
    if (std::sqrt(ddx * ddx + ddy * ddy) < config.swipe_min_mm * config.px_per_mm) return;
    if (std::sqrt(speed_x * speed_x + speed_y * speed_y) < config.swipe_min_speed_mm * config.px_per_mm) return;
    const float ax = std::fabs(ddx), ay = std::fabs(ddy);
    // One axis must be at least twice the other: (100, 40) is a swipe, (100, 60) is too diagonal.
    // A swipe comes in addition to drag_end, after it, and carries the same data.
    if (!(ax >= 2 * ay || ay >= 2 * ax)) return;
    Gesture swipe = end;
    swipe.kind = GestureKind::swipe;
    if (ax > ay) {
        swipe.swipe = ddx >= 0 ? SwipeDirection::right : SwipeDirection::left;
    } else {
        swipe.swipe = ddy >= 0 ? SwipeDirection::down : SwipeDirection::up;
    }
    out.push_back(swipe);
}

void GestureRecognizer::pointer_up(Pointer& slot, u32 t_ms, std::vector<Gesture>& out) {
    // Freed first, so that active_count sees only the other fingers. The slot's data stays
    // readable for the tap below.
    slot.active = false;
    if (active_count() > 0) return;
    if (multi_ && !group_moved_ && t_ms - group_start_ms_ <= config.multi_tap_ms) {
        // The tap carries the position of the last finger lifted, but its duration is replaced by
        // that of the whole group.
        Gesture tap = make(slot, most_fingers_ >= 3 ? GestureKind::three_finger_tap : GestureKind::two_finger_tap, t_ms);
        tap.fingers = static_cast<u8>(std::min(most_fingers_, 255));
        tap.duration_ms = t_ms - group_start_ms_;
        out.push_back(tap);
    }
    end_group();
}

void GestureRecognizer::touch_cancel(const TouchEvent& event, std::vector<Gesture>& out) {
    Pointer* slot = find(event.pointer);
    if (slot == nullptr) return;
    // The cancel sample's own position is not recorded: the gesture shows the last real sample.
    if (!multi_ && (slot->dragging || slot->long_fired)) out.push_back(make(*slot, GestureKind::cancel, event.t_ms));
    slot->active = false;
    if (active_count() == 0) end_group();
}

void GestureRecognizer::advance(u32 now, std::vector<Gesture>& out) {
    if (multi_) return;
    for (Pointer& slot : slots_) {
        if (!slot.active || slot.moved || slot.long_fired) continue;
        const u32 held = now - slot.down_ms;
        // The upper bound rejects a `now` from before the touch-down: down at 1000 and now at 990
        // wraps to a huge age. The long_fired mark keeps later calls from reporting the same press
        // again.
        if (held >= config.long_press_ms && held < kHalfClock) {
            slot.long_fired = true;
            out.push_back(make(slot, GestureKind::long_press, now));
        }
    }
}

void GestureRecognizer::cancel_all(u32 now, std::vector<Gesture>& out) {
    for (Pointer& slot : slots_) {
        if (!slot.active) continue;
        if (!multi_ && (slot.dragging || slot.long_fired)) out.push_back(make(slot, GestureKind::cancel, now));
        slot.active = false;
    }
    // Called even when no slot was active, so the next down always opens a new group.
    end_group();
}

// The remaining group fields may keep old values, since touch_down sets them when it opens the
// next group.
void GestureRecognizer::end_group() {
    group_active_ = false;
    multi_ = false;
}

void GestureRecognizer::snapshot(std::vector<TouchPointSnapshot>& out) const {
    // Replaces the caller's list rather than appending to it. Points come in slot order, which
    // need not be the order the fingers went down.
    out.clear();
    for (const Pointer& slot : slots_) {
        if (!slot.active) continue;
        out.push_back(TouchPointSnapshot{slot.id, slot.cur_vx, slot.cur_vy, slot.cur_dx, slot.cur_dy, slot.start_vx,
                                         slot.start_vy, slot.down_ms, slot.moved, slot.long_fired});
    }
}

}  // namespace vantle
