// The frame pacer on a fake clock (every edge of its schedule) and, as a lower bound only, on the
// real one.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/frame_pacer.h"

namespace {

using vantle::FramePacer;

// Time moves only when the pacer sleeps or yields; a sleep can be made to wake late.
class FakeClock final : public vantle::PacerClock {
public:
    s64 now = 1'000'000'000;
    s64 wake_late = 0;  // added to every sleep
    int sleeps = 0;
    s64 last_sleep_target = 0;
    int yields = 0;

    s64 now_ns() override { return now; }
    void sleep_until_ns(s64 deadline) override {
        ++sleeps;
        last_sleep_target = deadline;
        now = std::max(now, deadline + wake_late);
    }
    void yield() override {
        ++yields;
        now += 10'000;
    }
};

constexpr s64 kPeriod = 16'742'706;

TEST(FramePacer, PeriodFromTheRate) {
    const struct {
        double rate;
        s64 period;
    } cases[] = {{0.0, kPeriod}, {-5.0, kPeriod}, {60.0, 16'666'667}, {FramePacer::kConsoleRate, kPeriod}};
    FakeClock clock;
    for (const auto& c : cases) EXPECT_EQ(FramePacer(c.rate, clock).period(), c.period) << c.rate;
}

TEST(FramePacer, PhaseRunsFromZeroToOne) {
    FakeClock clock;
    FramePacer pacer(FramePacer::kConsoleRate, clock);
    pacer.reset();
    EXPECT_EQ(pacer.phase(), 0.0);
    clock.now += kPeriod / 4;
    EXPECT_NEAR(pacer.phase(), 0.25, 1e-6);
    clock.now += 3 * kPeriod;
    EXPECT_EQ(pacer.phase(), 1.0);
    pacer.uncapped = true;
    EXPECT_EQ(pacer.phase(), 0.0);
}

TEST(FramePacer, WaitKeepsTheCadence) {
    FakeClock clock;
    FramePacer pacer(FramePacer::kConsoleRate, clock);
    const s64 first = pacer.deadline();
    clock.now += 5'000'000;  // 5 ms into the period
    pacer.wait_for_next_frame(1);
    EXPECT_GE(clock.now, first);
    EXPECT_LT(clock.now, first + 20'000);  // slept to the deadline, yields only past it
    EXPECT_EQ(pacer.deadline(), first + kPeriod);
}

TEST(FramePacer, LateCallersRestartTheSchedule) {
    FakeClock clock;
    FramePacer pacer(FramePacer::kConsoleRate, clock);
    // 20 ms past the deadline: no wait, the next deadline one period from now.
    clock.now = pacer.deadline() + 20'000'000;
    pacer.wait_for_next_frame(1);
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_EQ(pacer.deadline(), clock.now + kPeriod);

    // Waking 2 ms late restarts from now; 1 ms late keeps the old cadence.
    for (const s64 late : {2'000'000, 1'000'000}) {
        pacer.reset();
        const s64 deadline = pacer.deadline();
        clock.wake_late = late;
        pacer.wait_for_next_frame(1);
        EXPECT_EQ(pacer.deadline(), late > 1'500'000 ? clock.now + kPeriod : deadline + kPeriod) << late;
    }
}

TEST(FramePacer, SeveralFramesMoveTheDeadlineAtMostFifteenPeriods) {
    FakeClock clock;
    FramePacer pacer(FramePacer::kConsoleRate, clock);
    const s64 first = pacer.deadline();
    pacer.wait_for_next_frame(20);
    EXPECT_EQ(clock.last_sleep_target, first + 15 * kPeriod);
    EXPECT_EQ(pacer.deadline(), first + 16 * kPeriod);
}

TEST(FramePacer, UncappedNeverWaits) {
    FakeClock clock;
    FramePacer pacer(FramePacer::kConsoleRate, clock);
    pacer.uncapped = true;
    pacer.wait_for_next_frame(1);
    EXPECT_EQ(pacer.deadline(), clock.now);
    EXPECT_FALSE(pacer.wait_until_phase(0.5, 0.25));
    EXPECT_EQ(clock.sleeps + clock.yields, 0);
}

TEST(FramePacer, WaitUntilPhase) {
    const struct {
        double at;       // phase of the running period when called
        bool result;
        bool sleeps;     // more than 1.5 ms to go
    } cases[] = {{0.6, true, false}, {0.8, false, false}, {0.2, true, true}, {0.45, true, false}};
    for (const auto& c : cases) {
        FakeClock clock;
        FramePacer pacer(FramePacer::kConsoleRate, clock);
        const s64 start = pacer.deadline() - kPeriod;
        clock.now = start + static_cast<s64>(kPeriod * c.at);
        const s64 target = start + static_cast<s64>(kPeriod * 0.5);
        EXPECT_EQ(pacer.wait_until_phase(0.5, 0.25), c.result) << c.at;
        EXPECT_EQ(clock.sleeps, c.sleeps ? 1 : 0) << c.at;
        if (c.sleeps) {
            EXPECT_EQ(clock.last_sleep_target, target - 1'500'000);
        }
        if (c.result && c.at < 0.5) {
            EXPECT_GE(clock.now, target);
            EXPECT_LT(clock.now, target + 20'000);
        }
    }
}

// The real clock: a wait never returns before its deadline.
TEST(FramePacer, RealClockNeverReturnsEarly) {
    auto& clock = vantle::monotonic_pacer_clock();
    FramePacer pacer(2000.0, clock);  // 0.5 ms periods keep the test short
    for (int i = 0; i < 300; ++i) {
        const s64 deadline = pacer.deadline();
        pacer.wait_for_next_frame(1);
        ASSERT_GE(clock.now_ns(), deadline) << i;
    }
}

}  // namespace
