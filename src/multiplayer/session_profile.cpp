/*
 * Decides which calls are measured and prints their times to stderr in milliseconds. The counter
 * is shared by the whole process, so several sessions would advance the same count.
 */
#include "multiplayer/session_profile.h"

#include <cstdio>
#include <cstdlib>

namespace vantle {

namespace {
u64 g_profile_frames = 0;
}

bool session_profile_begin_call(u64* frame) {
    // The static is initialised on the first call, so changing the environment later has no
    // effect.
    static const bool on = std::getenv("GBA_SESSION_PROFILE") != nullptr;
    if (!on) return false;
    *frame = ++g_profile_frames;
    // Calls 60, 120 and so on are measured; the frame number is written on the others too while
    // profiling is on.
    return *frame % 60 == 0;
}

void session_profile_print(size_t machines, u64 frame, u64 total_ns, const SessionProfileTimes& t, u64 dispatches,
                           u64 passes) {
    const auto ms = [](u64 ns) { return static_cast<double>(ns) / 1000000.0; };
    std::fprintf(stderr,
                 "[session:profile] machines=%zu frame=%llu total_ms=%.3f cpu_ms=%.3f schedule_ms=%.3f devices_ms=%.3f "
                 "binding_ms=%.3f dispatches=%llu passes=%llu\n",
                 machines, static_cast<unsigned long long>(frame), ms(total_ns), ms(t.cpu_ns), ms(t.schedule_ns),
                 ms(t.devices_ns), ms(t.binding_ns), static_cast<unsigned long long>(dispatches),
                 static_cast<unsigned long long>(passes));
}

}  // namespace vantle
