// The core thread of a headless debug run: the guest runs on it only when the debug server asks
// (run, run to the next frame), and it parks between requests so the server can touch the
// console. The server's thread is the only caller of the public functions; the two share the
// run state under one mutex, and every change is followed by a notify-all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/types.h"

namespace vantle::session {

// What the core thread drives: one guest step and the counter whose change marks a new frame.
class CoreGuest {
public:
    virtual ~CoreGuest() = default;
    virtual void step() = 0;
    virtual u64 vblank_starts() const = 0;
};

enum class CoreRun : s32 { paused = 0, running = 1, stepping = 2, quit = 3 };

// The refusal of every console request while the core is not parked (the dash is U+2014).
inline constexpr char kCoreNotParked[] = "core not parked (running/wedged) \xE2\x80\x94 pause first";

class DebugCore {
public:
    static constexpr u64 kBatchSteps = 2'000'000;  // steps without a frame before the core parks itself
    static constexpr std::chrono::milliseconds kParkAnnounce{4};
    static constexpr std::chrono::seconds kParkWait{2};

    explicit DebugCore(CoreGuest& guest, u64 batch_steps = kBatchSteps) : guest_(guest), batch_steps_(batch_steps) {}
    ~DebugCore() { quit(); }
    DebugCore(const DebugCore&) = delete;
    DebugCore& operator=(const DebugCore&) = delete;

    // Starts the thread, parked.
    void start();
    // Runs the guest up to the next frame; true when one was reached within one batch.
    bool run_to_next_frame();
    void resume();
    // Turns a free run into a park and waits up to two seconds for the thread to settle; a run to
    // the next frame in progress is left to finish.
    void pause();
    // Pauses, then true when the core is parked; false with kCoreNotParked.
    bool park(std::string& error);
    // Runs `work` on the calling thread when the core is parked (nothing can start it meanwhile:
    // only the caller changes the run state); false with kCoreNotParked, `work` not run.
    bool with_parked(const std::function<void()>& work, std::string& error);
    // Ends and joins the thread; a batch in progress finishes first.
    void quit();

    struct Status {
        CoreRun run = CoreRun::paused;
        bool parked = true;
    };
    Status status();

private:
    void thread_main();
    bool run_batch();
    bool parked_locked() const { return state_ == CoreRun::paused && parked_; }

    CoreGuest& guest_;
    const u64 batch_steps_;
    std::mutex mutex_;
    std::condition_variable changed_;
    CoreRun state_ = CoreRun::paused;
    bool parked_ = true;
    bool request_done_ = false;
    bool frame_reached_ = true;
    std::thread thread_;
};

}  // namespace vantle::session
