// The numbered series of frames a session can dump ("VANTLE_FRAMEDUMP_DIR"): which frames,
// how many, and the file of each.
#pragma once

#include <string>

#include "common/types.h"

namespace vantle::session {

class FrameSeries {
public:
    // VANTLE_FRAMEDUMP_DIR (off when unset), VANTLE_FRAMEDUMP_START (base 0, default 0) and
    // VANTLE_FRAMEDUMP_COUNT (decimal, default 200).
    static FrameSeries from_environment();
    FrameSeries() = default;
    FrameSeries(std::string directory, u64 first_frame, s64 count);

    bool due(u64 frame) const { return enabled_ && frame >= first_frame_ && written_ < count_; }
    // "<directory>/f_<frame, six digits at least>.png"; the directory may be of any length.
    std::string file_name(u64 frame) const;
    // Writes the frame as the next of the series (a failed write still counts: the series is
    // a best effort); true when the series is now complete.
    bool write(u64 frame, const u8* pixels, u32 width, u32 height);

private:
    bool enabled_ = false;
    std::string directory_;
    u64 first_frame_ = 0;
    s64 count_ = 0;
    s64 written_ = 0;
};

}  // namespace vantle::session
