/*
 * Turns touch enum values and source codes into static text by using each value as an index into a
 * table. A value past the end of its table gives "unknown", so the functions return a printable
 * string for any input.
 */
#include "host/touch_types.h"

#include <iterator>

namespace vantle {

const char* gesture_kind_name(GestureKind kind) {
    // The order must follow the enumerator values: swipe is 5 and reads the sixth entry.
    static constexpr const char* kNames[] = {"tap",      "long_press", "drag_begin",     "drag_move",
                                             "drag_end", "swipe",      "two_finger_tap", "three_finger_tap",
                                             "back",     "cancel"};
    const auto index = static_cast<unsigned>(kind);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

const char* touch_phase_name(TouchPhase phase) {
    static constexpr const char* kNames[] = {"down", "move", "up", "cancel"};
    const auto index = static_cast<unsigned>(phase);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

const char* touch_source_name(u8 source) {
    // Indexed by the kTouchSource constants, so 2 gives "tcp".
    static constexpr const char* kNames[] = {"finger", "mouse", "tcp"};
    return source < std::size(kNames) ? kNames[source] : "unknown";
}

const char* swipe_direction_name(SwipeDirection direction) {
    static constexpr const char* kNames[] = {"none", "left", "right", "up", "down"};
    const auto index = static_cast<unsigned>(direction);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

}  // namespace vantle
