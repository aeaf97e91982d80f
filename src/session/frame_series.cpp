/*
 * Reads the frame series settings from the environment, names each PNG after its frame number and
 * counts the writes. The caller asks due() before write(), which does not check the start frame or
 * the limit itself.
 */
#include "session/frame_series.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime/frame_dumps.h"

namespace vantle::session {

FrameSeries FrameSeries::from_environment() {
    const char* directory = std::getenv("VANTLE_FRAMEDUMP_DIR");
    if (directory == nullptr) return {};
    const char* start = std::getenv("VANTLE_FRAMEDUMP_START");
    const char* count = std::getenv("VANTLE_FRAMEDUMP_COUNT");
    return FrameSeries(directory, start != nullptr ? std::strtoull(start, nullptr, 0) : 0,
                       count != nullptr ? std::strtoll(count, nullptr, 10) : 200);
}

FrameSeries::FrameSeries(std::string directory, u64 first_frame, s64 count)
    : enabled_(true), directory_(std::move(directory)), first_frame_(first_frame), count_(count) {}

std::string FrameSeries::file_name(u64 frame) const {
    // 32 bytes are enough: 3 for "/f_", up to 20 digits of a 64-bit number, 4 for ".png" and the
    // terminator make 28.
    char name[32];
    std::snprintf(name, sizeof name, "/f_%06llu.png", static_cast<unsigned long long>(frame));
    return directory_ + name;
}

bool FrameSeries::write(u64 frame, const u8* pixels, u32 width, u32 height) {
    write_png(file_name(frame), pixels, width, height);
    ++written_;
    return written_ >= count_;
}

}  // namespace vantle::session
