// The rollback driver's start: the host table checked slot by slot, the configuration and the
// session binding required, the tunables read once at start, and the local slot's three readings
// (a player, an observer at the slot count, refused above it).
#include "netcode/tarn_rb_driver.h"
#include "netcode/tarn_session.h"

#include "rb_toy_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using netcode_test::RbToyHost;

// A session that is never started: enough for a binding.
struct Bound {
    // The host owns the config, the callback table and the captured log lines, so a test edits
    // these before it calls start().
    RbToyHost host;
    // Created before the constructor body clears the tunables. The order does no harm, because the
    // switches are read when the driver starts and not when it is created.
    TarnRbDriver* driver = tarn_rb_driver_create();
    Bound() {
        TarnSessionConfig c{};
        c.slot_count = 2;
        c.input_delay = 2;
        c.session_id = 1;
        TarnSessionCallbacks cb{};
        host.session = tarn_session_create(&c, &cb);
        // Environment variables belong to the whole process. A value inherited from the shell or
        // left by an earlier case would change which defaults the driver logs.
        netcode_test::clear_rb_tunables();
    }
    ~Bound() {
        // The driver goes first, so the session it was bound to still exists while the driver is
        // torn down.
        tarn_rb_driver_destroy(driver);
        tarn_session_destroy(host.session);
        netcode_test::clear_rb_tunables();
    }
    // Passes the config and table as they stand at the time of the call, so a slot nulled after
    // construction is seen by this start. It may be called more than once on the same driver.
    int start() { return tarn_rb_driver_start(driver, &host.config, &host.table); }
};

const std::string kMissing = "RB start refused — host callback ";

// One required slot and the way to empty it. The lambdas capture nothing, so they convert to plain
// function pointers and the table can stay a constant array.
struct MissingCase {
    const char* slot;
    void (*clear)(TarnRbDriverCallbacks&);
};

// The order is part of the expectation: it has to match the order in which the driver checks its
// slots. With i = 12 both request_return_to_lobby and now_ms are null, and the first of them must
// be named. run_tick and the optional slots are left out because the next test covers them.
const MissingCase kMissingCases[] = {
    {"snap_save", [](TarnRbDriverCallbacks& t) { t.snap_save = nullptr; }},
    {"snap_load", [](TarnRbDriverCallbacks& t) { t.snap_load = nullptr; }},
    {"snap_has", [](TarnRbDriverCallbacks& t) { t.snap_has = nullptr; }},
    {"snap_oldest", [](TarnRbDriverCallbacks& t) { t.snap_oldest = nullptr; }},
    {"snap_drop_after", [](TarnRbDriverCallbacks& t) { t.snap_drop_after = nullptr; }},
    {"publish", [](TarnRbDriverCallbacks& t) { t.publish = nullptr; }},
    {"resim_begin", [](TarnRbDriverCallbacks& t) { t.resim_begin = nullptr; }},
    {"resim_end", [](TarnRbDriverCallbacks& t) { t.resim_end = nullptr; }},
    {"digest_master", [](TarnRbDriverCallbacks& t) { t.digest_master = nullptr; }},
    {"digest_parts", [](TarnRbDriverCallbacks& t) { t.digest_parts = nullptr; }},
    {"decode_sample", [](TarnRbDriverCallbacks& t) { t.decode_sample = nullptr; }},
    {"neutral_row", [](TarnRbDriverCallbacks& t) { t.neutral_row = nullptr; }},
    {"request_return_to_lobby", [](TarnRbDriverCallbacks& t) { t.request_return_to_lobby = nullptr; }},
    {"now_ms", [](TarnRbDriverCallbacks& t) { t.now_ms = nullptr; }},
};

TEST(TarnRbDriverStart, NamesTheFirstMissingRequiredCallback) {
    for (size_t i = 0; i < std::size(kMissingCases); ++i) {
        SCOPED_TRACE(kMissingCases[i].slot);
        // A fresh host for each case: the clears cannot be undone, and the line count below must
        // start from zero.
        Bound b;
        // This slot and every later one missing: the first in slot order is named.
        for (size_t j = i; j < std::size(kMissingCases); ++j) kMissingCases[j].clear(b.host.table);
        EXPECT_EQ(b.start(), 0);
        // Exactly one line means the check stops at the first hole instead of listing them all. It
        // is an ASSERT because the next statement indexes lines[0].
        ASSERT_EQ(b.host.lines.size(), 1u);
        EXPECT_EQ(b.host.lines[0], "toy: " + kMissing + kMissingCases[i].slot +
                                       " is missing. A driver with a hole in its host would run a rollback path "
                                       "that cannot work, with no error.\n");
    }
}

TEST(TarnRbDriverStart, RunTickIsRequiredOnlyByTheInlineShape) {
    {
        Bound b;
        b.host.table.run_tick = nullptr;
        // Shape 0 is read as the inline shape: the refusal below names TARN_RB_REPLAY_INLINE.
        b.host.config.replay_shape = 0;
        b.host.table.resim_begin = nullptr; // later in slot order: run_tick is named first
        EXPECT_EQ(b.start(), 0);
        EXPECT_TRUE(b.host.logged(kMissing + "run_tick (required by TARN_RB_REPLAY_INLINE) is missing"));
    }
    {
        Bound b;
        b.host.table.run_tick = nullptr;
        // The same null run_tick is accepted here, so the requirement depends on the shape and not
        // on the slot alone.
        b.host.config.replay_shape = TARN_RB_REPLAY_INCREMENTAL;
        EXPECT_EQ(b.start(), 1);
        EXPECT_TRUE(b.host.logged("RB replay shape: incremental"));
    }
    {
        Bound b;
        b.host.table.row_filter = nullptr;
        b.host.table.row_notice = nullptr;
        b.host.table.boot_digest_notice = nullptr;
        b.host.config.replay_shape = 0;
        EXPECT_EQ(b.start(), 1) << "the optional slots may stay empty";
        // Only the incremental shape announces itself in this test; an inline start writes no
        // shape line.
        EXPECT_FALSE(b.host.logged("RB replay shape"));
    }
}

TEST(TarnRbDriverStart, RefusesWithoutConfigurationTableOrSession) {
    Bound b;
    // These two refusals are looked for on stderr and not in host.lines. That holds even for the
    // first call, which does pass a valid table.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tarn_rb_driver_start(b.driver, nullptr, &b.host.table), 0);
    EXPECT_EQ(tarn_rb_driver_start(b.driver, &b.host.config, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarn_rb: driver start with no config — refused\ntarn_rb: driver start with no host — refused\n");
    // With both a config and a table present, the refusal goes through the host's log instead and
    // carries its "toy: " prefix.
    b.host.config.session = nullptr;
    EXPECT_EQ(b.start(), 0);
    EXPECT_TRUE(b.host.logged("toy: RB start with no session binding — cfg.session is NULL, so there is no wire to "
                              "run an episode over.\n"));
    // A null driver is tolerated: start reports failure, and the two getters give the same answers
    // as a driver that has not run, tick 0 and the not-diverged value.
    EXPECT_EQ(tarn_rb_driver_start(nullptr, &b.host.config, &b.host.table), 0);
    EXPECT_EQ(tarn_rb_driver_sim_tick(nullptr), 0u);
    EXPECT_EQ(tarn_rb_driver_diverged_at(nullptr), TARN_RB_NOT_DIVERGED);
}

struct LocalSlotCase {
    const char* what;
    int slot, slots;
    int started;
    const char* line; // logged, or null
    // Text that must not have been logged; null skips the check.
    const char* absent;
};

// The reading depends on slot against slots: 1 of 2 plays, 2 of 2 observes with lockstep pinned, 3
// of 2 is refused. Slot 9 is also above the count of 2 but still starts, so the test for values
// above 8 must come before the comparison with the slot count.
const LocalSlotCase kLocalSlots[] = {
    {"a player", 1, 2, 1, "ROLLBACK start slot=1 slots=2 ", "LOCKSTEP pinned"},
    {"at the slot count: an observer", 2, 2, 1, "rbe: LOCKSTEP pinned on — remote input is never predicted (observer)\n",
     nullptr},
    {"above the slot count: the core refuses it", 3, 2, 0,
     "toy: RB start refused — rollback session rejected slot=3 slots=2\n", "ROLLBACK start"},
    {"above 8: taken as slot 0", 9, 2, 1, "ROLLBACK start slot=0 slots=2 ", "LOCKSTEP pinned"},
};

TEST(TarnRbDriverStart, LocalSlotAgainstTheSlotCount) {
    for (const LocalSlotCase& c : kLocalSlots) {
        SCOPED_TRACE(c.what);
        Bound b;
        b.host.slot = c.slot;
        b.host.slots = c.slots;
        // Captured only to be printed when a check fails. Each capture has to be collected before
        // the next one begins, so nothing between the two calls may leave the loop body early.
        testing::internal::CaptureStderr();
        EXPECT_EQ(b.start(), c.started);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(b.host.logged(c.line)) << err;
        if (c.absent != nullptr) {
            EXPECT_FALSE(b.host.logged(c.absent));
        }
    }
}

struct TunableCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    // Substrings of the start log. The space or newline after a number is deliberate:
    // "snap_interval=1 " does not match a value of 10 or 12.
    std::vector<const char*> logged;
    std::vector<const char*> absent;
};

// Each row sets variables and names what the start must then log. With an interval of 4 and a
// depth of 120 the reach is 4 x 120 = 480 ticks. Values of 40, 33 and 0 fall back to 1, 12 and the
// derived P of 6 and are not clamped. For lockstep the first character decides, so "0x1" is off
// although it would parse as non-zero.
const TunableCase kTunables[] = {
    {"defaults", {}, {"snap_interval=1 ", "tip_runway=12\n", " P=6 "}, {"LOCKSTEP pinned", "FORCE"}},
    {"in range", {{"TARN_RB_SNAP_INTERVAL", "4"}, {"TARN_RB_TIP_RUNWAY", "20"}, {"TARN_RB_PREDICTION", "9"}},
     {"snap_interval=4 snap_depth=120 (reach 480 ticks)", "tip_runway=20\n", " P=9 "}, {}},
    {"out of range gives the default, not the bound",
     {{"TARN_RB_SNAP_INTERVAL", "40"}, {"TARN_RB_TIP_RUNWAY", "33"}, {"TARN_RB_PREDICTION", "0"}},
     {"snap_interval=1 ", "tip_runway=12\n", " P=6 "}, {}},
    {"text that is not a number gives the default", {{"TARN_RB_SNAP_INTERVAL", "4x"}}, {"snap_interval=1 "}, {}},
    {"the host's prefix first", {{"GBA_RB_SNAP_INTERVAL", "3"}, {"TARN_RB_SNAP_INTERVAL", "5"}},
     {"snap_interval=3 "}, {}},
    {"an empty prefixed value gives the default and hides TARN_RB_",
     {{"GBA_RB_SNAP_INTERVAL", ""}, {"TARN_RB_SNAP_INTERVAL", "5"}}, {"snap_interval=1 "}, {}},
    {"lockstep pinned", {{"TARN_RB_LOCKSTEP", "yes"}}, {"rbe: LOCKSTEP pinned on"}, {}},
    {"lockstep starting with 0 is off", {{"TARN_RB_LOCKSTEP", "0x1"}}, {}, {"LOCKSTEP pinned"}},
    {"an empty GBA_RB_LOCKSTEP hides TARN_RB_LOCKSTEP=1", {{"GBA_RB_LOCKSTEP", ""}, {"TARN_RB_LOCKSTEP", "1"}}, {},
     {"LOCKSTEP pinned"}},
    {"force counts", {{"TARN_RB_FORCE_FORK", "3"}, {"TARN_RB_FORCE_MISPREDICT", "7"}},
     {"rbe: FORCE FORK every 3 baseline exchange (validation only)\n",
      "rbe: FORCE MISPREDICT every 7 remote row (validation only)\n"},
     {}},
    {"negative force counts give 0", {{"TARN_RB_FORCE_FORK", "-3"}, {"TARN_RB_FORCE_MISPREDICT", "-1"}}, {},
     {"FORCE"}},
};

TEST(TarnRbDriverStart, TunablesAreReadAtStart) {
    for (const TunableCase& c : kTunables) {
        SCOPED_TRACE(c.what);
        Bound b;
        // Given without a trailing underscore; the driver joins it to the rest, as in
        // GBA_RB_SNAP_INTERVAL.
        b.host.config.env_prefix = "GBA_RB";
        b.host.prediction = 0; // derived: clamp(D + 4, 6, 16) with D = 2
        for (const auto& [name, value] : c.env) setenv(name, value, 1);
        EXPECT_EQ(b.start(), 1);
        for (const char* l : c.logged) EXPECT_TRUE(b.host.logged(l)) << l;
        for (const char* l : c.absent) EXPECT_FALSE(b.host.logged(l)) << l;
        // Read once: a change after the start is not seen until the next start.
        setenv("TARN_RB_SNAP_INTERVAL", "7", 1);
        // A prefixed value left over from the case would otherwise hide the 7 set just above.
        unsetenv("GBA_RB_SNAP_INTERVAL");
        EXPECT_FALSE(b.host.logged("snap_interval=7"));
    }
}

TEST(TarnRbDriverStart, PredictionComesFromTheConfigurationOrTheDelay) {
    struct Case {
        int delay, prediction, expect;
    };
    // A delay of 2 gives 2 + 4 = 6 and 10 gives 14. A configured prediction of 1 is not taken as
    // it stands: the delay of 14 decides instead, and 18 is clamped to 16. Configured values of 2
    // and 12 are used unchanged, whatever the delay would give.
    for (const Case c : {Case{2, 0, 6}, Case{10, 0, 14}, Case{14, 1, 16}, Case{3, 2, 2}, Case{3, 12, 12}}) {
        Bound b;
        b.host.delay = c.delay;
        b.host.prediction = c.prediction;
        EXPECT_EQ(b.start(), 1);
        // The spaces on both sides keep an expected 2 from matching a longer number such as 12.
        EXPECT_TRUE(b.host.logged(" P=" + std::to_string(c.expect) + " ")) << c.delay << " " << c.prediction;
    }
}

TEST(TarnRbDriverStart, StartedDriverIdlesUntilTheSessionRuns) {
    Bound b;
    ASSERT_EQ(b.start(), 1);
    EXPECT_EQ(tarn_rb_driver_poll_admit(b.driver), 0);
    EXPECT_EQ(tarn_rb_driver_sim_tick(b.driver), 0u);
    EXPECT_EQ(tarn_rb_driver_episode_active(b.driver), 0);
    EXPECT_EQ(tarn_rb_driver_quiesce_state(b.driver), 0);
    EXPECT_EQ(tarn_rb_driver_diverged_at(b.driver), TARN_RB_NOT_DIVERGED);
    char line[256];
    tarn_rb_driver_debug_state(b.driver, line, sizeof line);
    // rfind with position 0 can match only at the start, so this checks a prefix without depending
    // on the rest of the line.
    EXPECT_EQ(std::string(line).rfind("stage=idle epoch=0 span=0..0 sim=0 ", 0), 0u) << line;
    EXPECT_NE(std::string(line).find("expect=2 deferred=0 hc1=0:00"), std::string::npos) << line;
    // The buffer still holds the previous state line, so the text found next proves that the call
    // writes even without a driver.
    tarn_rb_driver_debug_state(nullptr, line, sizeof line);
    EXPECT_STREQ(line, "no driver");
    // A restart keeps the identity and starts again from tick 0.
    tarn_rb_driver_set_identity(b.driver, 1, 2);
    EXPECT_EQ(b.start(), 1);
    // The host keeps its lines across starts, so two means one from each start.
    EXPECT_EQ(b.host.count("ROLLBACK start"), 2u);
}

}  // namespace
