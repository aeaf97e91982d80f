// The admission scheduler's process-wide state, shared by its files and nothing else. Times are
// the gates' millisecond clock (32 bits, compared by wrapping difference); ticks compare the same.
#pragma once

#include "netcode/tarn_sched.h"

#include <cstdint>

namespace tarn_sched {

// Read from the environment on first use, for the life of the process.
struct Switches {
    bool zero_delay;
    bool timesync;
    bool auto_delay;
    bool adapt_delay;
    bool gap1_invent;
    int gap1_flat_cap_ms; // -1: the adaptive cap
    int grace_floor_ms;
    bool cross_os_pacing;
};
const Switches& switches();

// True at most once per period (and on the first call).
struct Every {
    bool seen;
    uint32_t at;
    bool due(uint32_t now, uint32_t period_ms) {
        if (seen && now - at < period_ms) return false;
        seen = true;
        at = now;
        return true;
    }
};

struct GraceSlot {
    bool active;
    bool expired;
    bool budget_logged;
    uint32_t wire;
    uint32_t since;
};

// Counters the diagnostic lines print, also kept as snapshots for differences.
struct Counters {
    uint32_t invent_depth1, invent_depth2, invent_depth3;
    uint32_t gap1_grace_stalls, gap1_case_a, gap1_case_b;
    uint32_t invent_runway_empty, invent_tip_stale, invent_gap1, invent_gap1_legacy;
    uint32_t cushion_waits, misses_at_need;
};

struct State {
    char tag[80];
    bool sim_seen;
    uint32_t last_sim;

    // Remote tip.
    bool tip_seen, tip_advanced;
    uint32_t tip, tip_time, tip_avg;

    // Timesync.
    bool wire_seen;
    uint32_t last_wire, last_wire_time, wire_avg;
    uint32_t debt, stall_until;
    bool pace_stall, pace_logged;
    uint32_t ahead_streak, pegged_streak;
    bool ts_off;
    uint32_t ts_off_until;
    uint32_t mispredicts, mispredict_age_max, suppressed_rb, suppressed_off;
    uint64_t mispredict_age_sum, debt_added;
    int64_t lead_sum;
    int32_t lead_min, lead_max;
    uint32_t lead_n;

    // Invent grace.
    GraceSlot grace[8];
    uint32_t grace_tick_avg, expiry_streak;
    bool grace_off;
    uint32_t grace_off_until;
    uint32_t gap1_streak;
    bool shrink;
    uint32_t shrink_until;

    // Prediction cap and its delay bump.
    bool frozen;
    uint32_t freeze_enters, freeze_stalls;
    bool freeze_seen;
    uint32_t last_freeze;
    bool bump_window, bumped;
    uint32_t bump_window_start, bump_freezes, last_bump;

    // Automatic delay.
    uint32_t ad_ticks, ad_misses;
    int64_t ad_lead_sum;
    int32_t ad_lead_min;
    bool miss_pending;
    uint32_t miss_since;
    uint32_t late_n, late_max;
    uint64_t late_sum;
    bool changed;
    uint32_t last_change;
    uint32_t agree_streak;
    bool has_target;
    int last_target;
    bool eval_started;
    uint32_t last_eval;
    bool transit_present;
    int32_t transit16;

    // The wire tick being missed: first miss (arrival accounting) and the wait after the gates.
    bool miss_wire_seen;
    uint32_t miss_wire;
    bool wait_wire_seen;
    uint32_t wait_wire, wait_since;

    // Cushion.
    bool rebuild;
    uint32_t rebuild_since;
    bool catchup;
    uint32_t catchup_until;
    Every absurd_line;
    bool boot_tip_logged, floor_logged;

    Counters counters;

    // Lines.
    Every runway_line, phase_line, stats_line, cross_line, invent_line, hole_line;
    uint32_t invent_burst;
    uint32_t hole_need, hole_tip;
    bool hole_seen;
    Counters cross_prev;
    uint64_t cross_prev_debt_added;
    Every scorecard;
    Counters score_prev;
    uint32_t score_episodes, score_start;
    uint64_t score_replayed;
    int64_t score_lead_sum;
    int32_t score_lead_min, score_lead_max;
    uint32_t score_lead_n;
    uint64_t slack_sum;
    uint32_t slack_min, slack_max, slack_n;
};

extern TarnSchedGates g_gates;
extern State g_state;

inline bool before(uint32_t now, uint32_t until) { return static_cast<int32_t>(until - now) > 0; }

uint32_t now();
TarnSession* session();
bool has_delay();
int delay(); // 0 when unbound
int prediction_or(int fallback);
int local_slot();
uint32_t measured_rtt();
uint32_t rtt_floor();      // from D: 8, 17 x D / 4 or 24; 17 without D
uint32_t synthetic_rtt();  // max(measured, floor)
bool episode_active();
bool tip_holding();
bool lockstep_no_invent();
bool timesync_running(); // the switch on and no self-imposed pause
int32_t lead_of(const TarnSessionStats* stats);
uint32_t depth_of(uint32_t wire, uint32_t tip);
int absurd_bound(int p);

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_tag(const char* text);

// Automatic delay and the prediction-cap bump.
void sample_lead(int32_t lead);
void evaluate_auto_delay();
void on_freeze_enter();

// Diagnostic lines.
void periodic_lines(uint32_t sim, uint32_t wire, const TarnSessionStats* stats);
void cross_os_line(const TarnSessionStats* stats);
void admit_stats_line();
void scorecard_tick(uint32_t wire, int32_t lead);

}  // namespace tarn_sched
