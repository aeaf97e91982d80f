// What the sound unit costs the interpreted runner: the busy-sound variant of bench_cpu (both
// squares, wave, noise, both FIFOs fed by timer DMA) run fully interpreted with the sound
// unit on, and the same image with the unit idle (detached from the I/O block, so no
// register write or timer overflow reaches it: it mixes silence and no sound DMA runs),
// alternating in one process. The host's part, draining the ring every frame, is counted.
//
//   sound_cost_bench IMAGE [FRAMES [ROUNDS [on|idle]]]   (the mode runs one side only, for profilers)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gba/audio.h"
#include "headless_console.h"

namespace {

// Seconds for `frames` frames after a warm-up of 30.
double run_once(const std::vector<u8>& rom, bool sound_on, u64 frames, u64* drained) {
    vantle::headless::Console console(rom, nullptr);
    if (!sound_on) console.bus().io.audio = nullptr;
    std::vector<gba::GbaAudio::StereoFrame> block(gba::GbaAudio::kRingFrames);
    auto drain = [&] {
        u32 rate = 0;
        const u32 max = static_cast<u32>(block.size());
        while (const u32 n = console.bus().audio.drain_stereo_sample_block(block.data(), max, rate)) {
            *drained += n;
        }
    };
    for (int i = 0; i < 30; ++i) {
        console.run_frames(1);
        drain();
    }
    const auto start = std::chrono::steady_clock::now();
    for (u64 i = 0; i < frames; ++i) {
        console.run_frames(1);
        drain();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sound_cost_bench IMAGE [FRAMES [ROUNDS]]\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<u8> rom{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (rom.size() < 192) {
        std::fprintf(stderr, "sound_cost_bench: cannot read %s\n", argv[1]);
        return 1;
    }
    const u64 frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    const std::string only = argc > 4 ? argv[4] : "";
    if (only == "on" || only == "idle") {
        u64 drained = 0;
        double best = 1e30;
        for (int r = 0; r < rounds; ++r) best = std::min(best, run_once(rom, only == "on", frames, &drained));
        std::printf("sound_%s_fps=%.1f\n", only.c_str(), static_cast<double>(frames) / best);
        return 0;
    }
    std::vector<double> on, idle;
    u64 drained_on = 0, drained_idle = 0;
    for (int r = 0; r < rounds; ++r) {
        on.push_back(run_once(rom, true, frames, &drained_on));
        idle.push_back(run_once(rom, false, frames, &drained_idle));
    }
    // The fastest round of each: the machine is shared, and noise only ever slows a run down.
    const double best_on = *std::min_element(on.begin(), on.end());
    const double best_idle = *std::min_element(idle.begin(), idle.end());
    const double fps_on = static_cast<double>(frames) / best_on;
    const double fps_idle = static_cast<double>(frames) / best_idle;
    std::printf("frames=%llu rounds=%d\n", static_cast<unsigned long long>(frames), rounds);
    std::printf("sound_on_fps=%.1f sound_idle_fps=%.1f on/idle=%.3f\n", fps_on, fps_idle, fps_on / fps_idle);
    std::printf("sound_cost=%.1f%% of the interpreted frame time\n", 100.0 * (best_on - best_idle) / best_on);
    std::printf("frames_drained_on=%llu frames_drained_idle=%llu\n", static_cast<unsigned long long>(drained_on),
                static_cast<unsigned long long>(drained_idle));
    return 0;
}
