// The pre-admit check: the driver's hold gate, then phase pacing ("timesync"), which pays a debt
// of a few ms per wire tick while this side runs ahead of the inputs it holds from its peer, then
// the bookkeeping that feeds the automatic delay and the cushion rebuild after an episode.
#include "netcode/tarn_sched.h"

#include "netcode/tarn_sched_internal.h"

#include <algorithm>

namespace tarn_sched {
namespace {

// The first sighting of a tip just starts the clock, and the first advance is not averaged,
// because the arrival time of the tip before it is unknown. From the second advance on, a gap of 1
// to 250 ms enters the average at a quarter weight: 16 with a gap of 20 becomes (20 + 48) / 4 =
// 17. Other gaps are dropped but still restart tip_time.
void track_tip(uint32_t tip, uint32_t t) {
    State& s = g_state;
    if (s.tip_seen && tip == s.tip) return;
    if (s.tip_advanced) {
        const uint32_t interval = t - s.tip_time;
        if (interval >= 1 && interval <= 250) s.tip_avg = s.tip_avg == 0 ? interval : (interval + 3 * s.tip_avg) / 4;
    }
    if (s.tip_seen) s.tip_advanced = true;
    s.tip_seen = true;
    s.tip = tip;
    s.tip_time = t;
}

// Pays the pacing debt at most 6 ms per wire tick; true while admission has to wait for it.
bool pace(uint32_t wire, uint32_t t) {
    State& s = g_state;
    // Entered once per wire tick, so retries of a stalled tick pay nothing more and merely test
    // the deadline below. A debt of 14 ms is paid as 6, 6 and 2 over three ticks.
    if (!s.wire_seen || wire != s.last_wire) {
        if (s.wire_seen && wire == s.last_wire + 1) {
            const uint32_t interval = t - s.last_wire_time;
            if (interval >= 1 && interval <= 250)
                s.wire_avg = s.wire_avg == 0 ? interval : (interval + 7 * s.wire_avg) / 8;
        }
        s.wire_seen = true;
        s.last_wire = wire;
        s.last_wire_time = t;
        if (s.debt > 0) {
            const uint32_t shave = std::min(s.debt, 6u);
            s.debt -= shave;
            s.stall_until = t + shave;
            s.pace_stall = true;
            if (s.debt == 0 || !s.pace_logged)
                log("rbe: timesync pacing (debt=%u ms tick=%u ms — shaving <=6 ms/tick)\n", s.debt, s.wire_avg);
            s.pace_logged = true;
        }
    }
    if (s.pace_stall && before(t, s.stall_until)) return true;
    s.pace_stall = false;
    return false;
}

// A negative lead: this side admits ticks the peer's inputs have not reached; slow down a little.
void count_ahead(int32_t lead) {
    State& s = g_state;
    if (episode_active() || tip_holding() || lockstep_no_invent() || lead >= 0) {
        s.ahead_streak = 0;
        return;
    }
    ++s.ahead_streak;
    // Debt grows at streaks 8, 12, 16 and so on, so a brief negative lead costs nothing. With a 17
    // ms wire tick the step is max(4, 17 / 2) = 8 ms and the cap 51 ms.
    if (s.ahead_streak < 8 || (s.ahead_streak - 8) % 4 != 0) return;
    const uint32_t a = s.wire_avg;
    const uint32_t add = a != 0 ? std::max(4u, a > 25 ? 12u : a / 2) : 8u;
    const uint32_t cap = a != 0 ? 3 * a : 50u;
    const uint32_t next = std::min(s.debt + add, cap);
    // Debt already above a cap that has shrunk is kept, and debt_added takes the real growth
    // alone: 48 + 8 under a cap of 51 adds 3.
    s.debt_added += next - std::min(next, s.debt);
    s.debt = std::max(s.debt, next);
}

void note_lead(int32_t lead) {
    State& s = g_state;
    s.lead_sum += lead;
    s.lead_min = std::min(s.lead_min, lead);
    s.lead_max = std::max(s.lead_max, lead);
    ++s.lead_n;
}

// Rounds the transit estimate, held in sixteenths of a tick, and takes it and one more tick off D:
// D = 6 with transit16 = 20 gives 6 - 1 - 1 = 4. Without an estimate, or with a transit of D or
// more, the answer is D - 1.
int achievable_lead() {
    const int d = delay();
    if (!g_state.transit_present) return d - 1;
    const int transit = (g_state.transit16 + 8) / 16;
    if (transit >= d) return d - 1;
    return std::max(1, d - transit - 1);
}

void check_cushion(int32_t lead, uint32_t t) {
    State& s = g_state;
    if (!s.rebuild || episode_active()) return;
    const int d = delay();
    const int h = absurd_bound(prediction_or(0));
    const int ach = achievable_lead();
    if (lead >= d && lead <= h) {
        s.rebuild = false;
        s.catchup = false;
        log("rbe: cushion rebuilt FULL remote_lead=%d D=%d\n", lead, d);
    } else if (lead >= ach && lead < d && t - s.rebuild_since > 399) {
        s.rebuild = false;
        s.catchup = false;
        log("rbe: cushion rebuilt ACH remote_lead=%d achievable=%d D=%d transit_est=%.2f held=%ums\n", lead, ach, d,
            s.transit16 / 16.0, t - s.rebuild_since);
    } else if (lead > h) {
        if (s.catchup && before(t, s.catchup_until)) {
            if (s.absurd_line.due(t, 1000))
                log("rbe: cushion CATCHUP (absurd lead=%d > %d — invent allowed until catchup expires)\n", lead, h);
        } else {
            s.catchup = false;
            if (s.absurd_line.due(t, 1000))
                log("rbe: cushion KEEP (absurd lead=%d > %d — not a rebuilt cushion; refuse invent)\n", lead, h);
        }
    }
}

int stall(const char* tag) {
    set_tag(tag);
    return 1;
}

}  // namespace
}  // namespace tarn_sched

using namespace tarn_sched;

// The tip is timed before either stall can return, so arrivals during a hold are still measured.
// Sampling and the cushion check come after both, so a held attempt leaves them untouched.
extern "C" int tarn_sched_pre_admit(uint32_t sim, uint32_t wire, const TarnSessionStats* stats) {
    if (stats == nullptr) {
        set_tag(nullptr);
        return 0;
    }
    State& s = g_state;
    const uint32_t t = now();
    track_tip(stats->highest_remote_tick, t);

    if (g_gates.pre_admit_hold != nullptr) {
        const char* tag = nullptr;
        if (g_gates.pre_admit_hold(g_gates.user, sim, wire, &tag))
            return stall(tag != nullptr && *tag != '\0' ? tag : "pre_admit_hold");
    }
    if (!episode_active() && timesync_running() && pace(wire, t)) return stall("timesync_pace");

    // A retried sim tick must not be sampled twice, or the lead averages and the ahead streak
    // would count attempts instead of ticks.
    const bool new_sim = !s.sim_seen || sim != s.last_sim;
    s.sim_seen = true;
    s.last_sim = sim;
    const int32_t lead = lead_of(stats);
    if (new_sim) {
        note_lead(lead);
        if (timesync_running()) count_ahead(lead);
        if (!episode_active() && !tip_holding()) sample_lead(lead);
        scorecard_tick(wire, lead);
    }
    periodic_lines(sim, wire, stats);
    // Goes before the cushion check, which reads the transit estimate refreshed here.
    evaluate_auto_delay();
    check_cushion(lead, t);
    set_tag(nullptr);
    return 0;
}
