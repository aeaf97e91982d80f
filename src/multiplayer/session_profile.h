// The session's profile line ("GBA_SESSION_PROFILE"): on when the variable exists, whatever
// its value, read once per process; one measured run_until in sixty.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/types.h"

namespace vantle {

struct SessionProfileTimes {
    u64 cpu_ns = 0;
    u64 schedule_ns = 0;
    u64 devices_ns = 0;
    u64 binding_ns = 0;
};

// Whether this run_until call is measured; counts the call while profiling is on.
bool session_profile_begin_call(u64* frame);
void session_profile_print(size_t machines, u64 frame, u64 total_ns, const SessionProfileTimes& times, u64 dispatches,
                           u64 passes);

inline u64 session_profile_now_ns() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace vantle
