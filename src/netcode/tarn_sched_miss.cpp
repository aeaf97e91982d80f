// A peer's row is missing: wait or invent. The order matters: lockstep, the boot tip, the
// prediction cap and the cushion rebuild forbid inventing outright; then a miss one tick past the
// tip gets a short grace, a deeper one first waits for the tip to go stale, and the invent grace
// bounds every wait by what the measured round trip and the delay cushion make plausible.
#include "netcode/tarn_sched.h"

#include "netcode/tarn_sched_internal.h"
#include "netcode/tarn_session_control.h"

#include <algorithm>

namespace tarn_sched {
namespace {

constexpr uint32_t kRunwayCapMs = 12;
constexpr uint32_t kGraceStreakOff = 15;
constexpr uint32_t kGap1ShrinkStreak = 10;

// Both expired and bypassed let the caller invent; they are kept apart because gap1_rule counts
// real expiries toward its shrink.
enum class Grace { wait, expired, bypassed };

// One miss as seen at entry. The rules share this single reading of clock and tip, so they cannot
// disagree about time within a call.
struct Miss {
    int slot;
    uint32_t sim, wire, tip, depth;
    int32_t lead;
    uint32_t t;
};

// The smallest of three limits wins: the caller's cap, a share of the delay cushion, and one and a
// half round trips but at least the configured floor. With D = 4 and 17 ms ticks the cushion is 68
// ms and its share 34; a round trip of 20 gives 30 under a lower floor, so a cap of 12 decides.
uint32_t grace_budget(uint32_t cap) {
    const uint32_t floor = static_cast<uint32_t>(switches().grace_floor_ms);
    uint32_t share = 20;
    uint32_t rtt = std::max(measured_rtt(), 17u);
    if (has_delay() && delay() > 0) {
        const uint32_t tick = g_state.grace_tick_avg != 0 ? g_state.grace_tick_avg : 17;
        const uint64_t delay_ms = static_cast<uint64_t>(delay()) * tick;
        share = delay_ms < 40 ? 20u : delay_ms < 162 ? static_cast<uint32_t>(delay_ms / 2) : 80u;
        rtt = synthetic_rtt();
    }
    return std::min({cap, share, std::max(floor, rtt + rtt / 2)});
}

// The grace is kept per slot for one wire tick. The first miss of a tick opens the record and
// waits whatever the budget; later calls compare the elapsed time with it. Once expired, the
// record stays expired for that tick.
Grace invent_grace(const Miss& m, uint32_t cap, bool count_expiries) {
    State& s = g_state;
    if (switches().grace_floor_ms == 0 || m.slot < 0 || m.slot > 7) return Grace::bypassed;
    if (s.grace_off) {
        if (before(m.t, s.grace_off_until)) return Grace::bypassed;
        s.grace_off = false;
    }
    GraceSlot& g = s.grace[m.slot];
    if (!g.active || g.wire != m.wire) {
        // The time between the first misses of two consecutive wire ticks serves as a tick length
        // for sizing the cushion share.
        if (g.active && m.wire == g.wire + 1) {
            const uint32_t lasted = m.t - g.since;
            if (lasted >= 1 && lasted <= 250)
                s.grace_tick_avg = s.grace_tick_avg == 0 ? lasted : (lasted + 3 * s.grace_tick_avg) / 4;
        }
        // The previous tick moved on inside its budget, which breaks the run of expiries.
        if (g.active && !g.expired) s.expiry_streak = 0;
        g = GraceSlot{true, false, false, m.wire, m.t};
        return Grace::wait;
    }
    const uint32_t budget = grace_budget(cap);
    if (!g.budget_logged) {
        g.budget_logged = true;
        const uint32_t tick = s.grace_tick_avg != 0 ? s.grace_tick_avg : 17;
        log("rbe: invent grace budget=%u ms (floor=%d rtt=%u rtt_raw=%u tick_ema=%u delay_ms=%u cap=%u) slot=%d "
            "wire=%u\n",
            budget, switches().grace_floor_ms, synthetic_rtt(), measured_rtt(), s.grace_tick_avg,
            static_cast<unsigned>(std::max(delay(), 0)) * tick, cap, m.slot, m.wire);
    }
    if (g.expired) return Grace::expired;
    if (m.t - g.since < budget) return Grace::wait;
    g.expired = true;
    // The expired flag lets a wire tick of a slot count once. At the fifteenth expiry in a row
    // waiting is judged pointless, and the grace is bypassed for 5 s.
    if (count_expiries && ++s.expiry_streak >= kGraceStreakOff) {
        s.expiry_streak = 0;
        s.grace_off = true;
        s.grace_off_until = m.t + 5000;
        log("rbe: invent grace OFF 5s (remote input consistently later than %u ms)\n", budget);
    }
    return Grace::expired;
}

int invent(const Miss& m, const char* why, const char** reason) {
    State& s = g_state;
    Counters& c = s.counters;
    if (m.depth <= 1) ++c.invent_depth1;
    else if (m.depth == 2) ++c.invent_depth2;
    else ++c.invent_depth3;
    // Takes back the miss that note_arrival_miss counted for this tick, so an invented row does
    // not push the delay up. The zero test is needed because take_window may have cleared the
    // count in between.
    if (s.miss_pending) {
        s.miss_pending = false;
        if (s.ad_misses > 0) --s.ad_misses;
    }
    set_tag(nullptr);
    // Within 50 ms of the last unthrottled line, one invention in sixteen is printed.
    const bool burst = !s.invent_line.due(m.t, 50);
    if (!burst || ++s.invent_burst % 16 == 0) {
        if (!burst) s.invent_burst = 0;
        log("rbe: invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d reason=%s%s\n", m.sim, m.wire,
            m.tip, delay(), m.depth, m.lead, why, burst ? " (burst)" : "");
    }
    if (reason != nullptr) *reason = why;
    return 0;
}

// A hole: later inputs of the slot arrived, this one did not; say how it lies against the window
// the peer still retransmits.
void hole_report(const Miss& m, const char* stall) {
    State& s = g_state;
    // An unchanged hole is repeated once a second; a new wire tick or tip is reported at once and
    // restarts that timer.
    const bool same = s.hole_seen && s.hole_need == m.wire && s.hole_tip == m.tip;
    if (same && !s.hole_line.due(m.t, 1000)) return;
    if (!same) s.hole_line = Every{true, m.t};
    s.hole_seen = true;
    s.hole_need = m.wire;
    s.hole_tip = m.tip;
    int64_t first_present = -1;
    // The caller has checked that the tip lies past the wire tick, so the difference cannot wrap.
    // The search stops at 128 ticks to bound its cost.
    const uint32_t span = std::min<uint32_t>(m.tip - m.wire, 128);
    for (uint32_t i = 1; i <= span && session() != nullptr; ++i)
        if (tarn_session_peek_remote_input(session(), m.slot, m.wire + i, nullptr) == 1) {
            first_present = m.wire + i;
            break;
        }
    // With 100 needed and 103 the first present, the hole ends at 102 and spans 3. If nothing is
    // found it is taken to reach the tip.
    const uint32_t hole_end = first_present >= 0 ? static_cast<uint32_t>(first_present) - 1 : m.tip;
    // D = 4 gives a window of 5; with the tip at 110 it starts at 106, so a needed tick 105 lies
    // outside.
    const uint32_t window = static_cast<uint32_t>(std::max(delay() + 1, 3));
    const uint32_t red_lo = m.tip - window + 1;
    log("rbe: WIRE_HOLE slot=%d sim=%u need=%u tip=%u hole_end=%u hole_span=%u first_present=%d lead=%d "
        "red_win_lo≈%u need_in_red_win=%d stall=%s (tip-window retransmit may no longer cover need)\n",
        m.slot, m.sim, m.wire, m.tip, hole_end, hole_end - m.wire + 1, static_cast<int>(first_present), m.lead, red_lo,
        static_cast<int32_t>(m.wire - red_lo) >= 0 ? 1 : 0, stall);
}

// For a hole the two outputs differ: the admit tag reads wire_hole, while *reason keeps the rule
// that stalled.
int stall(const Miss& m, const char* tag, bool hole_reported, const char** reason) {
    if (hole_reported && static_cast<int32_t>(m.tip - m.wire) > 0) {
        hole_report(m, tag);
        set_tag("wire_hole");
    } else {
        set_tag(tag);
    }
    if (reason != nullptr) *reason = tag;
    return 1;
}

// True while the last advance is less than one and a half average intervals old: at 17 ms, 25 ms
// passes (50 < 51) and 26 does not.
bool tip_advancing(const Miss& m) {
    const State& s = g_state;
    if (m.lead <= 0 || !s.tip_advanced) return false;
    const uint64_t avg = s.tip_avg != 0 ? s.tip_avg : 17;
    return 2ull * (m.t - s.tip_time) < 3 * avg;
}

// Whether the tip is advancing selects the counters and the reason, not the wait. The adaptive cap
// is half the round trip plus 4 ms, at most 20: a round trip of 20 gives 14. A flat cap of 0
// invents at once.
int gap1_rule(const Miss& m, const char** reason) {
    State& s = g_state;
    const bool case_a = tip_advancing(m);
    const int flat = switches().gap1_flat_cap_ms;
    uint32_t cap = 0;
    if (flat >= 0) {
        if (flat == 0) {
            ++s.counters.invent_gap1;
            ++s.counters.invent_gap1_legacy;
            return invent(m, "GAP1_LEGACY", reason);
        }
        cap = static_cast<uint32_t>(flat);
    } else {
        ++(case_a ? s.counters.gap1_case_a : s.counters.gap1_case_b);
        cap = g_gates.rtt_ms != nullptr ? std::min(synthetic_rtt() / 2 + 4, 20u) : 4u;
    }
    if (s.shrink && !before(m.t, s.shrink_until)) s.shrink = false;
    if (s.shrink && measured_rtt() > 3) cap = std::min(cap, 6u);

    // Passes false so that these short waits do not add to the streak that turns the grace off.
    const Grace g = invent_grace(m, cap, false);
    if (g == Grace::wait) {
        ++s.counters.gap1_grace_stalls;
        return stall(m, "gap1_grace", false, reason);
    }
    if (g == Grace::expired && measured_rtt() > 3 && ++s.gap1_streak >= kGap1ShrinkStreak) {
        s.gap1_streak = 0;
        s.shrink = true;
        s.shrink_until = m.t + 1000;
        log("rbe: gap1 invent grace SHRINK %ums for %ums (stall expired into invent repeatedly; trusted RTT only)\n",
            6u, 1000u);
    }
    ++s.counters.invent_gap1;
    if (!case_a) ++s.counters.invent_gap1_legacy;
    return invent(m, case_a ? "GAP1_PHASE" : "GAP1_LEGACY", reason);
}

// Counts a wire tick once, however often the driver retries it or however many slots lack it, and
// keeps the time of the first miss.
void note_arrival_miss(uint32_t wire, uint32_t t) {
    State& s = g_state;
    if (s.miss_wire_seen && s.miss_wire == wire) return;
    s.miss_wire_seen = true;
    s.miss_wire = wire;
    ++s.ad_misses;
    ++s.counters.misses_at_need;
    s.miss_pending = true;
    s.miss_since = t;
}

// The clock starts at the first miss that gets past the outright refusals, so time spent in those
// stalls does not count as waiting.
uint32_t waited(const Miss& m) {
    State& s = g_state;
    if (!s.wait_wire_seen || s.wait_wire != m.wire) {
        s.wait_wire_seen = true;
        s.wait_wire = m.wire;
        s.wait_since = m.t;
    }
    return m.t - s.wait_since;
}

// Each stalled attempt is counted, but the delay bump hears of the freeze just once until frozen
// is cleared.
int enter_freeze(const Miss& m, int p, const char** reason) {
    State& s = g_state;
    ++s.freeze_stalls;
    if (!s.frozen) {
        s.frozen = true;
        ++s.freeze_enters;
        log("rbe: pcap FREEZE enter wire=%u remote=%u P=%d gap=%u D=%d\n", m.wire, m.tip, p, m.depth, delay());
        on_freeze_enter();
    }
    return stall(m, "pcap_freeze", false, reason);
}

}  // namespace
}  // namespace tarn_sched

using namespace tarn_sched;

extern "C" int tarn_sched_on_remote_miss(int slot, uint32_t sim, uint32_t wire, const TarnSessionStats* stats,
                                         int prediction, const char** reason) {
    if (stats == nullptr) {
        set_tag("remote_miss");
        if (reason != nullptr) *reason = "remote_miss";
        return 1;
    }
    State& s = g_state;
    const uint32_t tip = stats->highest_remote_tick;
    const Miss m{slot, sim, wire, tip, depth_of(wire, tip), lead_of(stats), now()};
    note_arrival_miss(wire, m.t);

    if (lockstep_no_invent()) {
        const char* tag = g_gates.lockstep_tag != nullptr ? g_gates.lockstep_tag(g_gates.user) : nullptr;
        return stall(m, tag != nullptr && *tag != '\0' ? tag : "lockstep_no_invent", true, reason);
    }
    // With D = 4, tips 0 to 4 wait and 5 is the first to pass; a D below 2 is treated as 2.
    if (tip <= static_cast<uint32_t>(std::max(delay(), 2))) {
        if (!s.boot_tip_logged) {
            s.boot_tip_logged = true;
            log("rbe: boot tip wait sim=%u wire=%u remote_tip=%u D=%d (no invent until peer past delay-prefix — "
                "rematch dig asymmetry)\n",
                sim, wire, tip, delay());
        }
        return stall(m, "boot_tip_wait", false, reason);
    }
    // Compared in 64 bits so that a negative prediction stays negative and freezes any miss
    // instead of turning into a huge limit.
    if (static_cast<int64_t>(m.depth) > prediction) return enter_freeze(m, prediction, reason);
    if (s.rebuild && !episode_active()) {
        // Catch-up merely lifts this refusal; the waits below still apply and replace the tag.
        if (s.catchup && before(m.t, s.catchup_until) && m.lead > absurd_bound(prediction)) {
            set_tag("absurd_catchup");
        } else {
            ++s.counters.cushion_waits;
            return stall(m, "cushion_rebuild", true, reason);
        }
    }

    const uint32_t wait_ms = waited(m);
    if (switches().gap1_invent && m.depth == 1) return gap1_rule(m, reason);
    if (!switches().gap1_invent && m.lead > 0) {
        const uint32_t rtt = std::max(measured_rtt(), rtt_floor());
        // Four round trips, held between 150 and 400 ms: 20 ms gives 150, 50 gives 200, and 100 or
        // more gives 400.
        const uint32_t threshold = std::max(150u, std::min(400u, 4 * rtt));
        if (wait_ms < threshold) return stall(m, "tip_stale_wait", true, reason);
        ++s.counters.invent_tip_stale;
        return invent(m, "TIP_STALE", reason);
    }
    if (m.depth >= 2 && wait_ms < std::max(synthetic_rtt(), 40u)) return stall(m, "depth_stale_wait", false, reason);
    // The grace record for this tick opens here, after the depth wait has run out, so the two
    // waits add up.
    if (invent_grace(m, kRunwayCapMs, true) == Grace::wait) return stall(m, "runway_grace", true, reason);
    ++s.counters.invent_runway_empty;
    return invent(m, "RUNWAY_EMPTY", reason);
}
