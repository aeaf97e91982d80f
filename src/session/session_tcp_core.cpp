/*
 * Runs the guest on its own thread as a small state machine. Requests set the run state under the
 * mutex and notify; the thread copies that state, drops the lock for one batch of steps, then
 * retakes it to store the result. A frame request waits for its done flag, and a pause waits for
 * the parked flag.
 */
#include "session/session_tcp_core.h"

#include "host/platform.h"

namespace vantle::session {

namespace {

constexpr u64 kCoreStackBytes = 0x200000;

}  // namespace

void DebugCore::start() {
    // A second start is ignored; assigning over a joinable std::thread would terminate the
    // program.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { thread_main(); });
}

void DebugCore::thread_main() {
    host_stack_guard_arm_current(kCoreStackBytes);
    host_alternate_signal_stack_current();
    std::unique_lock lock(mutex_);
    while (true) {
        parked_ = state_ == CoreRun::paused;
        if (parked_) {
            changed_.notify_all();
            // Timed, so the park is announced again at least every few milliseconds.
            const auto deadline = std::chrono::steady_clock::now() + kParkAnnounce;
            // The wait releases the mutex while it sleeps. A timeout with the state still paused
            // returns false and loops back to announce again.
            if (!changed_.wait_until(lock, deadline, [this] { return state_ != CoreRun::paused; })) continue;
        }
        const CoreRun mode = state_;
        if (mode == CoreRun::quit) {
            parked_ = false;
            return;
        }
        parked_ = false;
        // Unlocked while the guest runs, so that pause, status and quit can get the mutex during a
        // batch.
        lock.unlock();
        const bool frame = run_batch();
        lock.lock();
        // Only the state this batch ran under is taken back: a quit or a new request that came
        // meanwhile stays, so neither is lost.
        if (mode == CoreRun::stepping) {
            frame_reached_ = frame;
            request_done_ = true;
            // If quit arrives during a stepping batch, the state is no longer stepping, so it
            // stays quit and the next pass ends the thread.
            if (state_ == CoreRun::stepping) state_ = CoreRun::paused;
            changed_.notify_all();
        } else if (!frame) {
            if (state_ == CoreRun::running) state_ = CoreRun::paused;
            changed_.notify_all();
        }
    }
}

// Stops right after the step that changes the counter: if it goes from 5 to 6 on the third step,
// the batch ends there with true. Using up all batch steps without a change gives false.
bool DebugCore::run_batch() {
    const u64 start = guest_.vblank_starts();
    for (u64 i = 0; i < batch_steps_; ++i) {
        guest_.step();
        if (guest_.vblank_starts() != start) return true;
    }
    return false;
}

bool DebugCore::run_to_next_frame() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || state_ == CoreRun::quit) return false;
    // Cleared under the same lock that sets the state, so a result left by an earlier request
    // cannot satisfy this wait. A free-running batch already in progress finishes first.
    request_done_ = false;
    state_ = CoreRun::stepping;
    changed_.notify_all();
    changed_.wait(lock, [this] { return request_done_; });
    return frame_reached_;
}

void DebugCore::resume() {
    const std::lock_guard lock(mutex_);
    // Quit is final: neither this nor a frame request can revive the core.
    if (state_ == CoreRun::quit) return;
    state_ = CoreRun::running;
    changed_.notify_all();
}

void DebugCore::pause() {
    std::unique_lock lock(mutex_);
    if (state_ == CoreRun::running) state_ = CoreRun::paused;
    changed_.notify_all();
    // A thread that was never started cannot be waited for.
    if (!thread_.joinable()) return;
    changed_.wait_for(lock, kParkWait, [this] { return parked_locked(); });
}

bool DebugCore::park(std::string& error) {
    pause();
    const std::lock_guard lock(mutex_);
    // Checked afresh because pause gives no result: its wait may have timed out, or a step may
    // still be running.
    if (parked_locked()) return true;
    error = kCoreNotParked;
    return false;
}

bool DebugCore::with_parked(const std::function<void()>& work, std::string& error) {
    {
        const std::lock_guard lock(mutex_);
        if (!parked_locked()) {
            error = kCoreNotParked;
            return false;
        }
    }
    // The mutex is already released here, so `work` may itself call methods that lock it.
    work();
    return true;
}

void DebugCore::quit() {
    {
        const std::lock_guard lock(mutex_);
        state_ = CoreRun::quit;
        changed_.notify_all();
    }
    // Joined outside the lock, since the thread needs the mutex to see the quit and leave. The
    // joinable test lets the destructor repeat an explicit quit.
    if (thread_.joinable()) thread_.join();
}

DebugCore::Status DebugCore::status() {
    const std::lock_guard lock(mutex_);
    // Both are read under one lock. Paused with parked false means that the last batch is still
    // finishing.
    return {state_, parked_};
}

}  // namespace vantle::session
