/*
 * Measures the timing of frame presents and reports it as log lines and a CSV file, working from
 * counter readings its caller hands in. The session counters hold each gap back for one call:
 * note_present stores it as pending and judges it on the following call, while log discards one
 * still pending, so the wait just before a report stays out of the totals. The cadence recorder
 * has to be started before it records; it then fills a ring addressed by a running count, which
 * the periodic summary and the final dump read back.
 */
#include "host/present_health.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <utility>

namespace vantle {

namespace {

// A zero frequency gives 0, which note_present treats as no gap to judge, so late frames and
// hitches are then not counted.
u64 ticks_to_us(u64 ticks, u64 frequency) {
    if (frequency == 0) return 0;
    // Split so ticks x 1,000,000 cannot overflow; the result equals the plain division.
    return ticks / frequency * 1'000'000u + ticks % frequency * 1'000'000u / frequency;
}

u32 saturate_u32(u64 value) {
    return value > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max() : static_cast<u32>(value);
}

}  // namespace

void SessionHealth::note_present(u64 now, u64 counter_frequency, const BridgeLossReading* audio) {
    frequency = counter_frequency;
    // Judges the gap stored by the previous call. Both limits are strict: 25,000 us is not late,
    // 30,000 us is late only, and 120,000 us is late and a hitch.
    if (pending_gap_us != 0) {
        const u64 gap = pending_gap_us;
        pending_gap_us = 0;
        if (gap > kLateGapUs) late_frames += 1;
        if (gap > kHitchGapUs) {
            hitches += 1;
            // Only the printing stops after 20 lines; the hitch counter goes on.
            if (hitch_lines < kHitchLinesPrinted) {
                hitch_lines += 1;
                const double into = frequency == 0 ? 0.0
                                                   : static_cast<double>(pending_end - first_present) /
                                                         static_cast<double>(frequency);
                std::fprintf(out, "host_window: hitch %.1f ms at frame %llu, %.1f s into the session\n",
                             static_cast<double>(gap) / 1000.0, static_cast<unsigned long long>(pending_frame), into);
            }
        }
        max_gap_us = std::max(max_gap_us, gap);
    }

    u64 gap = 0;
    bool regular = true;
    if (last_present != 0) {
        gap = ticks_to_us(now - last_present, frequency);
        // A gap of 2 s or more is never made pending, so it reaches neither the counters nor
        // max_gap_us. It still makes this present irregular for the audio totals below.
        if (gap < kIgnoredGapUs) {
            pending_gap_us = gap;
            // Taken before frames is incremented, so this is the zero-based number of the present
            // that ended the gap.
            pending_frame = frames;
            pending_end = now;
        }
        regular = gap <= kHitchGapUs;
    }
    if (first_present == 0) first_present = now;

    if (audio) {
        if (regular) {
            // The readings are cumulative, so only the growth since the last one is added. The
            // comparison also keeps the unsigned subtraction from wrapping if a counter has gone
            // back to a smaller value.
            if (audio->underrun_frames > last_audio.underrun_frames) {
                dry_frames += audio->underrun_frames - last_audio.underrun_frames;
            }
            if (audio->overflow_drops > last_audio.overflow_drops) {
                dropped_frames += audio->overflow_drops - last_audio.overflow_drops;
            }
        }
        // Updated after irregular presents too; otherwise the loss during a long gap would be
        // added at the next regular present.
        last_audio = *audio;
    }
    frames += 1;
    last_present = now;
}

void SessionHealth::log(const char* reason, double output_rate, double input_rate) {
    if (pending_gap_us > kHitchGapUs) {
        std::fprintf(out, "host_window: %.1f ms before the last frame (%s), not counted\n",
                     static_cast<double>(pending_gap_us) / 1000.0, reason);
    }
    // Clearing it here keeps the next note_present from counting the gap that was just reported as
    // not counted.
    pending_gap_us = 0;
    const double dry_ms = output_rate > 0.0 ? static_cast<double>(dry_frames) * 1000.0 / output_rate : 0.0;
    const double dropped_ms = input_rate > 0.0 ? static_cast<double>(dropped_frames) * 1000.0 / input_rate : 0.0;
    std::fprintf(out,
                 "host_window: session_health (%s) frames=%llu late_frames=%llu hitches=%llu max_gap_ms=%.1f "
                 "audio_dry_ms=%.1f audio_dropped_ms=%.1f\n",
                 reason, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(late_frames),
                 static_cast<unsigned long long>(hitches), static_cast<double>(max_gap_us) / 1000.0, dry_ms,
                 dropped_ms);
    std::fflush(out);
}

// Uses a partial selection instead of a full sort, which is why the caller's vector ends up
// reordered. With 360 values, p = 0.95 gives 359 x 0.95 = 341.05, so element 341 is returned.
u32 cadence_percentile(std::vector<u32>& values, double p) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(static_cast<double>(values.size() - 1) * p);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

void PresentCadence::start(u64 counter_frequency, std::string csv_path) {
    // Filling the ring is also what makes on() true. record takes a slot without checking on(), so
    // it must not run before this.
    ring.assign(kRing, CadenceRecord{});
    count = 0;
    previous_start = 0;
    frequency = counter_frequency;
    path = std::move(csv_path);
}

void PresentCadence::record(u64 before, u64 after, bool fullscreen, u64 refresh) {
    CadenceRecord r;
    r.start = before;
    r.dwm_refresh = refresh;
    r.block_us = saturate_u32(ticks_to_us(after - before, frequency));
    // Measured from start to start, so it includes the time the previous present blocked. 0 marks
    // the first record, which has no predecessor.
    r.gap_us = previous_start != 0 ? saturate_u32(ticks_to_us(before - previous_start, frequency)) : 0;
    r.fullscreen = fullscreen;
    previous_start = before;
    ring[count % kRing] = r;
    count += 1;
    if (count % kSummaryEvery == 0 && count > 1) summarise();
}

// Covers the newest 360 records. They are still in the ring, because record calls this after
// storing and the ring holds far more than that.
void PresentCadence::summarise() {
    const u64 n = std::min<u64>(count, kSummaryEvery);
    std::vector<u32> blocks;
    std::vector<u32> gaps;
    blocks.reserve(n);
    gaps.reserve(n);
    u64 gap_sum = 0;
    int fullscreen = 0;
    int buckets[6] = {0, 0, 0, 0, 0, 0};
    int unavailable = 0;
    u64 previous_refresh = 0;
    // i is the running record number, not a slot; the modulo finds the slot, so a window that
    // crosses the end of the ring is read in order.
    for (u64 i = count - n; i < count; ++i) {
        const CadenceRecord& r = ring[i % kRing];
        blocks.push_back(r.block_us);
        // Records without a gap are left out, so they lower neither the frame rate nor the median.
        if (r.gap_us != 0) {
            gaps.push_back(r.gap_us);
            gap_sum += r.gap_us;
        }
        fullscreen += r.fullscreen ? 1 : 0;
        if (r.dwm_refresh == 0) {
            unavailable += 1;
        } else if (previous_refresh != 0) {
            // Differences of 5 or more share the last bucket: 100 to 101 goes to bucket 1, 100 to
            // 108 to bucket 5. A count that went backwards wraps to a huge unsigned value and
            // lands there too.
            buckets[std::min<u64>(r.dwm_refresh - previous_refresh, 5)] += 1;
        }
        // An unavailable reading stores 0 here, so the next valid one is not compared across the
        // hole. dump_csv differs: it compares with the last valid reading.
        previous_refresh = r.dwm_refresh;
    }
    // The rate comes from the mean gap: 60 gaps adding up to 1,000,000 us give 60.00.
    const double fps = gap_sum == 0 ? 0.0 : static_cast<double>(gaps.size()) * 1e6 / static_cast<double>(gap_sum);
    const u32 block_max = *std::max_element(blocks.begin(), blocks.end());
    const u32 block_p50 = cadence_percentile(blocks, 0.50);
    const u32 block_p95 = cadence_percentile(blocks, 0.95);
    const u32 gap_p50 = cadence_percentile(gaps, 0.50);
    const double dwm_hz = 0.0;  // no compositor timing on this platform
    std::fprintf(out,
                 "[present-cadence] n=%llu fps=%.2f block_us p50=%u p95=%u max=%u gap_us p50=%u "
                 "rdel{0:%d 1:%d 2:%d 3:%d 4:%d 5+:%d na:%d} dwm_hz=%.2f fs=%d/%d\n",
                 static_cast<unsigned long long>(count), fps, block_p50, block_p95, block_max, gap_p50, buckets[0],
                 buckets[1], buckets[2], buckets[3], buckets[4], buckets[5], unavailable, dwm_hz, fullscreen,
                 static_cast<int>(n));
    std::fflush(out);
}

void PresentCadence::dump_csv() {
    if (!on() || count == 0) return;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        std::fprintf(out, "[present-cadence] cannot write %s\n", path.c_str());
        return;
    }
    const u64 n = std::min<u64>(count, kRing);
    // Number of the oldest record still held. With 20,000 records it is 20,000 - 16,384 = 3,616,
    // and the idx column starts there while t_ms starts at 0.
    const u64 first = count - n;
    const u64 origin = ring[first % kRing].start;
    u64 last_refresh = 0;
    std::fputs("idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen\n", file);
    for (u64 i = first; i < count; ++i) {
        const CadenceRecord& r = ring[i % kRing];
        const double t_ms = frequency == 0 ? 0.0
                                           : static_cast<double>(r.start - origin) * 1000.0 /
                                                 static_cast<double>(frequency);
        // Stays -1 in the CSV when this record, or all dumped before it, has no refresh count.
        long long delta = -1;
        if (r.dwm_refresh != 0) {
            if (last_refresh != 0) delta = static_cast<long long>(r.dwm_refresh - last_refresh);
            last_refresh = r.dwm_refresh;
        }
        std::fprintf(file, "%llu,%.3f,%u,%u,%llu,%lld,%u\n", static_cast<unsigned long long>(i), t_ms, r.gap_us,
                     r.block_us, static_cast<unsigned long long>(r.dwm_refresh), delta, r.fullscreen ? 1u : 0u);
    }
    std::fclose(file);
    std::fprintf(out, "[present-cadence] dumped %llu presents -> %s\n", static_cast<unsigned long long>(n),
                 path.c_str());
}

}  // namespace vantle
