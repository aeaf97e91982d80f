// The touch hub's one-line JSON reports: status, samples, gestures, key synthesis and the
// diagnostics document made of all four. Each report copies what it prints under the hub's lock.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "host/touch_hub.h"

namespace vantle {

namespace {

// vsnprintf returns the length the full text would have had, so the count is capped at the 511
// characters the buffer can hold; longer text is cut. On an error nothing is added. The attribute
// lets the compiler check arguments against the format.
__attribute__((format(printf, 2, 3))) void append(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) out.append(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
}

const char* boolean(bool value) { return value ? "true" : "false"; }

using ull = unsigned long long;

// A history report: the head, then the entries numbered after since that the ring still holds,
// at most limit of them (0 means 512), oldest first.
template <typename Record, typename PrintEntry>
std::string history_report(const char* list_name, u64 next_number, u64 accepted, const std::vector<Record>& ring,
                           u64 since, u64 limit, PrintEntry print_entry) {
    const u64 capacity = ring.size();
    const u64 newest = next_number - 1;
    // The lowest number the ring can still hold. Taking the larger value first keeps the unsigned
    // subtraction from wrapping: with capacity 8192, newest 10 gives 1 and newest 10000 gives
    // 1809.
    const u64 floor = std::max(newest, capacity) - (capacity - 1);
    // An empty history reports 0 for both ends, and as first is then at least 1, the loop prints
    // nothing.
    const u64 oldest = newest == 0 ? 0 : floor;
    // Adding 1 to the largest value would wrap to 0 and return the whole history, so it is kept as
    // it is and matches nothing. A since older than the ring starts at floor; a reader sees the
    // loss when oldest is above since + 1.
    const u64 first = std::max(since == UINT64_MAX ? since : since + 1, floor);
    const u64 cap = limit == 0 ? 512 : limit;
    std::string out;
    append(out, "{\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"newest\":%llu,\"%s\":[", static_cast<ull>(accepted),
           static_cast<ull>(oldest), static_cast<ull>(newest), list_name);
    u64 printed = 0;
    // With since 5, limit 2 and newest 10 this prints 6 and 7; passing 7 as the next since
    // continues from there.
    for (u64 n = first; n <= newest && printed < cap; ++n, ++printed) {
        // The same slot rule as in submit_locked and push_gestures_locked; the two must change
        // together.
        print_entry(out, printed == 0 ? "" : ",", ring[(n - 1) % capacity]);
    }
    out += "]}";
    return out;
}

}  // namespace

// One lock covers the whole report, so counters, script state and geometry belong to the same
// moment. The text is built in two calls because append cuts each at 511 characters.
std::string TouchHub::status_json() const {
    const auto guard = lock();
    const TouchPresentation& p = presentation_;
    std::string out;
    out.reserve(400);
    append(out,
           "{\"ok\":true,\"claims\":%u,\"active_pointers\":%d,\"script_pending\":%zu,\"script_clock\":%s,"
           "\"events\":%llu,\"gestures\":%llu,\"synth_frames\":%llu,",
           claims_, recognizer_.active_count(), script_.size(), boolean(script_clock_running_),
           static_cast<ull>(samples_accepted_), static_cast<ull>(gestures_accepted_),
           static_cast<ull>(key_synth_recorded_));
    append(out,
           "\"drawable\":[%d,%d],\"layout\":[%d,%d,%d,%d],\"view\":[%d,%d],\"margins\":[%u,%u,%u,%u],"
           "\"px_per_mm\":%.3f,\"insets\":[%d,%d,%d,%d]}",
           p.drawable_w, p.drawable_h, p.layout_x, p.layout_y, p.layout_w, p.layout_h, p.view_w, p.view_h,
           p.margins[0], p.margins[1], p.margins[2], p.margins[3], static_cast<double>(p.px_per_mm), p.insets[0],
           p.insets[1], p.insets[2], p.insets[3]);
    return out;
}

// Reads the history and not the pending ring, so asking for a report takes nothing away from the
// game layer. A sample no drain has reached yet shows the frame it was submitted with.
std::string TouchHub::events_json(u64 since, u64 limit) const {
    const auto guard = lock();
    return history_report("events", next_sample_, samples_accepted_, sample_history_, since, limit,
                          [](std::string& out, const char* comma, const TouchEvent& e) {
                              append(out,
                                     "%s{\"seq\":%llu,\"t_ms\":%u,\"frame\":%llu,\"pointer\":%d,\"phase\":\"%s\","
                                     "\"source\":\"%s\",\"dx\":%.1f,\"dy\":%.1f,\"vx\":%.2f,\"vy\":%.2f,\"in_view\":%s}",
                                     comma, static_cast<ull>(e.seq), e.t_ms, static_cast<ull>(e.frame), e.pointer,
                                     touch_phase_name(e.phase), touch_source_name(e.source), static_cast<double>(e.dx),
                                     static_cast<double>(e.dy), static_cast<double>(e.vx), static_cast<double>(e.vy),
                                     boolean(e.in_view));
                          });
}

// Lists every kept gesture, including claimed ones and those given to submit_gesture.
std::string TouchHub::gestures_json(u64 since, u64 limit) const {
    const auto guard = lock();
    return history_report(
        "gestures", next_gesture_, gestures_accepted_, gesture_history_, since, limit,
        [](std::string& out, const char* comma, const Gesture& g) {
            append(out,
                   "%s{\"seq\":%llu,\"kind\":\"%s\",\"t_ms\":%u,\"frame\":%llu,\"pointer\":%d,\"x\":%.2f,\"y\":%.2f,"
                   "\"start_x\":%.2f,\"start_y\":%.2f,\"velocity_x\":%.1f,\"velocity_y\":%.1f,\"duration_ms\":%u,"
                   "\"swipe\":\"%s\",\"fingers\":%u,\"start_in_view\":%s,\"source\":\"%s\"}",
                   comma, static_cast<ull>(g.seq), gesture_kind_name(g.kind), g.t_ms, static_cast<ull>(g.frame),
                   g.pointer, static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.start_x),
                   static_cast<double>(g.start_y), static_cast<double>(g.velocity_x), static_cast<double>(g.velocity_y),
                   g.duration_ms, swipe_direction_name(g.swipe), static_cast<unsigned>(g.fingers),
                   boolean(g.start_in_view), touch_source_name(g.source));
        });
}

// These samples have no number of their own, so the running count gives their place: after 20000
// samples the scan starts at 3616, the oldest of the 16384 kept. A limit of 0 means 1024.
std::string TouchHub::key_synth_json(u64 since_frame, u64 limit) const {
    const auto guard = lock();
    const u64 n = key_synth_recorded_;
    const u64 cap = limit == 0 ? 1024 : limit;
    std::string out;
    append(out, "{\"ok\":true,\"total\":%llu,\"samples\":[", static_cast<ull>(n));
    u64 printed = 0;
    for (u64 k = n > kKeySynthHistory ? n - kKeySynthHistory : 0; k < n && printed < cap; ++k) {
        const KeySynthSample& s = key_synth_log_[k % kKeySynthHistory];
        // since_frame itself is included, unlike since in the other two reports. The scan goes on
        // past older frames and doesn't assume rising order, as the frame counter can move back.
        // Skipped samples don't count towards the limit.
        if (s.frame < since_frame) continue;
        append(out, "%s{\"frame\":%llu,\"host\":%u,\"synth\":%u,\"composed\":%u}", printed == 0 ? "" : ",",
               static_cast<ull>(s.frame), static_cast<unsigned>(s.host_keys), static_cast<unsigned>(s.synth_keys),
               static_cast<unsigned>(s.composed_keys));
        ++printed;
    }
    out += "]}";
    return out;
}

// Holding the lock here would deadlock, since each part locks the same mutex. The limits are the
// full ring sizes, because 0 would select the much smaller defaults.
std::string TouchHub::diagnostics_json() const {
    // Each part takes the lock on its own: the document is not one snapshot.
    return "{\"status\":" + status_json() + ",\"events\":" + events_json(0, kSampleHistory) +
           ",\"gestures\":" + gestures_json(0, kGestureHistory) + ",\"key_synth\":" +
           key_synth_json(0, kKeySynthHistory) + "}";
}

}  // namespace vantle
