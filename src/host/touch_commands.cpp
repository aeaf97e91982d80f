/*
 * Turns JSON request lines into touch input and touch reports. The entry point filters and parses
 * the line, gathers the fields shared by the commands into one request, and hands it to a
 * dispatcher that picks the handler by name. Handlers either ask the hub for a report, submit a
 * sample or gesture at once, or build a list of timed steps that the hub queues. Numbers are
 * clamped before they are narrowed, and a script is checked completely before it is queued, so a
 * rejected one queues nothing.
 */
#include "host/touch_commands.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/json.h"
#include "host/touch_hub.h"

namespace vantle {

namespace {

using json::Value;

constexpr std::size_t kMaxScriptSteps = 4096;
// Positions beyond this are clamped: a far larger number would map to an infinite or NaN
// position, which the reports could not print as JSON.
constexpr double kCoordinateLimit = 65536.0;
constexpr s64 kU32Max = 0xFFFF'FFFF;

s64 clamp_integer(const Value& request, const char* key, s64 fallback, s64 low, s64 high) {
    return std::clamp(request.integer(key, fallback), low, high);
}

// The lower bound of 0 keeps a negative number from turning into a huge unsigned count.
u64 count_arg(const Value& request, const char* key, s64 fallback) {
    return static_cast<u64>(clamp_integer(request, key, fallback, 0, INT64_MAX));
}

// Hold and frame counts: 0 (or less) counts as 1.
u32 frames_arg(const Value& request, const char* key, s64 fallback) {
    return static_cast<u32>(clamp_integer(request, key, fallback, 1, kU32Max));
}

// A missing key arrives as null and counts as 0, as do non-numbers. NaN needs its own test because
// clamp would let it through.
float coordinate(const Value* v) {
    if (v == nullptr || v->kind != Value::Kind::number || std::isnan(v->number)) return 0;
    return static_cast<float>(std::clamp(v->number, -kCoordinateLimit, kCoordinateLimit));
}

// Saturates instead of wrapping, so a very late step cannot come out as an early one.
u32 offset_u32(u64 frames) { return static_cast<u32>(std::min<u64>(frames, kU32Max)); }

// Holds a reference to the parsed request, so that value must outlive it; touch_tcp_command keeps
// both for the whole dispatch.
struct Request {
    const Value& value;
    bool drawable;
    s32 pointer;
    float x, y;
};

std::string queued(TouchHub& hub, std::vector<TouchScriptStep> steps) {
    if (steps.size() > kMaxScriptSteps) return json::error_reply("touch script too long (at most 4096 steps)");
    // Read before the move below, which may leave the vector empty.
    const std::size_t n = steps.size();
    hub.queue_script(std::move(steps));
    return "{\"ok\":true,\"queued_steps\":" + std::to_string(n) + "}";
}

// Presses at offset 0 and releases at the same point after the hold, which is at least 1 frame.
std::string tap_script(TouchHub& hub, const Request& r, s64 default_hold) {
    const u32 hold = frames_arg(r.value, "hold_frames", default_hold);
    return queued(hub, {{0, TouchPhase::down, r.pointer, r.x, r.y, r.drawable},
                        {hold, TouchPhase::up, r.pointer, r.x, r.y, r.drawable}});
}

// Fingers use their own pointer numbers from 100 up, not the request's, and sit 12 units apart:
// three fingers at x = 50 land on 50, 62 and 74. All go down at offset 0 and up at offset 4.
std::string multi_tap_script(TouchHub& hub, const Request& r, int fingers) {
    std::vector<TouchScriptStep> steps;
    for (int i = 0; i < fingers; ++i) {
        const float x = r.x + 12.0f * static_cast<float>(i);
        steps.push_back({0, TouchPhase::down, 100 + i, x, r.y, r.drawable});
    }
    for (int i = 0; i < fingers; ++i) {
        const float x = r.x + 12.0f * static_cast<float>(i);
        steps.push_back({4, TouchPhase::up, 100 + i, x, r.y, r.drawable});
    }
    return queued(hub, std::move(steps));
}

// Three points with the defaults give down at 0, moves at 2 and 4, and up at 4 + 1 = 5.
std::string drag_script(TouchHub& hub, const Request& r) {
    const Value* points = r.value.get("points");
    if (points == nullptr || points->kind != Value::Kind::array || points->array.size() < 2) {
        return json::error_reply("touch_drag needs points:[[x,y],...] (>=2)");
    }
    // Held in 64 bits so that multiplying by the point index cannot wrap before offset_u32 limits
    // the result.
    const u64 per_point = frames_arg(r.value, "frames_per_point", 2);
    const u64 hold_end = frames_arg(r.value, "hold_end_frames", 1);
    std::vector<TouchScriptStep> steps;
    const std::size_t n = points->array.size();
    // The extra one is the closing up step. Checking here avoids building a list that queued would
    // refuse.
    if (n + 1 > kMaxScriptSteps) return json::error_reply("touch script too long (at most 4096 steps)");
    for (std::size_t j = 0; j < n; ++j) {
        const Value& p = points->array[j];
        if (p.kind != Value::Kind::array || p.array.size() < 2 || p.array[0].kind != Value::Kind::number ||
            p.array[1].kind != Value::Kind::number) {
            return json::error_reply("touch_drag point must be [x,y]");
        }
        steps.push_back({offset_u32(j * per_point), j == 0 ? TouchPhase::down : TouchPhase::move, r.pointer,
                         coordinate(&p.array[0]), coordinate(&p.array[1]), r.drawable});
    }
    // The release repeats the last point, so lifting the finger adds no movement.
    TouchScriptStep last = steps.back();
    last.f = offset_u32((n - 1) * per_point + hold_end);
    last.phase = TouchPhase::up;
    steps.push_back(last);
    return queued(hub, std::move(steps));
}

std::string custom_script(TouchHub& hub, const Request& r) {
    const Value* list = r.value.get("steps");
    if (list == nullptr || list->kind != Value::Kind::array) {
        return json::error_reply("touch_script needs steps:[{f,phase,pointer,x,y}]");
    }
    if (list->array.size() > kMaxScriptSteps) return json::error_reply("touch script too long (at most 4096 steps)");
    // The position in this list is cast straight to TouchPhase below, so its order has to match
    // the enumerators.
    static constexpr const char* kPhases[] = {"down", "move", "up", "cancel"};
    std::vector<TouchScriptStep> steps;
    for (const Value& s : list->array) {
        const std::string phase = s.str("phase", "");
        const auto* found = std::find(std::begin(kPhases), std::end(kPhases), phase);
        if (s.kind != Value::Kind::object || found == std::end(kPhases)) {
            return json::error_reply("touch_script step needs phase down|move|up|cancel");
        }
        // Offsets are passed on in the order given, without sorting. The coordinate space is that
        // of the whole request, not of the single step.
        steps.push_back({static_cast<u32>(clamp_integer(s, "f", 0, 0, kU32Max)),
                         static_cast<TouchPhase>(found - std::begin(kPhases)),
                         static_cast<s32>(clamp_integer(s, "pointer", 0, INT32_MIN, INT32_MAX)), coordinate(s.get("x")),
                         coordinate(s.get("y")), r.drawable});
    }
    return queued(hub, std::move(steps));
}

// Goes to the hub immediately, stamped with the current touch clock, instead of through the script
// queue.
std::string raw_sample(TouchHub& hub, const Request& r, TouchPhase phase) {
    hub.submit_mapped({0, phase, r.pointer, r.x, r.y, r.drawable}, touch_clock_ms());
    return "{\"ok\":true}";
}

// Submits a finished gesture directly, with no touch samples behind it.
std::string back_gesture(TouchHub& hub) {
    Gesture back{};
    back.kind = GestureKind::back;
    back.fingers = 1;
    back.source = kTouchSourceTcp;
    back.t_ms = touch_clock_ms();
    hub.submit_gesture(back);
    return "{\"ok\":true}";
}

std::string dispatch(const std::string& cmd, const Request& r) {
    TouchHub& hub = TouchHub::instance();
    if (cmd == "touch_status") return hub.status_json();
    if (cmd == "touch_events") return hub.events_json(count_arg(r.value, "since", 0), count_arg(r.value, "limit", 512));
    if (cmd == "touch_gestures") {
        return hub.gestures_json(count_arg(r.value, "since", 0), count_arg(r.value, "limit", 512));
    }
    if (cmd == "key_synth") {
        return hub.key_synth_json(count_arg(r.value, "since_frame", 0), count_arg(r.value, "limit", 1024));
    }
    if (cmd == "touch_back") return back_gesture(hub);
    if (cmd == "touch_down") return raw_sample(hub, r, TouchPhase::down);
    if (cmd == "touch_move") return raw_sample(hub, r, TouchPhase::move);
    if (cmd == "touch_up") return raw_sample(hub, r, TouchPhase::up);
    if (cmd == "touch_cancel") return raw_sample(hub, r, TouchPhase::cancel);
    // A tap and a long press share one script and differ only in the default hold, 4 against 40
    // frames; hold_frames in the request overrides either.
    if (cmd == "touch_tap") return tap_script(hub, r, 4);
    if (cmd == "touch_long_press") return tap_script(hub, r, 40);
    if (cmd == "touch_two_finger_tap") return multi_tap_script(hub, r, 2);
    if (cmd == "touch_three_finger_tap") return multi_tap_script(hub, r, 3);
    if (cmd == "touch_drag") return drag_script(hub, r);
    if (cmd == "touch_script") return custom_script(hub, r);
    return json::error_reply("unknown touch command");
}

}  // namespace

// False means the line is not a touch command and leaves reply untouched, so the caller can try
// other handlers. True means reply is filled in, possibly with an error.
bool touch_tcp_command(const std::string& request, std::string& reply) {
    // A cheap look at the raw text first: most request lines belong to other commands.
    if (request.size() < 7) return false;
    // This only rules lines out: the text may also occur in some other field, so the cmd value is
    // checked again after parsing.
    if (request.find("\"touch_") == std::string::npos && request.find("\"key_synth\"") == std::string::npos) {
        return false;
    }
    Value value;
    if (!json::parse(request, value) || value.kind != Value::Kind::object) return false;
    const std::string cmd = value.str("cmd", "");
    // rfind with position 0 tests for the prefix alone. An unknown name that starts with it is
    // still accepted here and answered with an error by dispatch.
    if (cmd.rfind("touch_", 0) != 0 && cmd != "key_synth") return false;

    const Request r{value, value.str("space", "view") == "drawable",
                    static_cast<s32>(clamp_integer(value, "pointer", 0, INT32_MIN, INT32_MAX)),
                    coordinate(value.get("x")), coordinate(value.get("y"))};
    reply = dispatch(cmd, r);
    return true;
}

}  // namespace vantle
