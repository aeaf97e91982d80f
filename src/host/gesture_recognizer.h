// The state machine that turns raw touch samples into gestures: tap, long press, drag, swipe,
// two- and three-finger taps and cancel. Thresholds are millimetres converted through the
// display's pixels per millimetre. It has no lock: its one instance lives in the touch hub, which
// calls it with the hub's mutex held.
#pragma once

#include <array>
#include <vector>

#include "host/touch_types.h"

namespace vantle {

struct GestureConfig {
    float px_per_mm = 6.0f;           // drawable pixels per millimetre
    float view_per_drawable = 0.25f;  // view units per drawable pixel
    float slop_mm = 2.5f;
    u32 tap_ms = 350;  // carried and reported only
    u32 long_press_ms = 450;
    float swipe_min_mm = 8.0f;
    float swipe_min_speed_mm = 120.0f;  // millimetres per second
    u32 multi_join_ms = 200;
    u32 multi_tap_ms = 450;
};

class GestureRecognizer {
public:
    static constexpr int kSlots = 10;
    static constexpr int kHistory = 6;

    struct Pointer {
        bool active = false;
        s32 id = 0;
        u8 source = 0;
        float start_dx = 0, start_dy = 0, start_vx = 0, start_vy = 0;
        float cur_dx = 0, cur_dy = 0, cur_vx = 0, cur_vy = 0;
        bool start_in_view = false;
        u32 down_ms = 0;
        u32 last_ms = 0;
        bool moved = false;
        bool dragging = false;
        bool long_fired = false;
        std::array<float, kHistory> history_x{};
        std::array<float, kHistory> history_y{};
        std::array<u32, kHistory> history_ms{};
        int history_count = 0;
        int history_head = 0;
    };

    GestureConfig config;

    // Each operation appends its gestures, in order, to out; none clears it.
    void on_event(const TouchEvent& event, std::vector<Gesture>& out);
    void advance(u32 now, std::vector<Gesture>& out);
    void cancel_all(u32 now, std::vector<Gesture>& out);
    // Empties out, then one snapshot per active slot in slot order.
    void snapshot(std::vector<TouchPointSnapshot>& out) const;

    Pointer* find(s32 id);
    // The active slot with that id, else the lowest free slot cleared and activated; null when all
    // ten are in use.
    Pointer* allocate(s32 id);
    int active_count() const;
    Gesture make(const Pointer& slot, GestureKind kind, u32 now) const;

    // Two or more pointers have been down together in the current touch group.
    bool multi_active() const { return multi_; }

private:
    void touch_down(const TouchEvent& event, std::vector<Gesture>& out);
    void move_or_release(const TouchEvent& event, std::vector<Gesture>& out);
    void touch_cancel(const TouchEvent& event, std::vector<Gesture>& out);
    void pointer_up(Pointer& slot, u32 t_ms, std::vector<Gesture>& out);
    void drag_release(Pointer& slot, u32 t_ms, std::vector<Gesture>& out);
    void end_group();

    std::array<Pointer, kSlots> slots_{};
    bool group_active_ = false;
    u32 group_start_ms_ = 0;
    int most_fingers_ = 0;
    bool group_moved_ = false;
    bool multi_ = false;
};

}  // namespace vantle
