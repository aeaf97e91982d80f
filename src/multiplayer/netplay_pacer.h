// The netplay loop's pacing: ticks follow the console's 59.7275 Hz on a steady-clock deadline
// (a late loop catches up by at most four frames, a longer stall restarts the schedule), and a
// poll that did nothing idles about 1 ms on a high-resolution sleep.
#pragma once

#include "common/types.h"

namespace vantle {

class GbaNetplayPacer {
public:
    static constexpr s64 kFramePeriodNs = 16742706;  // 280,896 cycles at 16.777216 MHz
    static constexpr s64 kCatchUpNs = 4 * kFramePeriodNs;

    GbaNetplayPacer() = default;
    GbaNetplayPacer(const GbaNetplayPacer&) = delete;
    GbaNetplayPacer& operator=(const GbaNetplayPacer&) = delete;

    // Steady-clock nanoseconds.
    static s64 now_ns();
    // Whether the next tick may run at `now` (always before the first tick).
    bool due(s64 now) const { return now >= deadline_; }
    // A new tick ran at `now`: the next one is due a frame period after this one's deadline.
    void ticked(s64 now);
    s64 deadline() const { return deadline_; }
    // Sleeps about 1 ms (relative, restarted when a signal interrupts it).
    void idle();

private:
    s64 deadline_ = 0;  // 0: none
};

}  // namespace vantle
