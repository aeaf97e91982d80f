#include "session/scripted_keys.h"

namespace vantle::session {

namespace {

constexpr u16 kNothing = 0x3FF;
constexpr u16 kA = 1u << 0;
constexpr u16 kB = 1u << 1;
constexpr u16 kRight = 1u << 4;
constexpr u16 kLeft = 1u << 5;
constexpr u16 kR = 1u << 8;

constexpr u64 kCycle = 120;

// Positions within the 120-frame cycle.
bool in_window(u64 c) { return c >= 18 && c <= 49; }
bool in_inner_window(u64 c) { return c >= 30 && c <= 37; }
bool on_rhythm(u64 n) { return n % 10 < 3; }
// Four of every twelve frames, counted from `start`.
bool four_of_twelve(u64 n, u64 start) { return (n - start) % 12 < 4; }

u16 window_a_inner_r(u64 c) {
    u16 held = in_window(c) ? kA : 0;
    if (in_inner_window(c)) held |= kR;
    return held;
}

// The long run of the first strategy: cycles of A with R, a walk right, mashing A, and from
// 9,820 on a walk right into B taps with A on its own cycle.
u16 staged(u64 n) {
    if (n < 5500) return window_a_inner_r(n % kCycle);
    if (n < 5554) return kRight;
    if (n < 6200) return four_of_twelve(n, 5554) ? kA : 0;
    if (n < 9700) return window_a_inner_r((n - 6200) % kCycle);
    if (n < 9820) return four_of_twelve(n, 9700) ? kA : 0;
    const u64 m = n - 9820;
    u16 held = m < 70 ? kRight : 0;
    if (m >= 50 && four_of_twelve(m, 0)) held |= kB;
    if (in_window(m % kCycle)) held |= kA;
    return held;
}

// Held through the first 72 frames of the cycle, with A from 30 to 65.
u16 hold_with_a(u64 c, u16 button) {
    if (c > 71) return 0;
    return (c >= 30 && c <= 65) ? static_cast<u16>(button | kA) : button;
}

u16 pressed(std::string_view strategy, u64 n) {
    const u64 c = n % kCycle;
    const u16 rhythm_b = on_rhythm(n) ? kB : 0;
    const u16 window_a = in_window(c) ? kA : 0;
    if (strategy == kScriptedStrategies[0]) return staged(n);
    if (strategy == kScriptedStrategies[1]) return rhythm_b;
    if (strategy == kScriptedStrategies[2]) return rhythm_b | window_a;
    if (strategy == kScriptedStrategies[3]) return (n < 180 ? kLeft : 0) | rhythm_b | window_a;
    if (strategy == kScriptedStrategies[4]) return window_a | (c >= 30 && c <= 35 ? kB : 0);
    if (strategy == kScriptedStrategies[5]) return hold_with_a(c, kB);
    if (strategy == kScriptedStrategies[6]) return window_a_inner_r(c);
    if (strategy == kScriptedStrategies[7]) return hold_with_a(c, kR);
    return kRight | window_a | rhythm_b;
}

}  // namespace

u16 scripted_keyinput(std::string_view strategy, u64 frame_offset) {
    return static_cast<u16>(kNothing & ~pressed(strategy, frame_offset));
}

}  // namespace vantle::session
