// Frame-phase profiling ("VANTLE_FRAME_PHASE" names the file): where each handled frame's
// time went, kept in a ring of the last 16,384 frames and written as CSV at shutdown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/types.h"

namespace vantle::session {

struct FramePhaseSample {
    u64 frame = 0;
    u32 guest_us = 0;
    u32 render_us = 0;
    u32 present_us = 0;
    u32 audio_us = 0;
    u32 pump_us = 0;
    u32 pacer_us = 0;
    u32 compile_us = 0;
};

class FramePhaseRing {
public:
    static constexpr u64 kCapacity = 16384;

    // The ring for VANTLE_FRAME_PHASE, or null when it is unset or empty.
    static std::unique_ptr<FramePhaseRing> from_environment();
    explicit FramePhaseRing(std::string path);

    // Times are steady-clock nanoseconds; t_render and t_present are 0 for a skipped frame.
    // `compile_ns` is the self-heal compile time on the guest thread so far.
    void record(u64 frame, s64 t_start, s64 t_render, s64 t_present, s64 t_audio, s64 t_pump, s64 t_end,
                u64 compile_ns);
    // Writes the kept samples oldest first; a file that cannot be opened is skipped.
    void dump() const;

    u64 count() const { return count_; }
    // The i-th kept sample, oldest first.
    const FramePhaseSample& sample(u64 i) const;

private:
    std::string path_;
    std::vector<FramePhaseSample> samples_;
    u64 count_ = 0;
    s64 previous_end_ = 0;
    u64 previous_compile_ns_ = 0;
};

}  // namespace vantle::session
