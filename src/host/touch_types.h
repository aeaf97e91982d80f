// The touch vocabulary shared by the window, the touch hub, the touch debug commands and the game
// layer: phases, sources, raw samples, gestures and snapshots of active pointers. Positions are in
// drawable pixels or view units (origin top left); times are u32 milliseconds of one clock.
#pragma once

#include "common/types.h"

namespace vantle {

enum class TouchPhase : u8 { down = 0, move = 1, up = 2, cancel = 3 };

// Touch sources.
inline constexpr u8 kTouchSourceFinger = 0;
inline constexpr u8 kTouchSourceMouse = 1;
inline constexpr u8 kTouchSourceTcp = 2;

// One raw sample; the field names are the keys the sample report prints.
struct TouchEvent {
    u64 seq = 0;    // given by the hub when it accepts the sample
    u32 t_ms = 0;
    u64 frame = 0;  // stamped by the hub's drain
    s32 pointer = 0;
    TouchPhase phase = TouchPhase::down;
    u8 source = kTouchSourceFinger;
    float dx = 0, dy = 0;  // drawable pixels
    float vx = 0, vy = 0;  // view units
    bool in_view = false;
};

enum class GestureKind : u8 {
    tap = 0,
    long_press = 1,
    drag_begin = 2,
    drag_move = 3,
    drag_end = 4,
    swipe = 5,
    two_finger_tap = 6,
    three_finger_tap = 7,
    back = 8,
    cancel = 9,
};

enum class SwipeDirection : u8 { none = 0, left = 1, right = 2, up = 3, down = 4 };

struct Gesture {
    u64 seq = 0;
    GestureKind kind = GestureKind::tap;
    s32 pointer = 0;
    u32 t_ms = 0;
    u64 frame = 0;
    float x = 0, y = 0;                      // view units
    float start_x = 0, start_y = 0;          // view units
    float drawable_x = 0, drawable_y = 0;    // drawable pixels
    float drawable_start_x = 0, drawable_start_y = 0;
    float velocity_x = 0, velocity_y = 0;    // view units per second
    u32 duration_ms = 0;
    SwipeDirection swipe = SwipeDirection::none;
    u8 fingers = 1;
    bool start_in_view = false;
    u8 source = kTouchSourceFinger;
};

struct TouchPointSnapshot {
    s32 pointer = 0;
    float x = 0, y = 0;                    // view units
    float drawable_x = 0, drawable_y = 0;  // drawable pixels
    float start_x = 0, start_y = 0;        // view units
    u32 down_ms = 0;
    bool moved = false;
    bool long_fired = false;
};

// Static names; "unknown" for any value outside the tables.
const char* gesture_kind_name(GestureKind kind);
const char* touch_phase_name(TouchPhase phase);
const char* touch_source_name(u8 source);
const char* swipe_direction_name(SwipeDirection direction);

}  // namespace vantle
