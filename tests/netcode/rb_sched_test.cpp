// The admission scheduler with its switches at their defaults: the order of the miss rules, the
// boot tip, the prediction cap and its delay bump, the gap-1 and runway graces, the cushion
// rebuild, the delay kept in step with the session and the automatic delay, over a stand-in
// driver with a hand-moved clock; the delay changes go to two sessions linked on loopback.
#include "netcode/tarn_sched.h"

#include "sched_fixture.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace netcode_test;

namespace {

// Two running sessions and the scheduler bound to one of them (slot 0 hosts).
struct LinkedPair {
    // Both sessions are declared before the driver, which holds one of their pointers, so the
    // driver is destroyed first.
    SessionPeer host;
    SessionPeer joiner;
    FakeDriver driver;

    LinkedPair(int delay, int bound_slot, int raised_floor = 0) : host(0, 2, delay), joiner(1, 2, delay) {
        // The checks here are EXPECT because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor. A failed start is reported and the test goes on.
        EXPECT_TRUE(start_pair(host, joiner));
        // Waits for delivered ticks on both sides, so that a delay proposed later goes to sessions
        // that are really running.
        EXPECT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 10 && joiner.delivered >= 10; }, 10));
        // Set by hand to the sessions' own delay, so any later difference comes from a change the
        // sessions committed.
        driver.delay = delay;
        driver.slot = bound_slot;
        driver.session = bound_slot == 0 ? host.session : joiner.session;
        driver.bind(raised_floor);
    }
    // Runs both sessions far enough for any change asked for so far to commit, then syncs.
    int committed_after_running() {
        // 56 ticks past the host's present tick. The target is fixed once, before the run, so it
        // does not move as the host advances.
        const uint32_t until = tarn_session_sim_tick(host.session) + 2 * 20 + 16;
        EXPECT_TRUE(run_until({&host, &joiner},
                              [&] {
                                  // Both sides must get there: the comparison below would be
                                  // meaningless with one session still short of the tick where the
                                  // change commits.
                                  return tarn_session_sim_tick(host.session) >= until &&
                                         tarn_session_sim_tick(joiner.session) >= until;
                              },
                              until));
        EXPECT_EQ(tarn_session_committed_delay(host.session), tarn_session_committed_delay(joiner.session));
        // The committed value lives in the session until this call copies it into the driver, so
        // without it driver.delay would still be the old one.
        tarn_sched_sync_delay_from_session();
        return driver.delay;
    }
};

// One prediction-cap freeze (P = 4, the tip five behind) and the admitted tick that ends it.
void freeze_once(uint32_t wire) {
    // Wire 200 gives tip 195, a depth of 5 against a P of 4. The depth is one over the cap, so
    // time alone cannot release it.
    EXPECT_EQ(miss(1, wire, wire, wire - 5, 4).reason, "pcap_freeze");
    tarn_sched_post_admit(0);
}

}  // namespace

struct MissOrderCase {
    const char* what;
    bool lockstep;
    const char* lockstep_text;
    bool rebuilding;
    uint32_t wire, tip;
    // The reason handed back to the caller. It can differ from admit_tag, the published stall
    // text, when the miss is a hole below the tip.
    const char* reason;
    const char* admit_tag;
};

TEST(rb_sched, MissRulesApplyInOrder) {
    // Most rows satisfy several rules at once, and the earliest must win. Wire 20 with tip 3 is 17
    // deep, far over the cap, yet the boot tip answers; 15 with tip 10 is over the cap while the
    // cushion is also rebuilding. Depth is an unsigned difference: 1 - 0xFFFFFFFC is 5 and
    // freezes, 1 - 0xFFFFFFFF is 2 and only waits.
    const MissOrderCase cases[] = {
        {"lockstep comes before the boot tip", true, "session_hold", false, 2, 1, "session_hold", "session_hold"},
        {"lockstep without a tag", true, "", false, 40, 39, "lockstep_no_invent", "lockstep_no_invent"},
        {"boot tip comes before the prediction cap", false, "", false, 20, 3, "boot_tip_wait", "boot_tip_wait"},
        {"prediction cap comes before the cushion", false, "", true, 15, 10, "pcap_freeze", "pcap_freeze"},
        {"cushion comes before gap-1", false, "", true, 11, 10, "cushion_rebuild", "cushion_rebuild"},
        {"gap-1 starts with a short grace", false, "", false, 11, 10, "gap1_grace", "gap1_grace"},
        {"depth 2 waits for the tip to go stale", false, "", false, 12, 10, "depth_stale_wait", "depth_stale_wait"},
        {"depth P is still predicted", false, "", false, 14, 10, "depth_stale_wait", "depth_stale_wait"},
        {"a hole below the tip is reported", false, "", false, 11, 20, "runway_grace", "wire_hole"},
        {"a hole during lockstep is reported", true, "lockstep_pinned", false, 11, 20, "lockstep_pinned", "wire_hole"},
        {"depth 5 across 2^32 freezes", false, "", false, 1, 0xFFFFFFFCu, "pcap_freeze", "pcap_freeze"},
        {"depth 2 across 2^32", false, "", false, 1, 0xFFFFFFFFu, "depth_stale_wait", "depth_stale_wait"},
    };
    for (const MissOrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver d;
        d.lockstep = c.lockstep;
        d.lockstep_text = c.lockstep_text;
        d.bind();
        // An episode boundary is what starts the cushion rebuild, so this puts the scheduler in
        // that state before the miss.
        if (c.rebuilding) tarn_sched_note_episode_boundary();
        const MissAnswer a = miss(1, c.wire, c.wire, c.tip, 4);
        EXPECT_EQ(a.stall, 1);
        EXPECT_EQ(a.reason, c.reason);
        EXPECT_STREQ(tarn_sched_admit_stall_tag(), c.admit_tag);
    }
}

TEST(rb_sched, BootTipNeverInvents) {
    for (int delay : {1, 2, 3, 6}) {
        // The boot range ends at max(D, 2): tips 0 to 2 for a D of 1 or 2, and 0 to 6 for a D of
        // 6.
        const uint32_t last = static_cast<uint32_t>(std::max(delay, 2));
        for (uint32_t tip = 0; tip <= last; ++tip) {
            SCOPED_TRACE(testing::Message() << "D=" << delay << " tip=" << tip);
            FakeDriver d;
            d.delay = delay;
            // The largest cap used here, so that a depth of 3 cannot be answered by the prediction
            // cap instead.
            d.prediction = 16;
            d.bind();
            for (uint32_t later : {0u, 30u, 1000u, 60000u}) {
                // The steps add up to 61030 ms, so the rule is shown to have no timeout within a
                // minute.
                d.clock += later;
                EXPECT_EQ(miss(1, tip + 1, tip + 1, tip, 16).reason, "boot_tip_wait");
                EXPECT_EQ(miss(1, tip + 3, tip + 3, tip, 16).reason, "boot_tip_wait");
            }
        }
        FakeDriver d;
        d.delay = delay;
        d.bind();
        // The first tip outside the range: for a D of 3 that is tip 4 with wire 5. Which rule
        // takes over does not matter here, only that the boot rule has let go.
        EXPECT_NE(miss(1, last + 2, last + 2, last + 1, 16).reason, "boot_tip_wait") << "D=" << delay;
    }
}

TEST(rb_sched, PredictionCapFreezesHoweverLongItWaits) {
    FakeDriver d;
    d.bind();
    for (uint32_t later : {0u, 20u, 500u, 10000u, 120000u}) {
        // The waits accumulate to a little over 130 seconds at a constant depth of 5.
        d.clock += later;
        EXPECT_EQ(miss(1, 100, 100, 95, 4).reason, "pcap_freeze") << later;
    }
    // Admitting a tick clears the published tag, so a reader does not see a stall that has ended.
    tarn_sched_post_admit(0);
    EXPECT_STREQ(tarn_sched_admit_stall_tag(), "");
    // Four behind is within P: the gates let it through to the depth rule.
    EXPECT_EQ(miss(1, 101, 101, 97, 4).reason, "depth_stale_wait");
}

struct BumpCase {
    const char* what;
    int slot, delay, freezes;
    uint32_t spacing_ms;
    int expect;
};

TEST(rb_sched, RepeatedFreezesOnTheHostRaiseTheDelayByOne) {
    // The window is measured between freezes: three at 1000 ms spacing span 2 s and count, three
    // at 3000 ms span 6 s and do not. Six at 500 ms contain two groups of three, but the second
    // falls within 10 s of the first bump, so D goes from 5 to 6 and not to 7.
    const BumpCase cases[] = {
        {"three within 5 s on the host", 0, 5, 3, 1000, 6},
        {"two within 5 s", 0, 5, 2, 1000, 5},
        {"three over more than 5 s", 0, 5, 3, 3000, 5},
        {"six within 5 s: one bump in 10 s", 0, 5, 6, 500, 6},
        {"never past 16", 0, 16, 3, 1000, 16},
        {"the joiner never proposes", 1, 5, 3, 1000, 5},
    };
    for (const BumpCase& c : cases) {
        SCOPED_TRACE(c.what);
        LinkedPair pair(c.delay, c.slot);
        for (int i = 0; i < c.freezes; ++i) {
            // Only the driver's clock moves between freezes. The sessions stand still until
            // committed_after_running() lets them agree on the change.
            pair.driver.clock += c.spacing_ms;
            // A new wire tick each time, so that each round is a miss of its own.
            freeze_once(200 + static_cast<uint32_t>(i));
        }
        EXPECT_EQ(pair.committed_after_running(), c.expect);
    }
}

struct Gap1Case {
    const char* what;
    uint32_t rtt;
    int delay;
    // False lets the peer's tip stand still for a second before the miss.
    bool advancing;
    int expect_ms;
    const char* reason;
};

TEST(rb_sched, Gap1MissWaitsAtMostHalfTheRoundTripPlusFour) {
    // The grace is half the round trip plus 4 ms, at most 20. A D of 3 raises the measured value
    // to at least 12, giving 6 + 4 = 10; a D of 1 leaves 30 alone, giving 15 + 4 = 19. An rtt of
    // 40 would give 24 and is cut to 20.
    const Gap1Case cases[] = {
        {"rtt 10 under the D floor of 12: 12 / 2 + 4", 10, 3, true, 10, "GAP1_PHASE"},
        {"measured 0 is the floor too", 0, 3, true, 10, "GAP1_PHASE"},
        {"rtt 24: 16", 24, 3, true, 16, "GAP1_PHASE"},
        {"rtt 40: the 20 ms ceiling", 40, 3, true, 20, "GAP1_PHASE"},
        {"rtt 300: still 20", 300, 8, true, 20, "GAP1_PHASE"},
        {"D 1 keeps the measured 30: 19", 30, 1, true, 19, "GAP1_PHASE"},
        {"a stale tip waits the same, then invents the old way", 10, 3, false, 10, "GAP1_LEGACY"},
    };
    for (const Gap1Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver d;
        d.rtt = c.rtt;
        d.delay = c.delay;
        d.bind();
        // The peer's tip has been advancing every 17 ms; the sim runs two behind it.
        const uint32_t tip = 50;
        for (uint32_t t = tip - 3; t <= tip; ++t) {
            d.clock += 17;
            // The scheduler learns that the tip is moving from the statistics passed to pre-admit.
            // Tips 47 to 50 are shown while the sim stays at 48.
            const TarnSessionStats st = stats_for(tip - 2, t);
            tarn_sched_pre_admit(tip - 2, tip - 2, &st);
        }
        if (!c.advancing) d.clock += 1000;
        std::string reason;
        // Sim 48, wire 51, tip 50: depth 1 with a lead of 2. Staleness changes the reason but not
        // the length of the wait.
        EXPECT_EQ(ms_until_invent(d, tip - 2, tip + 1, tip, "gap1_grace", 1000, &reason), c.expect_ms);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(rb_sched, Gap1GraceShrinksAfterTenExpiriesInARow) {
    FakeDriver d;
    d.rtt = 40;
    d.bind();
    // Wires 20 to 29 are the ten expiries; each gets the full 20 ms that an rtt of 40 allows.
    for (uint32_t wire = 20; wire < 30; ++wire) {
        EXPECT_EQ(ms_until_invent(d, wire, wire, wire - 1, "gap1_grace"), 20) << wire;
        d.clock += 1;
    }
    // The eleventh wait in the row is cut to 6 ms.
    EXPECT_EQ(ms_until_invent(d, 30, 30, 29, "gap1_grace"), 6);
    // A second later the full grace is back without any row having arrived.
    d.clock += 1000;
    EXPECT_EQ(ms_until_invent(d, 31, 31, 30, "gap1_grace"), 20);
    // A row that arrives in time restarts the count.
    tarn_sched_note_remote_hit();
    // Nine expiries, one short of the limit. Without the hit that follows, wire 49 would be the
    // tenth and wire 50 would get 6 ms instead of 20.
    for (uint32_t wire = 40; wire < 49; ++wire) EXPECT_EQ(ms_until_invent(d, wire, wire, wire - 1, "gap1_grace"), 20);
    tarn_sched_note_remote_hit();
    EXPECT_EQ(ms_until_invent(d, 49, 49, 48, "gap1_grace"), 20);
    EXPECT_EQ(ms_until_invent(d, 50, 50, 49, "gap1_grace"), 20);
}

TEST(rb_sched, RunwayGraceTurnsOffForFiveSecondsAfterFifteenExpiries) {
    FakeDriver d;
    d.bind();
    // Holes: later rows arrived (tip 10 past the wire), this one did not; cap 12 ms.
    uint32_t wire = 100;
    // Fourteen expiries, one short of the fifteen that switch the grace off.
    for (int i = 0; i < 14; ++i, ++wire) EXPECT_EQ(ms_until_invent(d, wire, wire, wire + 10, "runway_grace"), 12);
    // A wait that ends with the row arriving breaks the run.
    EXPECT_EQ(miss(1, wire, wire, wire + 10, 4).reason, "runway_grace");
    ++wire;
    for (int i = 0; i < 15; ++i, ++wire) EXPECT_EQ(ms_until_invent(d, wire, wire, wire + 10, "runway_grace"), 12);
    // Off means that the miss is invented at once, with no wait.
    EXPECT_EQ(ms_until_invent(d, wire, wire, wire + 10, "runway_grace"), 0);
    // The five seconds run from the fifteenth expiry: at 4990 ms the grace is still off, and at
    // 5000 ms the next hole gets its 12 ms again.
    d.clock += 4990;
    EXPECT_EQ(ms_until_invent(d, wire + 1, wire + 1, wire + 11, "runway_grace"), 0);
    d.clock += 10;
    EXPECT_EQ(ms_until_invent(d, wire + 2, wire + 2, wire + 12, "runway_grace"), 12);
}

TEST(rb_sched, DeeperMissWaitsForTheTipToGoStaleFirst) {
    FakeDriver d;
    d.rtt = 70;
    d.bind();
    // max(rtt, 40) ms of "depth_stale_wait", then the runway grace: min(12, 25, 105) ms more.
    EXPECT_EQ(ms_until_invent(d, 100, 100, 98, "depth_stale_wait", 69), -1);
    EXPECT_EQ(miss(1, 100, 100, 98, 4).reason, "depth_stale_wait");
    // Reaches exactly 70 ms, where the stale wait hands over to the runway grace. Together they
    // hold this miss for 82 ms.
    d.clock += 1;
    EXPECT_EQ(ms_until_invent(d, 100, 100, 98, "runway_grace"), 12);
}

struct CushionCase {
    const char* what;
    // Ticks by which the peer's tip is ahead of the sim.
    int32_t lead;
    uint32_t held_ms;
    bool catchup;
    bool rebuilt;
};

TEST(rb_sched, CushionRebuildStallsUntilTheLeadIsBack) {
    // D 4, P 4: the absurd bound is 8; without a transit estimate the achievable lead is 3.
    const CushionCase cases[] = {
        {"lead D: full", 4, 0, false, true},
        {"lead at the absurd bound: full", 8, 0, false, true},
        {"lead past the bound: kept", 9, 1000, false, false},
        {"achievable lead held 400 ms", 3, 400, false, true},
        {"achievable lead held 399 ms", 3, 399, false, false},
        {"below the achievable lead", 2, 5000, false, false},
        {"past the bound with a catch-up armed: invents", 9, 100, true, true},
    };
    for (const CushionCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver d;
        d.delay = 4;
        d.bind();
        const uint32_t sim = 100;
        const uint32_t tip = sim + static_cast<uint32_t>(c.lead);
        tarn_sched_note_episode_boundary();
        EXPECT_EQ(miss(1, sim, sim, tip, 4).reason, "cushion_rebuild");
        // Armed after the boundary that began the rebuild and before the lead is next examined.
        if (c.catchup) tarn_sched_arm_absurd_invent_catchup();
        d.clock += c.held_ms;
        const TarnSessionStats st = stats_for(sim, tip);
        // Pre-admit admits in each case, rebuilt or not. While the cushion is short, it is the
        // miss that stalls.
        EXPECT_EQ(tarn_sched_pre_admit(sim, sim, &st), 0);
        const MissAnswer a = miss(1, sim, sim, tip, 4);
        // Only the cushion rule's release is checked. The wire is below the tip here, so a later
        // rule may still hold the same miss.
        if (c.rebuilt) EXPECT_NE(a.reason, "cushion_rebuild");
        else EXPECT_EQ(a.reason, "cushion_rebuild");
    }
}

TEST(rb_sched, EpisodeInProgressSkipsTheCushionWait) {
    FakeDriver d;
    d.bind();
    tarn_sched_note_episode_boundary();
    // The rebuild has been requested but the episode suspends it, so the miss falls through to the
    // rule for depth 1.
    d.episode = true;
    EXPECT_EQ(miss(1, 100, 100, 99, 4).reason, "gap1_grace");
}

struct DelaySyncCase {
    const char* what;
    // In order: the delay the session was created with, whether the raise word is present, the
    // driver's delay before the sync and the delay after it.
    int session_delay, floor_raise, start, expect;
};

TEST(rb_sched, SessionDelayIsAdopted) {
    // The raise concerns a session delay of 2 alone: it becomes 3 when the raise word is set,
    // while 1, 4 and 7 are taken as they are.
    const DelaySyncCase cases[] = {
        {"2 reads as 3", 2, 1, 2, 3},
        {"2 stays 2 without the raise word", 2, 0, 2, 2},
        {"1 stays 1", 1, 1, 1, 1},
        {"a larger delay is adopted", 7, 1, 3, 7},
        {"the same delay changes nothing", 4, 1, 4, 4},
    };
    for (const DelaySyncCase& c : cases) {
        SCOPED_TRACE(c.what);
        SessionPeer peer(0, 2, c.session_delay);
        FakeDriver d;
        d.delay = c.start;
        d.floor_raise = c.floor_raise;
        d.session = peer.session;
        d.bind();
        tarn_sched_sync_delay_from_session();
        EXPECT_EQ(d.delay, c.expect);
        EXPECT_EQ(tarn_sched_wire_for_sim(77), 77u); // real delay: the wire tick is the sim tick
    }
}

namespace {

// A window (5.1 s: one evaluation) of ticks 33 ms apart with the given lead; every `miss_every`th tick first
// misses its remote row (held by lockstep) and gets it `late_ms` later. Returns the lines written.
std::string feed_window(FakeDriver& d, uint32_t& sim, int32_t lead, int miss_every = 0, uint32_t late_ms = 0,
                        uint32_t window_ms = 5100) {
    testing::internal::CaptureStderr();
    // Measured on the driver's clock, which late_ms also moves, so a window with late rows holds
    // fewer ticks. The sim tick is taken by reference and continues from one window to the next.
    const uint32_t end = d.clock + window_ms;
    for (int i = 1; d.clock < end; ++i, ++sim) {
        d.clock += 33;
        const TarnSessionStats st = stats_for(sim, sim + static_cast<uint32_t>(lead));
        if (miss_every != 0 && i % miss_every == 0) {
            // Lockstep makes the miss stall without inventing, so the row can arrive late and its
            // lateness be recorded. It is lifted again before the tick is admitted.
            d.lockstep = true;
            EXPECT_EQ(miss(1, sim, sim, sim + static_cast<uint32_t>(lead), d.prediction).stall, 1);
            d.lockstep = false;
            d.clock += late_ms;
            tarn_sched_note_remote_hit();
        }
        // No tick in the window may be paced or held; a refusal here would mean that the input
        // also set off another rule.
        EXPECT_EQ(tarn_sched_pre_admit(sim, sim, &st), 0);
        tarn_sched_post_admit(0);
    }
    return testing::internal::GetCapturedStderr();
}

bool has_change(const std::string& lines, int from, int to) {
    // The space after the second number keeps a change to 1 from matching a change to 16.
    return lines.find("rbe: auto delay " + std::to_string(from) + " → " + std::to_string(to) + " ") !=
           std::string::npos;
}

}  // namespace

struct AutoDelayCase {
    const char* what;
    int slot, raised_floor, delay;
    int32_t lead;
    int miss_every;
    uint32_t late_ms;
    int expect; // the proposal accepted, or the delay itself for none
};

TEST(rb_sched, AutomaticDelayStaysWithinItsBounds) {
    // Without misses the proposal is D - lead + 2: 10 - 4 + 2 = 8, 5 - 2 + 2 = 5, and 10 - 12 + 2
    // = 0, which is raised to the floor of 3 or 6. A miss in every tenth tick, 40 ms late, adds
    // the maximum of 2: 5 becomes 7, and 15 stops at 16 instead of 17. One miss in a hundred is
    // too rare to add anything.
    const AutoDelayCase cases[] = {
        {"no misses, a lead of 12: down to the floor of 3", 0, 0, 10, 12, 0, 0, 3},
        {"the raised floor stops at 6", 0, 1, 10, 12, 0, 0, 6},
        {"no misses, a lead of 4: D - 4 + 2", 0, 0, 10, 4, 0, 0, 8},
        {"no misses, a lead of 2: unchanged", 0, 0, 5, 2, 0, 0, 5},
        {"late misses add ceil(late / tick), at most 2", 0, 0, 5, 0, 10, 40, 7},
        {"late misses never past 16", 0, 0, 15, 0, 10, 40, 16},
        {"a rare miss keeps D", 0, 0, 5, 0, 100, 40, 5},
        {"the joiner never proposes", 1, 0, 10, 12, 0, 0, 10},
    };
    for (const AutoDelayCase& c : cases) {
        SCOPED_TRACE(c.what);
        LinkedPair pair(c.delay, c.slot, c.raised_floor);
        // Well past the boot tip, so that rule cannot answer the misses.
        uint32_t sim = 100;
        const std::string lines = feed_window(pair.driver, sim, c.lead, c.miss_every, c.late_ms);
        if (c.expect != c.delay) EXPECT_TRUE(has_change(lines, c.delay, c.expect)) << lines;
        else EXPECT_EQ(lines.find("rbe: auto delay "), std::string::npos) << lines;
        // The logged line shows only the proposal; this shows that both sessions agreed to it, or
        // that nothing was proposed.
        EXPECT_EQ(pair.committed_after_running(), c.expect);
    }
}

TEST(rb_sched, AutomaticDelayLowersOnlyAfterThirtyQuietSeconds) {
    for (const bool after_freeze : {true, false}) {
        SCOPED_TRACE(after_freeze ? "after a prediction-cap freeze" : "after a raise");
        LinkedPair pair(5, 0);
        FakeDriver& d = pair.driver;
        uint32_t sim = 100;
        uint32_t since = d.clock;
        if (after_freeze) {
            // The freeze starts the quiet period without changing D, as a single freeze is too few
            // for a bump.
            freeze_once(50);
        } else {
            // The raise to 7 is proposed but not committed, since the sessions do not run here.
            // The driver's delay stays 5, which is why the loop below looks for a change from 5 to
            // 3 in both variants.
            ASSERT_TRUE(has_change(feed_window(d, sim, 0, 10, 40), 5, 7));
            since = d.clock;
        }
        // Evaluations come every 5 s; one-second slices tell which of them lowered D.
        int lowered_at = -1;
        // 45 slices bound the search. If no decrease comes, lowered_at stays -1 and the first
        // check after the loop fails.
        for (int slice = 0; slice < 45 && lowered_at < 0; ++slice) {
            if (has_change(feed_window(d, sim, 12, 0, 0, 1000), 5, 3)) lowered_at = static_cast<int>(d.clock - since);
        }
        EXPECT_GE(lowered_at, 30000);
        // The latest moment allowed: 30 s of quiet, one evaluation period of 5 s and the
        // one-second slice in which it is noticed, with 100 ms to spare on each of the last two.
        EXPECT_LT(lowered_at, 30000 + 5100 + 1100);
    }
}

TEST(rb_sched, RunningAheadOfThePeerPaces) {
    FakeDriver d;
    d.bind();
    EXPECT_TRUE(runs_ahead_and_paces(d, 20));
    // Level with the peer: no debt, no pacing.
    FakeDriver level;
    // Binding the second driver replaces the first, so the loop runs on its clock.
    level.bind();
    for (uint32_t sim = 100; sim < 140; ++sim) {
        level.clock += 17;
        const TarnSessionStats st = stats_for(sim, sim + 3);
        // Each of the 40 ticks has to be admitted at the first request.
        EXPECT_EQ(tarn_sched_pre_admit(sim, sim, &st), 0);
    }
}

namespace {

// Level with the peer (lead 3, no ahead debt), one new tick 17 ms after the last: true when its
// pre-admit had to wait out pacing debt.
bool next_tick_paces(FakeDriver& d, uint32_t& sim) {
    d.clock += 17;
    ++sim;
    const TarnSessionStats st = stats_for(sim, sim + 3);
    bool paced = false;
    // Each refused poll costs 1 ms on the driver's clock, and the loop gives up after 20. A
    // refusal under any tag other than "timesync_pace" is polled through but not counted as
    // pacing.
    for (int poll = 0; poll < 20 && tarn_sched_pre_admit(sim, sim, &st) != 0; ++poll, ++d.clock)
        paced = paced || std::string(tarn_sched_admit_stall_tag()) == "timesync_pace";
    return paced;
}

}  // namespace

TEST(rb_sched, MispredictsAddPacingDebtUntilItKeepsLandingAtTheCap) {
    struct Case {
        const char* what;
        bool in_episode;
        int mispredicts;
        bool paces;
    };
    // 17 ms ticks: each mispredict adds 21 ms, capped at 51; the 18th at the cap switches off.
    const Case cases[] = {
        {"one mispredict paces the next tick", false, 1, true},
        {"during an episode it is suppressed", true, 1, false},
        {"17 at the cap still pace", false, 20, true},
        {"the 18th at the cap switches pacing off", false, 21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver d;
        d.bind();
        uint32_t sim = 100;
        // Ten level ticks first: they show that no debt exists, so a pause afterwards can come
        // only from the mispredicts.
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(next_tick_paces(d, sim));
        d.episode = c.in_episode;
        for (int i = 0; i < c.mispredicts; ++i) tarn_sched_note_mispredict(1);
        // Ended before the tick is requested, so the result shows that the mispredict itself added
        // no debt, not that pacing was paused during the episode.
        d.episode = false;
        EXPECT_EQ(next_tick_paces(d, sim), c.paces);
    }
    // Switched off for 10 s, then mispredicts pace again.
    FakeDriver d;
    d.bind();
    uint32_t sim = 100;
    for (int i = 0; i < 10; ++i) next_tick_paces(d, sim);
    for (int i = 0; i < 21; ++i) tarn_sched_note_mispredict(1);
    d.clock += 9900;
    // At 9900 ms the switch-off still holds, so this mispredict adds nothing.
    tarn_sched_note_mispredict(1);
    EXPECT_FALSE(next_tick_paces(d, sim));
    // The tick just taken moved the clock by 17 ms, so this reaches 10017 ms, past the ten
    // seconds.
    d.clock += 100;
    tarn_sched_note_mispredict(1);
    EXPECT_TRUE(next_tick_paces(d, sim));
}

struct HoldCase {
    const char* what;
    bool hold;
    const char* text;
    int result;
    const char* tag;
};

TEST(rb_sched, PreAdmitAsksTheHoldGate) {
    // Text alone does not stall: without a hold the tag stays empty. A hold with null text still
    // publishes a tag, the fallback "pre_admit_hold".
    const HoldCase cases[] = {
        {"no hold admits", false, "mod_set", 0, ""},
        {"a hold with a tag", true, "mod_set_wait", 1, "mod_set_wait"},
        {"a hold without one", true, nullptr, 1, "pre_admit_hold"},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver d;
        d.hold = c.hold;
        d.hold_text = c.text;
        d.bind();
        const TarnSessionStats st = stats_for(10, 12);
        EXPECT_EQ(tarn_sched_pre_admit(10, 10, &st), c.result);
        EXPECT_STREQ(tarn_sched_admit_stall_tag(), c.tag);
    }
}

TEST(rb_sched, WithoutStatisticsAMissStallsAndPreAdmitAdmits) {
    FakeDriver d;
    d.bind();
    const char* reason = nullptr;
    // The two calls treat null statistics differently: a miss stalls, since nothing shows how far
    // the peer has got, while pre-admit lets the tick through.
    EXPECT_EQ(tarn_sched_on_remote_miss(1, 10, 10, nullptr, 4, &reason), 1);
    EXPECT_EQ(tarn_sched_pre_admit(10, 10, nullptr), 0);
    // Unbound: every gate empty, D unknown; still no crash and no invention at the boot tip.
    tarn_sched_bind(nullptr);
    EXPECT_EQ(tarn_sched_wire_for_sim(5), 5u);
    // Tip 1 is inside the boot range even with D unknown, because that range does not shrink below
    // 2.
    EXPECT_EQ(miss(1, 2, 2, 1, 4).reason, "boot_tip_wait");
    tarn_sched_sync_delay_from_session();
}

TEST(rb_sched, AdmitStallTagIsACopyOfAtMost79Characters) {
    FakeDriver d;
    d.bind();
    std::string text(100, 'x');
    tarn_sched_set_admit_stall(text.c_str());
    // Changes the caller's buffer after the call. A stored pointer would now show a leading y in
    // the tag.
    text[0] = 'y';
    EXPECT_EQ(std::string(tarn_sched_admit_stall_tag()), std::string(79, 'x'));
    tarn_sched_set_admit_stall("");
    EXPECT_STREQ(tarn_sched_admit_stall_tag(), "");
    // A non-empty tag is set before each way of clearing, so that an empty result proves that the
    // call cleared it.
    tarn_sched_set_admit_stall("episode");
    tarn_sched_set_admit_stall(nullptr);
    EXPECT_STREQ(tarn_sched_admit_stall_tag(), "");
    tarn_sched_set_admit_stall("episode");
    tarn_sched_clear_admit_stall();
    EXPECT_STREQ(tarn_sched_admit_stall_tag(), "");
}
