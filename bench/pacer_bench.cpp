// The frame pacer alone: 600 waits at the console's rate on the real clock. Prints the mean
// period against the target, the lateness of the returns and the processor time the waits used
// (sleeping costs none; the yield loop after each sleep does).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "host/frame_pacer.h"

namespace {

s64 thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<s64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    const int waits = argc > 1 ? std::max(2, std::atoi(argv[1])) : 600;
    auto& clock = vantle::monotonic_pacer_clock();
    vantle::FramePacer pacer(vantle::FramePacer::kConsoleRate, clock);
    std::vector<s64> returns;
    std::vector<s64> lateness;
    returns.reserve(static_cast<std::size_t>(waits));
    lateness.reserve(static_cast<std::size_t>(waits));
    const s64 cpu_before = thread_cpu_ns();
    for (int i = 0; i < waits; ++i) {
        const s64 deadline = pacer.deadline();
        pacer.wait_for_next_frame(1);
        const s64 now = clock.now_ns();
        returns.push_back(now);
        lateness.push_back(now - deadline);
    }
    const s64 cpu = thread_cpu_ns() - cpu_before;
    const double mean_period =
        static_cast<double>(returns.back() - returns.front()) / static_cast<double>(returns.size() - 1);
    std::sort(lateness.begin(), lateness.end());
    const auto at = [&](double q) { return lateness[static_cast<std::size_t>(q * static_cast<double>(lateness.size() - 1))]; };
    const double target = static_cast<double>(pacer.period());
    std::printf("waits=%d target_period_ns=%.0f mean_period_ns=%.1f off_by=%.4f%%\n", waits, target, mean_period,
                (mean_period - target) / target * 100.0);
    std::printf("lateness_ns median=%lld p99=%lld max=%lld\n", static_cast<long long>(at(0.5)),
                static_cast<long long>(at(0.99)), static_cast<long long>(lateness.back()));
    std::printf("cpu_ms=%.3f (%.2f%% of the run's wall time)\n", static_cast<double>(cpu) / 1e6,
                static_cast<double>(cpu) / static_cast<double>(returns.back() - returns.front()) * 100.0);
    return 0;
}
