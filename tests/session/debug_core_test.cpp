// The headless debug run's core thread against a stand-in guest whose frames come every N steps
// (or never) and whose step can be held at a gate.
#include "session/session_tcp_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using vantle::session::CoreGuest;
using vantle::session::CoreRun;
using vantle::session::DebugCore;
using vantle::session::kCoreNotParked;

// The counters are atomic because the core's thread steps the guest while the test's thread reads
// them and sets the gate.
class FakeGuest final : public CoreGuest {
public:
    explicit FakeGuest(u64 frame_every) : frame_every_(frame_every) {}

    void step() override {
        while (held.load()) std::this_thread::yield();
        const u64 n = steps.fetch_add(1) + 1;
        // n is the number of this step, counted from 1: with frame_every_ 7 a frame starts at
        // steps 7, 14 and so on. 0 is tested first because it means no frames and cannot be a
        // divisor.
        if (frame_every_ != 0 && n % frame_every_ == 0) vblank.fetch_add(1);
    }
    u64 vblank_starts() const override { return vblank.load(); }

    std::atomic<u64> steps{0};
    std::atomic<u64> vblank{0};
    std::atomic<bool> held{false};

private:
    const u64 frame_every_;
};

// Polls for a condition the thread reaches on its own; generous, the machine is shared.
template <typename Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(DebugCore, FreshCoreIsPausedAndParkedAndLendsTheConsole) {
    // The guest is declared before the core, so the core, which steps it, is destroyed first.
    FakeGuest guest(10);
    DebugCore core(guest);
    core.start();
    // Asked with no polling in between: start() must return with the core already parked.
    const DebugCore::Status status = core.status();
    EXPECT_EQ(status.run, CoreRun::paused);
    EXPECT_TRUE(status.parked);
    bool ran = false;
    std::string error;
    EXPECT_TRUE(core.with_parked([&] { ran = true; }, error));
    EXPECT_TRUE(ran);
    core.pause();  // returns at once while parked
    EXPECT_EQ(guest.steps.load(), 0u);
}

TEST(DebugCore, RunToNextFrameStopsAtTheFrameAndParks) {
    FakeGuest guest(7);
    DebugCore core(guest);
    core.start();
    EXPECT_TRUE(core.run_to_next_frame());
    // Exactly 7 steps: the run must stop at the step that starts the frame, not at the end of its
    // batch.
    EXPECT_EQ(guest.steps.load(), 7u);
    EXPECT_TRUE(core.run_to_next_frame());
    EXPECT_EQ(guest.steps.load(), 14u);
    EXPECT_TRUE(eventually([&] { return core.status().parked; }));
    EXPECT_EQ(core.status().run, CoreRun::paused);
}

TEST(DebugCore, WithoutFramesABatchEndsAfterItsSteps) {
    // A run to the next frame gives up after one batch; a free run parks itself after one.
    FakeGuest guest(0);
    DebugCore core(guest);
    core.start();
    EXPECT_FALSE(core.run_to_next_frame());
    EXPECT_EQ(guest.steps.load(), DebugCore::kBatchSteps);

    core.resume();
    EXPECT_TRUE(eventually([&] { return core.status().run == CoreRun::paused && core.status().parked; }));
    EXPECT_EQ(guest.steps.load(), 2 * DebugCore::kBatchSteps);
}

TEST(DebugCore, ResumeRunsUntilPausedAndRefusesTheConsoleMeanwhile) {
    FakeGuest guest(50);
    DebugCore core(guest);
    core.start();
    core.resume();
    EXPECT_EQ(core.status().run, CoreRun::running);
    // More than 500 steps at 50 per frame means the run went through at least ten frames, so a
    // frame does not end a free run.
    EXPECT_TRUE(eventually([&] { return !core.status().parked && guest.steps.load() > 500; }));
    bool ran = false;
    std::string error;
    EXPECT_FALSE(core.with_parked([&] { ran = true; }, error));
    EXPECT_FALSE(ran);
    EXPECT_EQ(error, kCoreNotParked);

    // A state request parks first.
    error.clear();
    EXPECT_TRUE(core.park(error)) << error;
    // park() returns only once the thread has stopped, so the count taken now must still hold 20
    // ms later.
    const u64 parked_at = guest.steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(guest.steps.load(), parked_at);
    EXPECT_EQ(core.status().run, CoreRun::paused);
}

TEST(DebugCore, PauseLeavesARunToNextFrameToFinish) {
    FakeGuest guest(3);
    DebugCore core(guest);
    core.start();
    // The gate is closed before the request, so the first step cannot end and the core stays in
    // stepping while the test looks at it.
    guest.held = true;
    bool reached = false;
    std::thread server([&] { reached = core.run_to_next_frame(); });
    ASSERT_TRUE(eventually([&] { return core.status().run == CoreRun::stepping && !core.status().parked; }));
    core.pause();  // gives up after its wait: the batch is held
    EXPECT_EQ(core.status().run, CoreRun::stepping);
    std::string error;
    EXPECT_FALSE(core.with_parked([] {}, error));
    EXPECT_EQ(error, kCoreNotParked);
    // The gate must open before the join, since the server thread is waiting for the frame;
    // reached may be read only after that thread has ended.
    guest.held = false;
    server.join();
    EXPECT_TRUE(reached);
    EXPECT_TRUE(core.park(error));
}

TEST(DebugCore, QuitEndsAFreeRunAndLaterRequestsReturn) {
    // Without frames the run may already have parked itself after one batch when quit() comes;
    // with a frame every 5 steps it is still going. Quit must be final in both.
    for (const u64 frame_every : {u64{0}, u64{5}}) {
        SCOPED_TRACE(frame_every);
        FakeGuest guest(frame_every);
        DebugCore core(guest);
        core.start();
        core.resume();
        ASSERT_TRUE(eventually([&] { return guest.steps.load() > 0; }));
        core.quit();
        EXPECT_EQ(core.status().run, CoreRun::quit);
        EXPECT_FALSE(core.run_to_next_frame());
        core.resume();
        EXPECT_EQ(core.status().run, CoreRun::quit);
    }
}

}  // namespace
