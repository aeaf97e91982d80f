// Measurements of every present: the session health counters (late frames, hitches, the audio
// the bridge lacked or dropped while presents were regular) and the optional present-cadence
// recorder that times each SDL_RenderPresent and dumps its last 16,384 records as CSV.
// Both take counter readings from their caller, so they run on a fake clock in tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/types.h"

namespace vantle {

struct BridgeLossReading {
    u64 underrun_frames = 0;
    u64 overflow_drops = 0;
};

class SessionHealth {
public:
    static constexpr u64 kLateGapUs = 25'000;
    static constexpr u64 kHitchGapUs = 100'000;
    static constexpr u64 kIgnoredGapUs = 2'000'000;
    static constexpr u32 kHitchLinesPrinted = 20;

    // One present at performance-counter value `now`; `audio` is the bridge's cumulative loss
    // counters in callback audio mode, else null.
    void note_present(u64 now, u64 frequency, const BridgeLossReading* audio);
    // Prints the summary line (and a pending long gap as not counted), then flushes. Rates are the
    // bridge's output and input rates, 0 outside callback mode.
    void log(const char* reason, double output_rate, double input_rate);
    // Forget the previous present, so time spent away is not measured as a gap.
    void clear_previous_present() { last_present = 0; }

    std::FILE* out = stderr;

    u64 frames = 0;
    u64 late_frames = 0;
    u64 hitches = 0;
    u64 max_gap_us = 0;
    u64 last_present = 0;
    u64 first_present = 0;
    u32 hitch_lines = 0;
    u64 pending_gap_us = 0;
    u64 pending_frame = 0;
    u64 pending_end = 0;
    u64 frequency = 0;
    BridgeLossReading last_audio;
    u64 dry_frames = 0;
    u64 dropped_frames = 0;
};

struct CadenceRecord {
    u64 start = 0;
    u64 dwm_refresh = 0;  // compositor refresh count; 0 when unavailable (always, on this platform)
    u32 block_us = 0;
    u32 gap_us = 0;
    bool fullscreen = false;
};

class PresentCadence {
public:
    static constexpr std::size_t kRing = 16'384;
    static constexpr u64 kSummaryEvery = 360;

    // Sizes the ring (the one allocation) and remembers the counter frequency and CSV path.
    void start(u64 counter_frequency, std::string csv_path);
    bool on() const { return !ring.empty(); }

    // One present that ran from `before` to `after`; prints the summary every 360 records.
    void record(u64 before, u64 after, bool fullscreen, u64 refresh);
    // Writes the last min(count, 16,384) records; nothing when none were recorded.
    void dump_csv();

    std::FILE* out = stderr;
    std::vector<CadenceRecord> ring;
    u64 count = 0;
    u64 frequency = 0;
    u64 previous_start = 0;
    std::string path;

private:
    void summarise();
};

// Element floor((n - 1) x p) of the values in ascending order; 0 for none. Reorders `values`.
u32 cadence_percentile(std::vector<u32>& values, double p);

}  // namespace vantle
