// The session host's hooks that guest time drives: host service (window pumping during long
// guest runs), frame start and VBlank input. The frame-present hook lives with the yield test.
// Guest thread only.
#include <chrono>
#include <utility>

#include "runtime/hooks.h"
#include "runtime/runtime_internal.h"

namespace vantle {

bool g_host_service_installed = false;
u32 g_service_tick_divider = 0;

namespace {

// The timing half's start-up leaves every hook empty.
std::function<void()> g_host_service_hook;
std::function<void()> g_frame_start_hook;
std::function<void()> g_vblank_input_hook;

constexpr s64 kServiceIntervalNs = 8'000'000;

bool g_service_time_taken = false;
std::chrono::steady_clock::time_point g_last_service;

}  // namespace

bool native_service_window_allowed() { return !in_session_execution() && g_runtime_shadow_tick == 0; }

void call_vblank_input_hook() {
    if (g_vblank_input_hook) g_vblank_input_hook();
}

void call_frame_start_hook() {
    if (g_frame_start_hook) g_frame_start_hook();
}

void run_host_service_if_due() {
    if (!g_host_service_hook) return;
    const auto now = std::chrono::steady_clock::now();
    // The first crossing only takes the reference time.
    if (!g_service_time_taken) {
        g_service_time_taken = true;
        g_last_service = now;
        return;
    }
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - g_last_service).count() < kServiceIntervalNs)
        return;
    g_last_service = now;
    g_host_service_hook();
}

}  // namespace vantle

void runtime_set_host_service_hook(std::function<void()> hook) {
    vantle::g_host_service_hook = std::move(hook);
    vantle::g_service_time_taken = false;  // a new hook starts its own cadence
    vantle::g_host_service_installed = static_cast<bool>(vantle::g_host_service_hook);
}

void runtime_set_frame_start_hook(std::function<void()> hook) {
    vantle::g_frame_start_hook = std::move(hook);
}

void runtime_set_vblank_input_hook(std::function<void()> hook) {
    vantle::g_vblank_input_hook = std::move(hook);
}
