// The admission scheduler's "RBE_*" switches, read once per process: each test runs in its own
// process under one set of switches (the ctest entries rb_sched_env_*).
#include "netcode/tarn_sched.h"

#include "sched_fixture.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace netcode_test;

namespace {

// The lines the switches write when they are first read.
std::string first_use_lines() {
    // Called for its side effect: the first query reads the whole set of switches, and the lines
    // for all of them appear in this one capture.
    testing::internal::CaptureStderr();
    (void)tarn_sched_real_delay_enabled();
    return testing::internal::GetCapturedStderr();
}

bool has(const std::string& lines, const char* text) { return lines.find(text) != std::string::npos; }

}  // namespace

TEST(rb_sched_env, Defaults) {
    // Has to come before any other scheduler call in the process, or the lines would already have
    // been written outside the capture.
    const std::string lines = first_use_lines();
    EXPECT_TRUE(has(lines, "rbe: consumption REAL-DELAY (")) << lines;
    EXPECT_TRUE(has(lines, "rbe: auto delay ON (")) << lines;
    EXPECT_TRUE(has(lines, "rbe: gap1 invent ON (short grace then invent while remote_lead healthy)\n")) << lines;
    EXPECT_TRUE(has(lines, "rbe: invent grace floor=8 ms (")) << lines;
    EXPECT_TRUE(first_use_lines().empty()); // once per process
    FakeDriver d;
    d.bind();
    EXPECT_EQ(tarn_sched_real_delay_enabled(), 1);
    // With real delay the wire tick equals the sim tick, whatever D is; compare
    // ZeroDelayPlaysWireSimPlusD.
    EXPECT_EQ(tarn_sched_wire_for_sim(40), 40u);
}

struct GraceOffCase {
    const char* what;
    uint32_t wire, tip, rtt;
    // The stall reason expected while the miss is still waiting.
    const char* stall;
    int expect_ms;
    const char* reason;
};

TEST(rb_sched_env, GraceFloorZeroInventsRunwayAndGap1MissesAtOnce) {
    EXPECT_TRUE(has(first_use_lines(), "rbe: invent grace floor=0 ms ("));
    // The depth is wire - tip. A floor of 0 removes the gap-1 and runway graces but not the wait
    // for a stale tip: depth 2 takes max(0, 40) = 40 ms, or 70 ms with an rtt of 70, and then
    // invents with no runway grace added. At the default floor a further 12 ms would follow.
    const GraceOffCase cases[] = {
        {"gap-1", 100, 99, 0, "gap1_grace", 0, "GAP1_LEGACY"},
        {"runway (a hole below the tip)", 100, 110, 0, "runway_grace", 0, "RUNWAY_EMPTY"},
        {"depth 2 still waits max(rtt, 40) first", 100, 98, 0, "depth_stale_wait", 40, "RUNWAY_EMPTY"},
        {"depth 2 with rtt 70", 100, 98, 70, "depth_stale_wait", 70, "RUNWAY_EMPTY"},
    };
    for (const GraceOffCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver d;
        d.rtt = c.rtt;
        d.bind();
        std::string reason;
        EXPECT_EQ(ms_until_invent(d, c.wire, c.wire, c.tip, c.stall, 1000, &reason), c.expect_ms);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(rb_sched_env, ZeroDelayPlaysWireSimPlusD) {
    EXPECT_TRUE(has(first_use_lines(), "rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the "
                                       "same admit — no cushion, permanent pred_depth 1)\n"));
    EXPECT_EQ(tarn_sched_real_delay_enabled(), 0);
    // Must stay ahead of the loop, because the first bind in this process happens there.
    EXPECT_EQ(tarn_sched_wire_for_sim(40), 40u); // unbound: D is 0
    const struct {
        int delay;
        uint32_t sim, wire;
    } cases[] = {{3, 40, 43}, {0, 40, 40}, {-2, 40, 40}, {300, 40, 295}, {5, 0xFFFFFFFEu, 3}};
    for (const auto& c : cases) {
        FakeDriver d;
        d.delay = c.delay;
        d.bind();
        EXPECT_EQ(tarn_sched_wire_for_sim(c.sim), c.wire) << "D=" << c.delay;
    }
    // The floor raise belongs to real-delay consumption: a session delay of 2 stays 2.
    SessionPeer peer(0, 2, 2);
    FakeDriver d;
    d.delay = 2;
    d.session = peer.session;
    d.bind();
    tarn_sched_sync_delay_from_session();
    EXPECT_EQ(d.delay, 2);
}

struct TipStaleCase {
    const char* what;
    uint32_t rtt;
    int delay;
    int expect_ms;
};

TEST(rb_sched_env, Gap1InventOffWaitsForAStaleTip) {
    EXPECT_TRUE(has(first_use_lines(),
                    "rbe: gap1 invent OFF (short grace then invent while remote_lead healthy; RBE_RB_GAP1_INVENT=0)\n"));
    // The wait is four round trips, held between 150 and 400 ms. A D of 8 raises a measured 0 to
    // 24, and 4 x 24 = 96 is still below 150; an rtt of 200 would give 800 and is cut to 400.
    const TipStaleCase cases[] = {
        {"a short round trip: 150", 0, 3, 150},
        {"D 8 floors the round trip at 24: still 150", 0, 8, 150},
        {"rtt 60: 4 x 60", 60, 3, 240},
        {"rtt 200: capped at 400", 200, 3, 400},
    };
    for (const TipStaleCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver d;
        d.rtt = c.rtt;
        d.delay = c.delay;
        d.bind();
        // One tick past a tip that leads the sim by 2.
        std::string reason;
        // Sim 60, wire 63, tip 62: the miss is one past the tip, while the tip is two ahead of the
        // sim.
        EXPECT_EQ(ms_until_invent(d, 60, 63, 62, "tip_stale_wait", 1000, &reason), c.expect_ms);
        EXPECT_EQ(reason, "TIP_STALE");
    }
    // Without a lead the same miss takes the runway grace.
    FakeDriver d;
    d.bind();
    std::string reason;
    // Now sim and wire are both 63 with the tip at 62, so the tip is behind the sim and the
    // stale-tip wait does not apply.
    EXPECT_EQ(ms_until_invent(d, 63, 63, 62, "runway_grace", 1000, &reason), 12);
    EXPECT_EQ(reason, "RUNWAY_EMPTY");
}

TEST(rb_sched_env, TimesyncOffNeverPaces) {
    FakeDriver d;
    d.bind();
    // Three times the 20 rounds that are enough to cause pacing under the default switches.
    EXPECT_FALSE(runs_ahead_and_paces(d, 60));
    // Mispredicts are the second source of pacing debt, so the switch has to silence them as well
    // as running ahead.
    for (int i = 0; i < 30; ++i) tarn_sched_note_mispredict(12);
    EXPECT_FALSE(runs_ahead_and_paces(d, 20));
}
