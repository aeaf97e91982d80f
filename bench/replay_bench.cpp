// The diagnostic replay's cost on the emulation thread: time inside frame_end and frame_begin
// per frame over 6,000 frames, with regions of the console's real sizes changed every frame and a
// checkpoint the size of the machine's memories (a stand-in for a save state). Prints the
// figures, and the mean against the console's frame period.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "debug/diagnostic_replay.h"
#include "debug/replay_hash.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 6000;
// A console frame is 280,896 cycles at 16.777216 MHz, which gives 16.742706 ms. It serves only as
// the divisor for the printed share, not for pacing.
constexpr double kConsoleFrameNs = 16'742'706.0;
// Frames are paced 2 ms apart, eight times the console's rate: faster than that the worker (and
// the disk) is outrun on purpose, and the recorder would skip frames as gaps.
constexpr auto kFramePace = std::chrono::milliseconds(2);

// The regions callback hands out pointers into bytes, so the loop refills each vector in place.
// Resizing one after recording starts would invalidate pointers already given out.
struct Region {
    const char* name;
    std::vector<u8> bytes;
    bool bookkeeping;
};

// Counts CPU time of the calling thread alone, so sleeping between frames adds almost nothing.
double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// User plus system time of all threads in the process. Seconds and microseconds are summed in
// microseconds, then scaled to nanoseconds: 1 s and 500,000 us give 1.5e9.
double process_cpu_ns() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    // The directory is deleted with its contents at the end, so an argument should name one kept
    // for this bench.
    const std::string dir = argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "vantle-replay-bench").string();
    const auto hash_start = Clock::now();
    // Hashed once before recording and timed by itself, so its cost stays out of the per-frame
    // figures.
    const std::string exe_hash = vantle::diagnostic_executable_hash();
    const double hash_ms = std::chrono::duration<double, std::milli>(Clock::now() - hash_start).count();

    std::vector<Region> regions = {{"EWRAM", std::vector<u8>(256 << 10), false}, {"IWRAM", std::vector<u8>(32 << 10), false},
                                   {"CPU", std::vector<u8>(180), false},          {"IO", std::vector<u8>(1024), false},
                                   {"call-stack", std::vector<u8>(256), true},    {"VRAM", std::vector<u8>(96 << 10), false},
                                   {"palette", std::vector<u8>(1024), false},     {"OAM", std::vector<u8>(1024), false}};
    std::vector<u8> battery(128 << 10, 0xFF);
    // The host callbacks capture these by reference. Advancing them in the loop is what the
    // recorder sees as the guest moving on.
    u64 frame = 0, save_counter = 0;

    vantle::DiagnosticReplayHost host;
    host.frame_counter = [&] { return frame; };
    host.identity_epoch = [] { return u64{0}; };
    // Builds the checkpoint by joining all regions and the battery: 396,724 + 131,072 = 527,796
    // bytes. Clearing first lets the caller reuse its buffer.
    host.save_machine = [&](std::vector<u8>& out, std::string&) {
        out.clear();
        for (const Region& r : regions) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        out.insert(out.end(), battery.begin(), battery.end());
        return true;
    };
    host.timing_text = [&] { return std::to_string(frame * 280896) + " " + std::to_string(frame) + " 0 0 0"; };
    host.regions = [&](std::vector<vantle::DiagnosticRegion>& out) {
        for (const Region& r : regions) out.push_back({r.name, r.bytes.data(), r.bytes.size(), r.bookkeeping});
    };
    host.battery_bytes = [&](std::vector<u8>& out) { out = battery; };
    host.save_change_counter = [&] { return save_counter; };
    // The lowest key bit flips each frame (0x3FF on frame 0, 0x3FE on frame 1), so no two
    // neighbouring frames have equal input.
    host.capture_input = [&](vantle::DiagnosticFrameInput& in) { in.keys = static_cast<u16>(0x3FF ^ (frame & 1)); };
    host.native_delta = [] { return std::string(); };
    host.native_set = [] { return std::string(); };
    host.end_native_parking = [] {};

    vantle::DiagnosticReplayConfig config;
    config.replays_dir = dir;
    config.executable_hash = exe_hash;
    config.engine_revision = vantle::diagnostic_engine_revision();
    config.game_title = "replay bench";
    vantle::DiagnosticReplay replay;
    if (!replay.start_recording(config, std::move(host))) return 1;

    std::vector<double> per_frame_ns;
    per_frame_ns.reserve(kFrames);
    double checkpoint_ns_max = 0, checkpoint_ns_sum = 0;
    int checkpoints = 0;
    // Both clocks start together, since the worker's share is later found by subtracting one from
    // the other.
    const double cpu_start = process_cpu_ns(), main_cpu_start = thread_cpu_ns();
    double main_outside_ns = 0;
    auto next_frame = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        // Deadlines advance from the previous deadline, not from the current time, so a slow frame
        // is caught up instead of shifting the later ones.
        next_frame += kFramePace;
        const auto t0 = Clock::now();
        replay.frame_end();
        replay.frame_begin('h');
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        per_frame_ns.push_back(ns);
        // Samples iterations 0, 600 and so on to 5,400, ten in all. The figure describes
        // checkpoints only while this step matches the frames on which the recorder takes them.
        // These samples also stay in the overall mean and maximum.
        if (i % 600 == 0) {
            checkpoint_ns_max = std::max(checkpoint_ns_max, ns);
            checkpoint_ns_sum += ns;
            ++checkpoints;
        }
        // The guest's frame: every region changes.
        const double guest0 = thread_cpu_ns();
        ++frame;
        // The fill value moves by 31 modulo 256 each frame, so every byte differs from the frame
        // before.
        for (Region& r : regions) std::fill(r.bytes.begin(), r.bytes.end(), static_cast<u8>(frame * 31 + r.bytes.size()));
        // Frames 300, 600 up to 6,000 change one battery byte and raise the counter with it: frame
        // 300 writes 44 at index 300. The comma keeps both actions under the if.
        if (frame % 300 == 0) battery[frame % battery.size()] = static_cast<u8>(frame), ++save_counter;
        main_outside_ns += thread_cpu_ns() - guest0;
        std::this_thread::sleep_until(next_frame);
    }
    const double main_cpu = thread_cpu_ns() - main_cpu_start;
    // Shutdown comes before the process clock is read again, so CPU time spent finishing the
    // recording counts towards the worker figure.
    replay.shutdown();
    const double worker_cpu = process_cpu_ns() - cpu_start - main_cpu;

    double sum = 0;
    for (double ns : per_frame_ns) sum += ns;
    std::vector<double> sorted = per_frame_ns;
    std::sort(sorted.begin(), sorted.end());
    const double mean = sum / kFrames;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // The byte total is written out by hand and must follow the region table; the 3 stands for IO,
    // palette and OAM at 1 KiB each.
    std::printf("replay_bench frames=%d regions_bytes=%zu\n", kFrames,
                static_cast<size_t>(256 + 32 + 96 + 3) * 1024 + 180 + 256);
    // With 6,000 sorted samples the median is index 3,000 and the 99th percentile index 5,940.
    std::printf("boundary_mean_ns=%.0f median_ns=%.0f p99_ns=%.0f max_ns=%.0f\n", mean, sorted[kFrames / 2],
                sorted[kFrames * 99 / 100], sorted.back());
    std::printf("boundary_share_of_console_frame=%.3f%%\n", 100.0 * mean / kConsoleFrameNs);
    std::printf("checkpoint_frame_mean_ns=%.0f max_ns=%.0f (%d checkpoints)\n", checkpoint_ns_sum / checkpoints,
                checkpoint_ns_max, checkpoints);
    // The main thread's figure is its loop CPU less the guest's fills, so it still includes clock
    // reads and sleep calls.
    std::printf("worker_cpu_per_frame_ns=%.0f main_cpu_in_replay_per_frame_ns=%.0f\n", worker_cpu / kFrames,
                (main_cpu - main_outside_ns) / kFrames);
    std::printf("executable_hash=%s hash_ms=%.1f peak_rss_kib=%ld\n", exe_hash.c_str(), hash_ms, ru.ru_maxrss);
    // With an error code, a failed removal does not throw and the run still exits with 0.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
