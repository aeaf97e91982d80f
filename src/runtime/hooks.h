// The host hooks of the runtime: the session host installs them and the runtime calls them on
// the guest thread, from the yield test (frame present), from guest time accounting (host
// service) and from the device tick (frame start, VBlank input). C++ only: generated code
// never sees them.
#pragma once

#include <functional>

#include "common/types.h"
#include "runtime/runtime_state.h"

// Each setter moves the function into the stored hook and destroys the previous one; an empty
// function uninstalls. Installing a present hook also clears the quit and unwind requests.
void runtime_set_frame_present_hook(std::function<bool()> hook);
void runtime_set_host_service_hook(std::function<void()> hook);
void runtime_set_frame_start_hook(std::function<void()> hook);
void runtime_set_vblank_input_hook(std::function<void()> hook);

// From inside the present hook (after a state load, a rewind or a replay restore): unwind the
// guest stack once the hook returns. Outside the hook it does nothing.
void runtime_request_present_unwind();
// Records the current host stack position as the base of the present-in-place stack budget;
// the session host calls it just above its step loop.
void runtime_mark_present_stack_base();

namespace vantle {

// False in session execution and in shadow mode: the window must not be pumped then.
bool native_service_window_allowed();

// Called by the device tick at every VBlank start and at every new frame.
void call_vblank_input_hook();
void call_frame_start_hook();

// Counts guest instructions for the host service; runs it at most once per 16,384 counted
// instructions and only after more than 8 ms of wall time.
void run_host_service_if_due();
inline void count_host_service(u32 instructions) {
    u32& divider = runtime_state().hooks.service_tick_divider;
    const u32 before = divider;
    divider = before + instructions;
    if ((before >> 14) != (divider >> 14)) run_host_service_if_due();
}

}  // namespace vantle
