// The scheduler's rate-limited diagnostic lines: the runway and phase lines once a second, the
// admission statistics at most every 5 s, the 30-second scorecard and the optional pacing line.
#include "netcode/tarn_sched_internal.h"

#include "netcode/tarn_session_control.h"

#include <algorithm>

namespace tarn_sched {
namespace {

// An empty window averages to 0, and the signed division drops the fraction toward zero, so -5
// over 2 ticks prints as -2.
int32_t lead_avg(int64_t sum, uint32_t n) { return n != 0 ? static_cast<int32_t>(sum / n) : 0; }
// The two extremes are the seeds of a window without samples; they print as 0 instead of as huge
// leads.
int32_t or_zero(int32_t v) { return v == INT32_MAX || v == INT32_MIN ? 0 : v; }

// The seeds sit at the opposite ends so that the first lead noted becomes both minimum and
// maximum.
void restart_lead_stats() {
    g_state.lead_sum = 0;
    g_state.lead_n = 0;
    g_state.lead_min = INT32_MAX;
    g_state.lead_max = INT32_MIN;
}

}  // namespace

// Needs non-null statistics, which tarn_sched_pre_admit ensures by returning early. It is reached
// after the hold gate and the pacing have let the tick through, so the lines pause while either
// one stalls, and a period can run longer than a second.
void periodic_lines(uint32_t sim, uint32_t wire, const TarnSessionStats* stats) {
    State& s = g_state;
    const uint32_t t = now();
    const uint32_t tip = stats->highest_remote_tick;
    const int32_t lead = lead_of(stats);
    const int p = prediction_or(0);
    // The runway is the wrapped difference read as signed, so a tip of 103 against wire tick 105
    // prints -2 and not a number near 2^32.
    if (s.runway_line.due(t, 1000))
        log("rbe: runway sim=%u wire=%u remote_tip=%u D=%d P=%d pred_depth=%u remote_lead=%d runway_rem=%d cushion=%d "
            "rtt=%u rtt_raw=%u\n",
            sim, wire, tip, delay(), p, depth_of(wire, tip), lead, static_cast<int32_t>(tip - wire), s.rebuild ? 1 : 0,
            synthetic_rtt(), measured_rtt());
    if (s.phase_line.due(t, 1000)) {
        const uint32_t n = s.mispredicts;
        log("rbe: phase ctrl slot=%d sim=%u lead=%d lead_avg=%d lead_min=%d lead_max=%d debt_ms=%u debt_added=%u "
            "mispredict=%u mispredict_age_avg=%u mispredict_age_max=%u note_late=%u suppressed_rb=%u "
            "suppressed_off=%u D=%d\n",
            local_slot(), sim, lead, lead_avg(s.lead_sum, s.lead_n), or_zero(s.lead_min), or_zero(s.lead_max), s.debt,
            static_cast<unsigned>(s.debt_added), n, n != 0 ? static_cast<unsigned>(s.mispredict_age_sum / n) : 0u,
            s.mispredict_age_max, s.late_n, s.suppressed_rb, s.suppressed_off, delay());
        // The lead figures restart with this line and so cover the ticks since the one before; the
        // mispredict and debt figures next to them are not reset here.
        restart_lead_stats();
    }
    if (switches().cross_os_pacing) cross_os_line(stats);
}

// Prints what the counters gained since its previous line. Unsigned subtraction keeps these
// differences right when a counter wraps. The stall tag can be one left by an earlier attempt,
// because tarn_sched_pre_admit clears it after the periodic lines.
void cross_os_line(const TarnSessionStats* stats) {
    State& s = g_state;
    const uint32_t t = now();
    if (!s.cross_line.due(t, 1000)) return;
    const Counters& c = s.counters;
    const Counters& o = s.cross_prev;
    log("rbe: cross_os_pacing platform=%s slot=%d sim=%u hr=%u remote_lead=%d D=%d P=%d tip_ema=%u tip_age=%u "
        "debt_ms=%u d_debt_added=%u d_invent_gap1=%u gap2=%u gap3+=%u grace=%u tip_stale=%u runway=%u "
        "cushion_wait=%u stall=%s freeze=%d cushion=%d\n",
        "linux", local_slot(), stats->sim_tick, stats->highest_remote_tick, lead_of(stats), delay(), prediction_or(0),
        s.tip_avg, s.tip_advanced ? t - s.tip_time : 0u, s.debt,
        static_cast<unsigned>(s.debt_added - s.cross_prev_debt_added), c.invent_depth1 - o.invent_depth1,
        c.invent_depth2 - o.invent_depth2, c.invent_depth3 - o.invent_depth3, c.gap1_grace_stalls - o.gap1_grace_stalls,
        c.invent_tip_stale - o.invent_tip_stale, c.invent_runway_empty - o.invent_runway_empty,
        c.cushion_waits - o.cushion_waits, s.tag[0] != '\0' ? s.tag : "-", s.frozen ? 1 : 0, s.rebuild ? 1 : 0);
    // The snapshots move only when a line is printed; moving them on the early return would lose
    // the counts gained between lines.
    s.cross_prev = c;
    s.cross_prev_debt_added = s.debt_added;
}

// Prints the counters as they stand, not as differences, so two lines have to be subtracted to get
// a rate. The exception is note_late, which take_window clears at a delay evaluation and which
// therefore covers the open window alone.
void admit_stats_line() {
    State& s = g_state;
    if (!s.stats_line.due(now(), 5000)) return;
    const Counters& c = s.counters;
    log("rbe: admit stats invent_gap1=%u gap2=%u gap3+=%u gap1_grace=%u gap1_case_a=%u gap1_case_b=%u tip_ema=%u "
        "invent_runway_empty=%u invent_tip_stale=%u invent_gap1_legacy=%u cushion_wait=%u pcap_stalls=%u "
        "pcap_enters=%u freeze=%d D=%d P=%d cushion=%d mispredict=%u note_late=%u suppressed_rb=%u "
        "suppressed_off=%u debt_ms=%u debt_added=%u\n",
        c.invent_depth1, c.invent_depth2, c.invent_depth3, c.gap1_grace_stalls, c.gap1_case_a, c.gap1_case_b,
        s.tip_avg, c.invent_runway_empty, c.invent_tip_stale, c.invent_gap1_legacy, c.cushion_waits, s.freeze_stalls,
        s.freeze_enters, s.frozen ? 1 : 0, delay(), prediction_or(0), s.rebuild ? 1 : 0, s.mispredicts, s.late_n,
        s.suppressed_rb, s.suppressed_off, s.debt, static_cast<unsigned>(s.debt_added));
}

// Called at each new sim tick: the window's lead and arrival slack, then the line every 30 s.
void scorecard_tick(uint32_t wire, int32_t lead) {
    State& s = g_state;
    const uint32_t t = now();
    s.score_lead_sum += lead;
    s.score_lead_min = std::min(s.score_lead_min, lead);
    s.score_lead_max = std::max(s.score_lead_max, lead);
    ++s.score_lead_n;
    // Adds one slack sample per remote slot that reports an age of zero or more for this wire
    // tick, so n counts slot samples, not ticks: three such peers add 3 to it. Negative ages would
    // drag the average down and are skipped.
    if (TarnSession* session = tarn_sched::session(); session != nullptr) {
        for (int slot = 0; slot < 8; ++slot) {
            if (slot == local_slot()) continue;
            const int64_t age = tarn_session_remote_arrival_age_ms(session, slot, wire);
            if (age < 0) continue;
            const uint32_t a = static_cast<uint32_t>(std::min<int64_t>(age, UINT32_MAX));
            s.slack_sum += a;
            s.slack_min = std::min(s.slack_min, a);
            s.slack_max = std::max(s.slack_max, a);
            ++s.slack_n;
        }
    }
    // Has to be read before due(), which sets seen. The first call prints nothing and just lays
    // down the baselines below.
    const bool first = !s.scorecard.seen;
    if (!s.scorecard.due(t, 30000)) return;
    const uint32_t episodes = g_gates.episode_count != nullptr ? g_gates.episode_count(g_gates.user) : 0;
    const uint64_t replayed = g_gates.replay_ticks != nullptr ? g_gates.replay_ticks(g_gates.user) : 0;
    if (!first) {
        const uint32_t ep = episodes - s.score_episodes;
        // The average depth is replayed ticks per episode: 10 ticks over 4 episodes print as 2.5,
        // and a window without episodes prints 0.0.
        const uint64_t rp = replayed - s.score_replayed;
        const Counters& c = s.counters;
        const Counters& o = s.score_prev;
        log("rbe: scorecard dt=%.1fs ep=+%u depth_avg=%.1f gap1=+%u tip_stale=+%u miss_need=%u lead avg=%.2f min=%d "
            "max=%d slack avg=%.0fms min=%u max=%u n=%u transit_est=%.2f D=%d cushion=%d\n",
            (t - s.score_start) / 1000.0, ep, ep != 0 ? static_cast<double>(rp) / ep : 0.0,
            c.invent_gap1 - o.invent_gap1, c.invent_tip_stale - o.invent_tip_stale,
            c.misses_at_need - o.misses_at_need,
            s.score_lead_n != 0 ? static_cast<double>(s.score_lead_sum) / s.score_lead_n : 0.0,
            or_zero(s.score_lead_min), or_zero(s.score_lead_max),
            s.slack_n != 0 ? static_cast<double>(s.slack_sum) / s.slack_n : 0.0, s.slack_n != 0 ? s.slack_min : 0u,
            s.slack_max, s.slack_n, s.transit16 / 16.0, delay(), s.rebuild ? 1 : 0);
    }
    // From here on the next window is opened, on the first call as well. Baselines and sums must
    // move together, or the differences and the averages of one line would cover different spans.
    s.score_start = t;
    s.score_episodes = episodes;
    s.score_replayed = replayed;
    s.score_prev = s.counters;
    s.score_lead_sum = 0;
    s.score_lead_n = 0;
    s.score_lead_min = INT32_MAX;
    s.score_lead_max = INT32_MIN;
    s.slack_sum = 0;
    // Seeded high so that the first sample replaces it; the line prints 0 while slack_n is 0.
    s.slack_min = UINT32_MAX;
    s.slack_max = 0;
    s.slack_n = 0;
}

}  // namespace tarn_sched
