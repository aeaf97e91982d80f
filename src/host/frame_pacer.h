// Holds normal play to the console's frame rate. The pacer keeps an absolute deadline on the
// monotonic clock, so small delays do not add up; it sleeps to the deadline and yields the
// processor for the scheduler's last stretch. When the caller falls more than a period behind, or
// wakes more than 1.5 ms late, the lost time is dropped rather than raced back with short frames.
// Used from one thread (the one that runs the guest); it takes no locks.
#pragma once

#include "common/types.h"

namespace vantle {

// The clock and sleeps the pacer runs on; tests drive a fake one.
class PacerClock {
public:
    virtual ~PacerClock() = default;
    virtual s64 now_ns() = 0;                      // monotonic nanoseconds
    virtual void sleep_until_ns(s64 deadline) = 0; // returns at or after deadline (or a little before on a fake)
    virtual void yield() = 0;
};

// CLOCK_MONOTONIC with absolute clock_nanosleep (resumed when a signal interrupts it) and
// sched_yield.
PacerClock& monotonic_pacer_clock();

class FramePacer {
public:
    // 16,777,216 / 280,896 frames a second: the console's own rate.
    static constexpr double kConsoleRate = 16777216.0 / 280896.0;

    explicit FramePacer(double rate, PacerClock& clock = monotonic_pacer_clock());
    FramePacer(const FramePacer&) = delete;
    FramePacer& operator=(const FramePacer&) = delete;

    // A fresh period starts now.
    void reset();
    // Fraction of the running period that has passed, 0..1; 0 when uncapped.
    double phase();
    // Waits until `phase` of the running period; false without waiting when uncapped or when that
    // point lies more than `tolerance` periods in the past.
    bool wait_until_phase(double phase, double tolerance);
    // Ends the running period (and frames - 1 further ones, at most 15) and starts the next.
    void wait_for_next_frame(u64 frames = 1);

    s64 period() const { return period_; }
    s64 deadline() const { return deadline_; }

    // Set by the owner for an uncapped run: no call waits.
    bool uncapped = false;

private:
    static constexpr s64 kLateNs = 1'500'000;

    void yield_until(s64 target);

    PacerClock& clock_;
    s64 period_;
    s64 deadline_;
};

}  // namespace vantle
