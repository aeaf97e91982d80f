// The admission scheduler's binding, its environment switches, the delay it keeps in step with
// the session, and what the driver tells it after the fact (hits, mispredicts, episode ends).
#include "netcode/tarn_sched.h"

#include "netcode/tarn_sched_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn_sched {

// Copied whole at binding, but the pointers inside are read on each use, so the driver's changes
// to delay, session or slot are seen at once. They must stay valid while bound.
TarnSchedGates g_gates;
// Session-wide counters, pacing debt and stall tag, all replaced by reset_state; the bound gates
// are kept apart and survive a reset.
State g_state;

namespace {

// Plain decimal conversion: text that is not a number reads as 0. Null when unset or empty.
const char* env_text(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Trailing text is ignored, so "8ms" reads as 8, while a word such as "on" reads as 0 and switches
// a flag off.
int env_int(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

bool env_flag(const char* name, bool fallback) {
    const char* v = env_text(name);
    return v == nullptr ? fallback : env_int(v) != 0;
}

Switches read_switches() {
    Switches s{};
    s.zero_delay = env_flag("RBE_RB_ZERO_DELAY", false);
    s.timesync = env_flag("RBE_RB_TIMESYNC", true);
    s.auto_delay = env_flag("RBE_RB_AUTO_DELAY", true);
    s.adapt_delay = env_flag("RBE_RB_ADAPT_DELAY", true);
    s.gap1_invent = env_flag("RBE_RB_GAP1_INVENT", true);
    const char* cap = env_text("RBE_RB_GAP1_GRACE_MS");
    // -1 marks the cap as unset, which differs from an explicit 0; given values are held to 0..40.
    s.gap1_flat_cap_ms = cap == nullptr ? -1 : std::clamp(env_int(cap), 0, 40);
    const char* floor = env_text("RBE_RB_INVENT_GRACE_MS");
    s.grace_floor_ms = floor == nullptr ? 8 : std::clamp(env_int(floor), 0, 200);
    const char* pacing = env_text("RBE_CROSS_OS_PACING_DIAG");
    // Needs exactly "1"; unlike the other flags, "2" or "01" leaves it off.
    s.cross_os_pacing = pacing != nullptr && std::strcmp(pacing, "1") == 0;

    if (s.zero_delay)
        log("rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same admit — no cushion, "
            "permanent pred_depth 1)\n");
    else
        log("rbe: consumption REAL-DELAY (§44: guest tick T plays wire T; local sample stored at T+D — D is a real "
            "cushion; RBE_RB_ZERO_DELAY=1 restores legacy)\n");
    if (s.auto_delay)
        log("rbe: auto delay ON (§57: D provisioned from arrival misses/lateness, host-proposed; RBE_RB_AUTO_DELAY=0 "
            "off)\n");
    log("rbe: gap1 invent %s (short grace then invent while remote_lead healthy%s)\n", s.gap1_invent ? "ON" : "OFF",
        s.gap1_invent ? "" : "; RBE_RB_GAP1_INVENT=0");
    if (s.gap1_flat_cap_ms >= 0)
        log("rbe: gap1 invent grace cap=%d ms (RBE_RB_GAP1_GRACE_MS override; §28 adaptive split disabled)\n",
            s.gap1_flat_cap_ms);
    else
        log("rbe: gap1 invent grace: adaptive §28 split (healthy/advancing tip waits a few ms; stale tip invents now; "
            "RBE_RB_GAP1_GRACE_MS forces a flat cap)\n");
    log("rbe: invent grace floor=%d ms (minimum stall before hold-last invent; RBE_RB_INVENT_GRACE_MS — actual "
        "per-stall budget scales up from measured/synth RTT, see 'rb invent grace budget' lines; gap=1 uses a short "
        "cap, see §23)\n",
        s.grace_floor_ms);
    return s;
}

void reset_state() {
    g_state = State{};
    // Minimums start at the largest value and maximums at the smallest, so the first sample always
    // replaces them.
    g_state.lead_min = INT32_MAX;
    g_state.lead_max = INT32_MIN;
    g_state.ad_lead_min = INT32_MAX;
    g_state.score_lead_min = INT32_MAX;
    g_state.score_lead_max = INT32_MIN;
    g_state.slack_min = UINT32_MAX;
}

}  // namespace

const Switches& switches() {
    // The environment is read once per process, on first use, so later changes have no effect.
    // read_switches must not call switches() itself, since re-entering a static's initialisation
    // is undefined.
    static const Switches s = read_switches();
    return s;
}

void log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

void set_tag(const char* text) {
    if (text == nullptr) {
        g_state.tag[0] = '\0';
        return;
    }
    // Text too long for the tag is cut to fit and stays terminated. Passing it through "%s" keeps
    // percent signs in it from being read as formats.
    std::snprintf(g_state.tag, sizeof g_state.tag, "%s", text);
}

uint32_t now() { return g_gates.now_ms != nullptr ? g_gates.now_ms(g_gates.user) : 0; }

TarnSession* session() { return g_gates.session != nullptr ? *g_gates.session : nullptr; }

bool has_delay() { return g_gates.input_delay != nullptr; }

// Returns 0 both when no delay is bound and when it is zero; has_delay tells the two apart.
int delay() { return g_gates.input_delay != nullptr ? *g_gates.input_delay : 0; }

int prediction_or(int fallback) { return g_gates.prediction != nullptr ? *g_gates.prediction : fallback; }

int local_slot() { return g_gates.local_slot != nullptr ? *g_gates.local_slot : -1; }

uint32_t measured_rtt() { return g_gates.rtt_ms != nullptr ? g_gates.rtt_ms(g_gates.user) : 0; }

// A round-trip floor derived from the delay: 17 without a usable delay, 8 at delay 1, a quarter of
// 17 times the delay up to 5, then 24. Delay 3 gives 51 / 4 = 12 and delay 5 gives 21.
uint32_t rtt_floor() {
    if (!has_delay() || delay() < 1) return 17;
    const int d = delay();
    if (d == 1) return 8;
    if (17 * d > 99) return 24;
    return static_cast<uint32_t>(17 * d / 4);
}

// Taking the larger value means a missing or zero measurement still yields the floor.
uint32_t synthetic_rtt() { return std::max(measured_rtt(), rtt_floor()); }

bool episode_active() { return g_gates.episode_active != nullptr && g_gates.episode_active(g_gates.user); }

bool tip_holding() { return g_gates.tip_holding != nullptr && g_gates.tip_holding(g_gates.user); }

bool lockstep_no_invent() {
    return g_gates.lockstep_no_invent != nullptr && g_gates.lockstep_no_invent(g_gates.user);
}

bool timesync_running() {
    if (!switches().timesync) return false;
    // A pause ends lazily: the first call made once the deadline is reached clears the flag, so
    // this query can change state.
    if (g_state.ts_off && !before(now(), g_state.ts_off_until)) g_state.ts_off = false;
    return !g_state.ts_off;
}

int32_t lead_of(const TarnSessionStats* stats) { return static_cast<int32_t>(stats->remote_lead); }

// The signed difference keeps the result right across tick wraparound: wire 2 against tip
// 0xFFFFFFFE gives 4. A wire tick at or behind the tip gives 0.
uint32_t depth_of(uint32_t wire, uint32_t tip) {
    const int32_t d = static_cast<int32_t>(wire - tip);
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// The delay plus a reach taken from the prediction setting: 2 or more counts as itself, 1 as 2,
// anything else as 4. With delay 3, settings 0, 1 and 5 give 7, 5 and 8.
int absurd_bound(int p) {
    const int d = delay();
    const int reach = p >= 2 ? p : p == 1 ? 2 : 4;
    return d + std::max(reach, 2);
}

}  // namespace tarn_sched

using namespace tarn_sched;

extern "C" {

void tarn_sched_bind(const TarnSchedGates* gates) {
    g_gates = gates != nullptr ? *gates : TarnSchedGates{};
    (void)switches();
    // Binding also starts a fresh session, so no debt, streak or tag carries over from the
    // previous driver.
    tarn_sched_reset_session();
}

void tarn_sched_reset_session(void) { reset_state(); }

int tarn_sched_real_delay_enabled(void) { return switches().zero_delay ? 0 : 1; }

// With real delay the wire tick equals the simulation tick. In zero-delay mode the delay is added,
// held to 0..255, so simulation tick 100 at delay 3 maps to wire tick 103.
uint32_t tarn_sched_wire_for_sim(uint32_t sim) {
    if (!switches().zero_delay) return sim;
    return sim + static_cast<uint32_t>(std::clamp(delay(), 0, 255));
}

void tarn_sched_sync_delay_from_session(void) {
    TarnSession* s = session();
    if (s == nullptr || g_gates.input_delay == nullptr) return;
    int d = tarn_session_committed_delay(s);
    // A committed delay below 2 is ignored and the driver's value stays as it was.
    if (d < 2) return;
    const bool raise = g_gates.delay_floor_raise != nullptr && *g_gates.delay_floor_raise != 0;
    // The raise from 2 to 3 applies only in real-delay mode and when the driver asks for it. It is
    // repeated on each sync, or the committed 2 would be written back; only its log line is
    // limited to once per session.
    if (d == 2 && raise && !switches().zero_delay) {
        d = 3;
        if (!g_state.floor_logged) {
            g_state.floor_logged = true;
            log("rbe: delay floor %u → %u (rollback min D; lobby seed was undersized)\n", 2u, 3u);
        }
    }
    if (d != *g_gates.input_delay) {
        log("rbe: delay committed %d → %u (session)\n", *g_gates.input_delay, static_cast<unsigned>(d));
        *g_gates.input_delay = d;
    }
}

// Runs after an admit: the stall tag no longer applies and a freeze in progress is over, so both
// are cleared before the diagnostics are written.
void tarn_sched_post_admit(int any_invented) {
    set_tag(nullptr);
    if (g_state.frozen) {
        g_state.frozen = false;
        log("rbe: pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u\n", delay(), g_state.freeze_enters);
    }
    if (any_invented) admit_stats_line();
    if (switches().cross_os_pacing && session() != nullptr) {
        TarnSessionStats stats{};
        tarn_session_get_stats(session(), &stats);
        cross_os_line(&stats);
    }
}

void tarn_sched_note_remote_hit(void) {
    g_state.gap1_streak = 0;
    if (!g_state.miss_pending) return;
    g_state.miss_pending = false;
    // Unsigned subtraction gives the right lateness even if the millisecond clock wrapped. A miss
    // at 1000 filled at 1035 counts as 35; waits of 2000 or more are left out so that long stalls
    // do not swamp the average.
    const uint32_t late = now() - g_state.miss_since;
    if (late >= 2000) return;
    ++g_state.late_n;
    g_state.late_sum += late;
    g_state.late_max = std::max(g_state.late_max, late);
}

void tarn_sched_note_mispredict(uint32_t age) {
    ++g_state.mispredicts;
    g_state.mispredict_age_sum += age;
    g_state.mispredict_age_max = std::max(g_state.mispredict_age_max, age);
    if (!switches().timesync) return;
    // The mispredict totals above still count, but no pacing debt is added during an episode or
    // tip hold, nor while timesync is paused; each case has its own counter.
    if (episode_active() || tip_holding()) {
        ++g_state.suppressed_rb;
        return;
    }
    if (!timesync_running()) {
        ++g_state.suppressed_off;
        return;
    }
    const uint64_t a = g_state.wire_avg;
    // Debt grows by 5/4 of the wire average, or 20 without one, and by a further quarter for each
    // tick of age beyond the delay (at least 2). With average 16, delay 2 and age 4, that is 20 +
    // 20 * 2 / 4 = 30, under a cap of 48.
    uint64_t f = a != 0 ? 5 * a / 4 : 20;
    const uint32_t g = static_cast<uint32_t>(std::max(delay(), 2));
    if (age > g) f += f * (age - g) / 4;
    const uint32_t cap = a != 0 ? static_cast<uint32_t>(3 * a) : 50u;
    // The streak tests the debt before this addition, so the mispredict that first fills it to the
    // cap does not count. One that arrives below the cap resets the streak.
    g_state.pegged_streak = g_state.debt >= cap ? g_state.pegged_streak + 1 : 0;
    const uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(g_state.debt + f, cap));
    // Counts only what was really added: debt 40 plus 30 under a cap of 48 adds 8. The inner min
    // gives 0 instead of wrapping when a smaller average has pulled the cap below the current
    // debt.
    g_state.debt_added += next - std::min(next, g_state.debt);
    g_state.debt = next;
    // Eighteen mispredicts in a row at the cap show that pacing is not helping, so it stops for
    // ten seconds and starts again with no debt or streak.
    if (g_state.pegged_streak >= 18) {
        g_state.ts_off = true;
        g_state.ts_off_until = now() + 10000;
        g_state.debt = 0;
        g_state.pegged_streak = 0;
        g_state.pace_stall = false;
        log("rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit latency, not phase skew)\n");
    }
}

void tarn_sched_note_episode_boundary(void) {
    // Further boundaries during a rebuild keep its first start time, so a run of episodes does not
    // restart the clock.
    if (!g_state.rebuild) {
        g_state.rebuild = true;
        g_state.rebuild_since = now();
    }
    g_state.pegged_streak = 0;
}

void tarn_sched_timesync_on_episode_boundary(void) { tarn_sched_note_episode_boundary(); }

void tarn_sched_arm_absurd_invent_catchup(void) {
    g_state.catchup = true;
    // Arming again while active moves the deadline to 2500 ms from the latest call.
    g_state.catchup_until = now() + 2500;
    log("rbe: absurd invent catchup armed %u ms (baseline-abort realign — invent allowed despite absurd lead)\n",
        2500u);
}

void tarn_sched_set_admit_stall(const char* text) { set_tag(text); }

void tarn_sched_clear_admit_stall(void) { set_tag(nullptr); }

// Points into the shared state, so the text changes with the next set, clear or reset; copy it to
// keep it.
const char* tarn_sched_admit_stall_tag(void) { return g_state.tag; }

}  // extern "C"
