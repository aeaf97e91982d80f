// The session host's hooks that guest time drives: host service (window pumping during long
// guest runs), frame start and VBlank input. The frame-present hook lives with the yield test.
// Guest thread only.
#include <chrono>
#include <utility>

#include "runtime/hooks.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

constexpr s64 kServiceIntervalNs = 8'000'000;

HostHooks& hooks() { return runtime_state().hooks; }

}  // namespace

bool native_service_window_allowed() { return !in_session_execution() && g_runtime_shadow_tick == 0; }

void call_vblank_input_hook() {
    if (hooks().vblank_input) hooks().vblank_input();
}

void call_frame_start_hook() {
    if (hooks().frame_start) hooks().frame_start();
}

void run_host_service_if_due() {
    HostHooks& h = hooks();
    if (!h.host_service) return;
    const auto now = std::chrono::steady_clock::now();
    // The first crossing only takes the reference time.
    if (!h.service_time_taken) {
        h.service_time_taken = true;
        h.last_service = now;
        return;
    }
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - h.last_service).count() < kServiceIntervalNs)
        return;
    h.last_service = now;
    h.host_service();
}

}  // namespace vantle

void runtime_set_host_service_hook(std::function<void()> hook) {
    vantle::HostHooks& h = vantle::hooks();
    h.host_service = std::move(hook);
    h.service_time_taken = false;  // a new hook starts its own cadence
    h.host_service_installed = static_cast<bool>(h.host_service);
}

void runtime_set_frame_start_hook(std::function<void()> hook) { vantle::hooks().frame_start = std::move(hook); }

void runtime_set_vblank_input_hook(std::function<void()> hook) { vantle::hooks().vblank_input = std::move(hook); }
