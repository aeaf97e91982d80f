#include "host/frame_pacer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <sched.h>
#include <sys/prctl.h>

namespace vantle {

namespace {

class MonotonicClock final : public PacerClock {
public:
    s64 now_ns() override {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<s64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }
    void sleep_until_ns(s64 deadline) override {
        // The kernel may otherwise defer a wake-up by its default 50 us of timer slack; the
        // nearest thing here to raising the system timer resolution.
        thread_local const bool tight_slack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
        static_cast<void>(tight_slack);
        const timespec at{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    void yield() override { sched_yield(); }
};

s64 period_for(double rate) {
    // A missing or nonsensical rate paces at the console's own.
    if (!(rate > 0.0)) return 16'742'706;
    return static_cast<s64>(1'000'000'000.0 / rate + 0.5);
}

}  // namespace

PacerClock& monotonic_pacer_clock() {
    static MonotonicClock clock;
    return clock;
}

FramePacer::FramePacer(double rate, PacerClock& clock)
    : clock_(clock), period_(period_for(rate)), deadline_(clock.now_ns() + period_) {}

void FramePacer::reset() { deadline_ = clock_.now_ns() + period_; }

double FramePacer::phase() {
    if (uncapped) return 0.0;
    const double p = static_cast<double>(clock_.now_ns() - (deadline_ - period_)) / static_cast<double>(period_);
    return std::clamp(p, 0.0, 1.0);
}

void FramePacer::yield_until(s64 target) {
    while (clock_.now_ns() < target) clock_.yield();
}

bool FramePacer::wait_until_phase(double p, double tolerance) {
    if (uncapped) return false;
    const s64 target = (deadline_ - period_) + static_cast<s64>(static_cast<double>(period_) * p);
    const s64 slack = static_cast<s64>(static_cast<double>(period_) * tolerance);
    const s64 now = clock_.now_ns();
    if (target + slack < now) return false;
    if (now >= target) return true;
    // Sleep to 1.5 ms before the point, then yield: the sleep may end late, the yields barely.
    if (target - now > kLateNs && target - kLateNs > clock_.now_ns()) clock_.sleep_until_ns(target - kLateNs);
    yield_until(target);
    return true;
}

void FramePacer::wait_for_next_frame(u64 frames) {
    if (uncapped) {
        deadline_ = clock_.now_ns();
        return;
    }
    if (frames > 1) deadline_ += static_cast<s64>(std::min<u64>(frames - 1, 15)) * period_;
    s64 now = clock_.now_ns();
    if (now > deadline_ + period_) {
        // More than a whole period behind: restart the schedule instead of bursting.
        deadline_ = now + period_;
        return;
    }
    if (now < deadline_) clock_.sleep_until_ns(deadline_);
    yield_until(deadline_);
    now = clock_.now_ns();
    deadline_ = now > deadline_ + kLateNs ? now + period_ : deadline_ + period_;
}

}  // namespace vantle
