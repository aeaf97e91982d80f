// What presenting a frame and resampling its sound cost the host window:
//  - `present` at scale 3 through a correcting colour table, on SDL's software renderer (dummy
//    video driver) and on its opengl renderer (offscreen driver through Mesa), with the picture a
//    cartridge image draws in our console;
//  - `rab_pull` at 65,536 Hz stereo into 48,000 Hz, as a multiple of real time on one core;
//  - the audio latency: the bridge fill when output starts and once settled, the device buffer,
//    and how long the settling takes (simulated clocks, no drift);
//  - the peer emulator's frame rate on the same image in the same run, when its probe is there.
//
//   host_present_bench IMAGE [PRESENTS [PEER_PROBE]]
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "headless_console.h"
#include "host/audio_bridge.h"
#include "host/host_window.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PresentFigures {
    std::string renderer;
    double mean_ms = 0.0, p50_ms = 0.0, p95_ms = 0.0;
};

bool present_cost(const char* driver, const std::vector<u8>& picture, int presents, PresentFigures& out) {
    setenv("SDL_VIDEODRIVER", driver, 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    vantle::HostWindow window;
    if (!window.open(3, 240, 160, "bench", "frontlit", false, false, false, false, 0)) return false;
    for (int i = 0; i < 30; ++i) window.present(picture.data());
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(presents));
    for (int i = 0; i < presents; ++i) {
        const auto start = Clock::now();
        window.present(picture.data());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    window.close();
    SDL_Quit();
    double sum = 0.0;
    for (double v : ms) sum += v;
    std::sort(ms.begin(), ms.end());
    out.renderer = std::string(driver) == "dummy" ? "software" : "opengl";
    out.mean_ms = sum / static_cast<double>(ms.size());
    out.p50_ms = ms[ms.size() / 2];
    out.p95_ms = ms[ms.size() * 95 / 100];
    return true;
}

rab_config host_bridge(double input_rate, double output_rate) {
    rab_config c;
    rab_config_defaults(&c);
    c.input_rate = input_rate;
    c.output_rate = output_rate;
    c.target_fill_ms = 60.0;
    c.prime_fill_ms = 250.0;
    return c;
}

// Seconds of output produced per second of one core, pulling 1,024-frame buffers.
double pull_speed() {
    rab_bridge b{};
    const rab_config c = host_bridge(65536, 48000);
    rab_init(&b, &c);
    std::vector<s16> block(1097 * 2);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<s16>((i * 37) % 20000 - 10000);
    std::vector<s16> out(1024 * 2);
    for (int i = 0; i < 20; ++i) rab_push(&b, block.data(), 1097);
    const double seconds = 60.0;
    const int pulls = static_cast<int>(seconds * 48000 / 1024);
    double pull_s = 0.0;
    double owed = 0.0;
    for (int i = 0; i < pulls; ++i) {
        for (owed += 1024.0 * 65536.0 / 48000.0; owed >= 1097.0; owed -= 1097.0) rab_push(&b, block.data(), 1097);
        const auto start = Clock::now();
        rab_pull(&b, out.data(), 1024);
        pull_s += std::chrono::duration<double>(Clock::now() - start).count();
    }
    rab_free(&b);
    return seconds / pull_s;
}

struct Latency {
    double start_fill_ms = 0.0;
    double settled_fill_ms = 0.0;
    double settle_s = 0.0;
};

// Frame-sized pushes against 1,024-frame pulls on simulated clocks with no drift; settled means
// the smoothed fill stays within 2 ms of the target from then on.
Latency latency() {
    rab_bridge b{};
    const rab_config c = host_bridge(65536, 48000);
    rab_init(&b, &c);
    std::vector<s16> block(1100 * 2, 1000);
    std::vector<s16> out(1024 * 2);
    const double frame_period = 280896.0 / 16777216.0;
    const double per_block = 65536.0 * frame_period;
    double next_push = 0.0, next_pull = 0.0, owed = 0.0, smoothed = 0.0;
    Latency l;
    bool started = false;
    double last_outside = 0.0;
    while (next_pull < 240.0) {
        if (next_push <= next_pull) {
            owed += per_block;
            const int n = static_cast<int>(owed);
            owed -= n;
            rab_push(&b, block.data(), n);
            next_push += frame_period;
            continue;
        }
        rab_pull(&b, out.data(), 1024);
        const double fill = b.stats.last_fill_ms;
        if (!started && b.primed) {
            started = true;
            l.start_fill_ms = fill;
            smoothed = fill;
        }
        smoothed += 0.05 * (fill - smoothed);
        if (started && (smoothed < 58.0 || smoothed > 62.0)) last_outside = next_pull;
        next_pull += 1024.0 / 48000.0;
    }
    l.settled_fill_ms = smoothed;
    l.settle_s = last_outside;
    rab_free(&b);
    return l;
}

double peer_fps(const char* probe, const char* image) {
    if (probe[0] == '\0') return 0.0;
    const std::string command = std::string(probe) + " '" + image + "' -n 3000 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0.0;
    char line[512];
    double fps = 0.0;
    while (std::fgets(line, sizeof(line), pipe)) {
        const char* at = std::strstr(line, "fps=");
        if (at) fps = std::atof(at + 4);
    }
    pclose(pipe);
    return fps;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: host_present_bench IMAGE [PRESENTS [PEER_PROBE]]\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<u8> rom{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (rom.size() < 192) {
        std::fprintf(stderr, "host_present_bench: cannot read %s\n", argv[1]);
        return 1;
    }
    const int presents = argc > 2 ? std::max(10, std::atoi(argv[2])) : 600;
    const char* probe = argc > 3 ? argv[3] : "";

    std::vector<u8> picture;
    {
        vantle::headless::Console console(rom, nullptr);
        console.run_frames(120);
        const u8* frame = console.ppu().latched_framebuffer();
        picture.assign(frame, frame + 240 * 160 * 3);
    }
    // The window's own lines go to standard error; only the figures to standard output.
    std::fflush(stderr);
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;

    const double peer_before = peer_fps(probe, argv[1]);
    std::vector<PresentFigures> figures;
    for (const char* driver : {"dummy", "offscreen"}) {
        PresentFigures f;
        if (present_cost(driver, picture, presents, f)) figures.push_back(f);
    }
    const double peer_after = peer_fps(probe, argv[1]);
    const double peer = (peer_before + peer_after) / 2.0;

    std::printf("image=%s presents=%d scale=3 screen=frontlit\n", argv[1], presents);
    for (const PresentFigures& f : figures) {
        std::printf("present renderer=%s mean_ms=%.3f p50_ms=%.3f p95_ms=%.3f", f.renderer.c_str(), f.mean_ms,
                    f.p50_ms, f.p95_ms);
        if (peer > 0.0) std::printf(" peer_frame_ms=%.3f present_per_peer_frame=%.2f", 1000.0 / peer, f.mean_ms * peer / 1000.0);
        std::printf("\n");
    }
    if (peer > 0.0) std::printf("peer fps=%.1f (before %.1f, after %.1f)\n", peer, peer_before, peer_after);
    std::printf("rab_pull 65536->48000 stereo: %.0fx real time\n", pull_speed());
    const Latency l = latency();
    std::printf("audio latency: start fill %.1f ms, settled fill %.1f ms, device buffer %.1f ms (1024 frames at 48000 Hz), "
                "settled after %.1f s\n",
                l.start_fill_ms, l.settled_fill_ms, 1024.0 * 1000.0 / 48000.0, l.settle_s);
    return 0;
}
