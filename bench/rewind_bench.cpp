// The rewind history's cost on a running console: a busy program booted in-process as the
// session does it runs 3,000 frames with a capture due every frame (rewind at 10 s, interval
// 15: at most 41 points) or without rewind, then rewinds and writes one autosave.
// Usage: rewind_bench ROM BIOS on|off [frames]. Prints the figures; peak memory (maximum
// resident set) is compared between an "on" and an "off" process, and printed once before
// the rewinds too (a rewind's load adds its own scratch units).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "session/rewind_history.h"
#include "session/session.h"
#include "session/session_seams.h"
#include "session/state_slots.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantle::session::Session;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reads the first word of sha1sum's output, the 40 hex digits; the 41st byte holds the terminator.
// If the pipe cannot be opened or yields no word, the result is an empty string.
std::string sha1_of(const std::string& path) {
    const std::string command = "sha1sum '" + path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    char digest[41] = {};
    if (pipe == nullptr || std::fscanf(pipe, "%40s", digest) != 1) digest[0] = '\0';
    if (pipe != nullptr) pclose(pipe);
    return digest;
}

struct Figures {
    std::vector<double> captures;  // microseconds
    u64 frames = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: rewind_bench ROM BIOS on|off [frames]\n");
        return 2;
    }
    const std::string rom = argv[1];
    const std::string bios = argv[2];
    // Only the exact word "on" enables rewind; any other word runs without it.
    const bool with_rewind = std::string(argv[3]) == "on";
    const u64 frames = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 3000;
    ::setenv("VANTLE_FORCE_INTERP", "1", 1);
    ::setenv("VANTLE_DIAGNOSTICS", "0", 1);

    // The process id keeps an "on" and an "off" run from sharing files when they overlap.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rewind_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string sha1 = sha1_of(rom);
    vantle::RunOptions options{};
    options.title = "Bench";
    // This points into sha1, which therefore stays a named local declared before the session.
    options.expected_rom_sha1 = sha1.c_str();
    Session s(options);
    const std::string program = (dir / "bench").string();
    const std::string save = (dir / "bench.sav").string();
    // The array borrows its pointers from the strings above, so they must stay alive and unchanged
    // through boot.
    std::vector<const char*> words = {program.c_str(), "--no-window", "--quiet", "--rom", rom.c_str(),
                                      "--bios",        bios.c_str(),  "--save",  save.c_str()};
    // Here -1 means the session is ready to be stepped; any other result ends the bench.
    if (vantle::session::boot(s, static_cast<int>(words.size()), words.data()) != -1) return 1;
    s.args.state_dir = dir.string();
    // Ten seconds at about 60 frames a second is 600 frames, and 600 / 15 is 40 steps, hence 41
    // points with both ends counted. Zero seconds is the "off" setting.
    s.rewind.configure(with_rewind ? 10 : 0, 15, s.frames_completed());

    Figures f;
    u64 seen = s.frames_completed();
    std::size_t most_points = 0;
    u64 most_bytes = 0;
    const Clock::time_point start = Clock::now();
    while (s.frames_completed() < frames) {
        vantle::session::step_guest(s);
        const u64 now = s.frames_completed();
        // A step can return without completing a frame. Skipping those keeps each frame to one
        // check for a due capture.
        if (now == seen) continue;
        seen = now;
        // Asking first keeps frames without a capture out of the samples, which would otherwise
        // pull the mean and median down.
        if (!s.rewind.capture_due(now)) continue;
        const Clock::time_point t0 = Clock::now();
        vantle::session::capture_rewind_if_due(s, now);
        f.captures.push_back(micros(Clock::now() - t0));
        // The history's size is summed after the timer has stopped, so this walk adds to
        // run_seconds but not to the capture times. The peak is tracked because a later total may
        // be smaller.
        u64 bytes = 0;
        for (const auto& point : s.rewind.points()) bytes += point.bytes.size();
        most_points = std::max(most_points, s.rewind.points().size());
        most_bytes = std::max(most_bytes, bytes);
    }
    const double run_seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("rewind=%s frames=%llu run_seconds=%.3f\n", with_rewind ? "on" : "off",
                static_cast<unsigned long long>(frames), run_seconds);
    // Without captures there is nothing to index or rewind to, so the whole block, rewinds
    // included, is skipped.
    if (!f.captures.empty()) {
        std::vector<double> sorted = f.captures;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (const double c : sorted) sum += c;
        // The percentile index stays in range for any non-empty list: 200 samples give 198, one
        // sample gives 0. The last figure spreads the total capture time over all requested
        // frames, not just those that captured.
        std::printf("captures=%zu capture_us mean=%.1f median=%.1f p99=%.1f max=%.1f per_frame_us=%.2f\n",
                    sorted.size(), sum / static_cast<double>(sorted.size()), sorted[sorted.size() / 2],
                    sorted[sorted.size() * 99 / 100], sorted.back(), sum / static_cast<double>(frames));
        std::printf("history_points_max=%zu history_bytes_max=%llu container_bytes=%zu\n", most_points,
                    static_cast<unsigned long long>(most_bytes), s.rewind.points().back().bytes.size());
        // The maximum resident set never falls, so it has to be read before the rewinds can raise
        // it.
        rusage captured{};
        getrusage(RUSAGE_SELF, &captured);
        std::printf("peak_rss_kib_before_rewinds=%ld\n", captured.ru_maxrss);
        std::vector<double> rewinds;
        for (int i = 0; i < 5; ++i) {
            // Play on a little so a point a second back exists, then step back.
            const u64 target = s.frames_completed() + 90;
            while (s.frames_completed() < target) {
                vantle::session::step_guest(s);
                // Captures continue here so the history keeps up with play, but they are not added
                // to the samples printed above.
                vantle::session::capture_rewind_if_due(s, s.frames_completed());
            }
            const Clock::time_point t0 = Clock::now();
            if (!vantle::session::rewind(s)) return 1;
            rewinds.push_back(micros(Clock::now() - t0));
        }
        std::sort(rewinds.begin(), rewinds.end());
        std::printf("rewinds=%zu rewind_us median=%.1f max=%.1f\n", rewinds.size(), rewinds[rewinds.size() / 2],
                    rewinds.back());
    }
    // The autosave runs in both modes, so its time can be compared between an "on" and an "off"
    // process.
    const Clock::time_point t0 = Clock::now();
    vantle::session::autosave(s, s.frames_completed());
    std::printf("autosave_us=%.1f\n", micros(Clock::now() - t0));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kib=%ld\n", usage.ru_maxrss);
    // Pushes the figures out before teardown, so they are not lost in the buffer if shutting down
    // ends the process early.
    std::fflush(stdout);

    // The active PPU and bus are cleared while the session still exists, so the shutdown calls
    // below do not run with them set. The session itself is destroyed only when main returns.
    vantle::set_active_ppu(nullptr);
    vantle::set_active_bus(nullptr);
    // The overlay loader is shut down only if the runtime was started, and before the runtime
    // itself.
    if (s.runtime_started) vantle::session_seams::overlay_loader_shutdown();
    runtime_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
