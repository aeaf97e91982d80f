// Helpers shared by the touch tests: a hub returned to its starting state and short builders of
// samples and gesture-kind lists.
#pragma once

#include <string>
#include <vector>

#include "host/touch_hub.h"

namespace touchtest {

// The process's hub with the default presentation, timing and claims and empty histories.
inline vantle::TouchHub& fresh_hub() {
    vantle::TouchHub& hub = vantle::TouchHub::instance();
    hub.set_presentation(vantle::TouchPresentation{});
    hub.set_timing(350, 450);
    hub.reset_for_tests();
    return hub;
}

// A sample at drawable (dx, dy); the view position is a quarter of it, as with the default
// presentation.
inline vantle::TouchEvent sample(vantle::TouchPhase phase, int pointer, float dx, float dy, u32 t_ms) {
    vantle::TouchEvent e;
    e.phase = phase;
    e.pointer = pointer;
    e.dx = dx;
    e.dy = dy;
    e.vx = dx / 4;
    e.vy = dy / 4;
    e.in_view = e.vx >= 0 && e.vy >= 0 && e.vx < 240 && e.vy < 160;
    e.t_ms = t_ms;
    return e;
}

inline std::string kinds(const std::vector<vantle::Gesture>& gestures) {
    std::string out;
    for (const auto& g : gestures) {
        if (!out.empty()) out += ' ';
        out += vantle::gesture_kind_name(g.kind);
    }
    return out;
}

}  // namespace touchtest
