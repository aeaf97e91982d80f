// The input delay D as a cushion sized from what the link shows: every 5 s the host (slot 0)
// proposes a target from the arrival misses, their lateness and the remote lead, raising at once
// the first time and on agreement after, lowering only on agreement and after 30 quiet seconds.
// Repeated prediction-cap freezes bump D by one on their own.
#include "netcode/tarn_sched_internal.h"

#include <algorithm>

namespace tarn_sched {
namespace {

constexpr uint32_t kEvaluateMs = 5000;
// Thinner windows are thrown away; this also keeps w.ticks nonzero for the divisions in target_for
// and apply.
constexpr uint32_t kMinSampledTicks = 120;
constexpr uint32_t kQuietBeforeLowerMs = 30000;
constexpr int kMaxDelay = 16;

struct Window {
    uint32_t ticks, misses, late_n, late_max;
    uint64_t late_sum;
    int64_t lead_sum_signed;
    int32_t lead_min;
};

// Reads and clears together, so a sample belongs to one window. The minimum restarts at INT32_MAX
// so that the first lead sampled replaces it.
Window take_window() {
    State& s = g_state;
    Window w{};
    w.ticks = s.ad_ticks;
    w.misses = s.ad_misses;
    w.late_n = s.late_n;
    w.late_max = s.late_max;
    w.late_sum = s.late_sum;
    w.lead_sum_signed = s.ad_lead_sum;
    w.lead_min = s.ad_lead_min;
    s.ad_ticks = s.ad_misses = s.late_n = s.late_max = 0;
    s.late_sum = 0;
    s.ad_lead_sum = 0;
    s.ad_lead_min = INT32_MAX;
    return w;
}

int target_for(const Window& w, int d) {
    const uint32_t rate = static_cast<uint32_t>(static_cast<uint64_t>(w.misses) * 1000 / w.ticks);
    int target = d;
    // Above 20 misses per thousand, D rises by the average lateness in ticks, rounded up and held
    // to 2, or by what lifts the worst lead to 1 if that is more; the step ends at 4. Lateness of
    // 20 ms on 17 ms ticks gives 2, while a lead_min of -3 gives 4.
    if (rate > 20 && w.late_n > 0) {
        const uint64_t late_avg = w.late_sum / w.late_n;
        const uint64_t tick_ms = g_state.wire_avg != 0 ? g_state.wire_avg : 17;
        int k = static_cast<int>(std::min<uint64_t>((late_avg + tick_ms - 1) / tick_ms, 2));
        k = std::max(k, std::max(1 - w.lead_min, 1));
        target = d + std::min(k, 4);
    } else if (w.misses == 0 && w.lead_min >= 3) {
        // Leaves two ticks of the worst lead: D = 8 with lead_min = 5 aims at 5.
        target = d - w.lead_min + 2;
    }
    const int floor = g_gates.raised_delay_floor != 0 ? 6 : 3;
    return std::clamp(target, floor, kMaxDelay);
}

// A bump does not set last_change, but the freeze that caused it has set last_freeze, so it delays
// lowering as well.
bool quiet_for_lowering(uint32_t t) {
    const State& s = g_state;
    if (s.changed && t - s.last_change < kQuietBeforeLowerMs) return false;
    if (s.freeze_seen && t - s.last_freeze < kQuietBeforeLowerMs) return false;
    return true;
}

// When the session does not accept the request, no state changes: the agreement streak survives,
// and the next window with the same target can ask again.
void apply(const Window& w, int d, int target, uint32_t t, int32_t avg16) {
    State& s = g_state;
    if (tarn_session_request_delay_change(session(), target) != 1) return;
    s.changed = true;
    s.last_change = t;
    s.agree_streak = 0;
    const uint32_t rate = static_cast<uint32_t>(static_cast<uint64_t>(w.misses) * 1000 / w.ticks);
    log("rbe: auto delay %d → %d (arrival: miss=%u/%u (%u‰) late avg=%ums max=%ums n=%u lead_avg=%.2f lead_min=%d "
        "transit_est=%.2f ticks)\n",
        d, target, w.misses, w.ticks, rate, w.late_n != 0 ? static_cast<unsigned>(w.late_sum / w.late_n) : 0u,
        w.late_max, w.late_n, avg16 / 16.0, w.lead_min, s.transit16 / 16.0);
}

}  // namespace

void sample_lead(int32_t lead) {
    // Outliers are left out of the tick count too, so they can neither skew the average nor
    // stretch 1 - lead_min.
    if (lead < -31 || lead > 31) return;
    State& s = g_state;
    ++s.ad_ticks;
    s.ad_lead_sum += lead;
    s.ad_lead_min = std::min(s.ad_lead_min, lead);
}

void evaluate_auto_delay() {
    State& s = g_state;
    if (!switches().auto_delay || switches().zero_delay || session() == nullptr || !has_delay()) return;
    const uint32_t t = now();
    if (!s.eval_started) {
        s.eval_started = true;
        s.last_eval = t;
        return;
    }
    if (t - s.last_eval < kEvaluateMs) return;
    s.last_eval = t;
    const Window w = take_window();
    if (w.ticks < kMinSampledTicks) {
        s.agree_streak = 0;
        return;
    }
    const int d = delay();
    const int32_t avg16 = static_cast<int32_t>(w.lead_sum_signed * 16 / w.ticks);
    // Takes D as lead plus transit plus one tick, in sixteenths: D = 6 with an average lead of 3.5
    // gives 96 - 56 - 16 = 24, or 1.5 ticks. Later windows weigh one eighth.
    const int32_t fresh = std::clamp<int32_t>(16 * d - avg16 - 16, 0, 192);
    s.transit16 = s.transit_present ? (fresh + 7 * s.transit16) / 8 : fresh;
    s.transit_present = true;
    if (local_slot() != 0) return;

    int target = target_for(w, d);
    // Of two successive lowering targets the higher counts, which also lets them agree: at D = 8,
    // a 5 after a 6 becomes 6 and extends the streak.
    if (target < d && s.has_target && s.last_target < d) target = std::max(target, s.last_target);
    s.agree_streak = s.has_target && s.last_target == target ? s.agree_streak + 1 : 1;
    s.has_target = true;
    s.last_target = target;
    if (target == d) {
        s.agree_streak = 0;
        return;
    }
    bool go = false;
    if (target > d) go = !s.changed || s.agree_streak >= 2;
    else go = s.agree_streak >= (s.changed ? 2u : 1u) && quiet_for_lowering(t);
    if (go) apply(w, d, target, t, avg16);
}

void on_freeze_enter() {
    State& s = g_state;
    const uint32_t t = now();
    // Recorded ahead of the switch test because quiet_for_lowering needs it even when bumping is
    // off.
    s.freeze_seen = true;
    s.last_freeze = t;
    if (!switches().adapt_delay || session() == nullptr || local_slot() != 0 || !has_delay()) return;
    if (!s.bump_window || t - s.bump_window_start >= kEvaluateMs) {
        s.bump_window = true;
        s.bump_window_start = t;
        s.bump_freezes = 0;
    }
    ++s.bump_freezes;
    // Asks on the third freeze within 5 s of the window's first, and not within 10 s of the last
    // bump. If the session refuses, the window stays open and a further freeze in it tries again.
    if (s.bump_freezes < 3 || (s.bumped && t - s.last_bump < 10000)) return;
    const int d = delay();
    if (d > kMaxDelay - 1) return;
    if (tarn_session_request_delay_change(session(), d + 1) != 1) return;
    s.bumped = true;
    s.last_bump = t;
    s.bump_window = false;
    log("rbe: adaptive delay bump %d → %d (pcap freezes in window; P stays %d)\n", d, d + 1, prediction_or(0));
}

}  // namespace tarn_sched
