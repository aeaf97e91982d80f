// The PC sampler: with VANTLE_SAMPLE set, a thread counts the guest program counter every
// 250 µs and the histogram is printed at exit (and every VANTLE_SAMPLE_LIVE_SECONDS while the
// guest runs). The sampler reads R[15] atomically; it is the histogram's only writer while
// it runs, and the exit print reads it after the join. One sampler per process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gba/ppu.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

constexpr auto kSamplePeriod = std::chrono::microseconds(250);
constexpr size_t kTopEntries = 30;

struct PcSampler {
    std::unordered_map<u32, u64> hist;
    std::atomic<bool> sampling{false};
    std::thread thread;
    double live_seconds = 0;
};
PcSampler g_sampler;

void dump_sample_hist(const char* label) {
    std::vector<std::pair<u32, u64>> entries(g_sampler.hist.begin(), g_sampler.hist.end());
    u64 total = 0;
    for (const auto& e : entries) total += e.second;
    if (total == 0) return;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::fprintf(stderr, "[sample] %s samples=%llu current_pc=0x%08X cpsr=0x%08X cycles=%llu", label,
                 static_cast<unsigned long long>(total), sample_guest_pc(), g_cpu.cpsr,
                 static_cast<unsigned long long>(g_runtime_cycles));
    if (const gba::GbaPpu* ppu = active_ppu())
        std::fprintf(stderr, " ppu_frame=%llu vcount=%u", static_cast<unsigned long long>(ppu->frame_counter), ppu->vcount);
    std::fputc('\n', stderr);
    const size_t shown = std::min(entries.size(), kTopEntries);
    for (size_t i = 0; i < shown; ++i) {
        const SymbolSuffix name = function_suffix(entries[i].first);
        std::fprintf(stderr, "  0x%08X%s  %5.2f%%  (%llu)\n", entries[i].first, name.text,
                     100.0 * static_cast<double>(entries[i].second) / static_cast<double>(total),
                     static_cast<unsigned long long>(entries[i].second));
    }
    std::fflush(stderr);
}

void sample_loop() {
    using clock = std::chrono::steady_clock;
    const auto live = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(g_sampler.live_seconds));
    auto next_live = clock::now() + live;
    while (g_sampler.sampling.load()) {
        ++g_sampler.hist[sample_guest_pc()];
        if (g_sampler.live_seconds > 0 && clock::now() >= next_live) {
            dump_sample_hist("live");
            next_live += live;
        }
        // sleep_for continues with the remaining time when a signal interrupts it.
        std::this_thread::sleep_for(kSamplePeriod);
    }
}

void stop_sampler_at_exit() {
    g_sampler.sampling.store(false);
    if (g_sampler.thread.joinable()) g_sampler.thread.join();
    dump_sample_hist("exit");
}

}  // namespace

bool pc_sampler_running() { return g_sampler.sampling.load(std::memory_order_relaxed); }

void start_pc_sampler_once() {
    static const bool wanted = std::getenv("VANTLE_SAMPLE") != nullptr;
    if (!wanted) return;
    if (g_sampler.sampling.exchange(true)) return;
    const char* live = std::getenv("VANTLE_SAMPLE_LIVE_SECONDS");
    g_sampler.live_seconds = live != nullptr ? std::strtod(live, nullptr) : 0;
    g_sampler.thread = std::thread(&sample_loop);
    std::atexit(&stop_sampler_at_exit);
}

}  // namespace vantle
