/*
 * Measures where the time of each frame goes by turning consecutive time stamps into microsecond
 * spans. Each record overwrites the oldest slot once the ring is full and remembers its end time
 * and compile total, from which the next record derives its guest and compile spans. Frames must
 * therefore be recorded in order. The dump reads the ring back through sample(), oldest first.
 */
#include "session/frame_phase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vantle::session {

namespace {

// Microseconds from `from` to `to`; 0 unless `to` is later.
u32 span_us(s64 from, s64 to) { return to > from ? static_cast<u32>((to - from) / 1000) : 0; }

}  // namespace

std::unique_ptr<FramePhaseRing> FramePhaseRing::from_environment() {
    const char* path = std::getenv("VANTLE_FRAME_PHASE");
    if (path == nullptr || path[0] == '\0') return nullptr;
    return std::make_unique<FramePhaseRing>(path);
}

// The whole ring is allocated here, so record() never allocates while frames are being timed.
FramePhaseRing::FramePhaseRing(std::string path) : path_(std::move(path)), samples_(kCapacity) {}

void FramePhaseRing::record(u64 frame, s64 t_start, s64 t_render, s64 t_present, s64 t_audio, s64 t_pump, s64 t_end,
                            u64 compile_ns) {
    FramePhaseSample& sample = samples_[count_ % kCapacity];
    sample.frame = frame;
    // The first record has no previous end to measure from, so its guest span is 0.
    sample.guest_us = previous_end_ != 0 ? span_us(previous_end_, t_start) : 0;
    // A skipped frame has no render or present times: both spans are 0 and the audio span
    // starts at the frame's start.
    const s64 rendered = t_render != 0 ? t_render : t_start;
    // For a skipped frame with t_start at 1,000,000 and t_audio at 1,500,000 this is t_start,
    // which gives an audio span of 500 us.
    const s64 presented = t_present != 0 ? t_present : t_start;
    sample.render_us = t_render != 0 ? span_us(t_start, t_render) : 0;
    sample.present_us = t_present != 0 ? span_us(rendered, t_present) : 0;
    sample.audio_us = span_us(presented, t_audio);
    sample.pump_us = span_us(t_audio, t_pump);
    sample.pacer_us = span_us(t_pump, t_end);
    // compile_ns is a running total, so the frame's share is the difference from the last record.
    sample.compile_us = compile_ns > previous_compile_ns_ ? static_cast<u32>((compile_ns - previous_compile_ns_) / 1000) : 0;
    ++count_;
    previous_end_ = t_end;
    previous_compile_ns_ = compile_ns;
}

// `i` must be below the number of kept samples. After 16,386 records the ring keeps 16,384, and i
// = 0 maps to slot 2, since slots 0 and 1 hold the two newest.
const FramePhaseSample& FramePhaseRing::sample(u64 i) const {
    const u64 kept = std::min(count_, kCapacity);
    return samples_[(count_ - kept + i) % kCapacity];
}

void FramePhaseRing::dump() const {
    // With nothing recorded, a file already at that path is left untouched.
    if (count_ == 0) return;
    std::FILE* file = std::fopen(path_.c_str(), "w");
    if (file == nullptr) return;
    std::fputs("frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us\n", file);
    const u64 kept = std::min(count_, kCapacity);
    for (u64 i = 0; i < kept; ++i) {
        const FramePhaseSample& s = sample(i);
        std::fprintf(file, "%llu,%u,%u,%u,%u,%u,%u,%u\n", static_cast<unsigned long long>(s.frame), s.guest_us,
                     s.render_us, s.present_us, s.audio_us, s.pump_us, s.pacer_us, s.compile_us);
    }
    std::fclose(file);
    std::fprintf(stderr, "[frame-phase] dumped %llu frames -> %s\n", static_cast<unsigned long long>(kept),
                 path_.c_str());
    std::fflush(stderr);
}

}  // namespace vantle::session
