// The state behind the inline common paths of generated code's tick and yield test: the
// runtime keeps the tick floor and the yield attention word true after every change that can
// make a tick or a yield test do more than its common path.
#pragma once

#include "runtime/runtime_state.h"

namespace vantle {

// Sets g_runtime_tick_floor from the running console: 0 while a tick of a nonzero charge that
// stays inside the device horizon does nothing but its three additions and the instruction
// count, INT64_MAX otherwise.
void refresh_tick_floor();

// True while refresh_tick_floor found every tick plain but for the cycle discount: the
// runtime's tick then discounts and charges in a few steps (generated code's inline tick does
// not discount).
extern bool g_discounted_tick_plain;

// Sets g_runtime_yield_attention from the running console: 0 only while the yield test of code
// above the BIOS can do nothing but return 0 (away from the break address).
void refresh_yield_attention();

// Sets the inline back-edge's words (g_runtime_idle_site, its record, the epoch slot) from the
// running console: no site while idle elision does not act or no back-edge was seen.
void refresh_idle_site();
// Whether those words are what refresh_idle_site would set now.
bool idle_site_holds();

// Session execution's words: every tick and yield test takes the runtime's call there but for
// the plain tick of a console without a cycle discount (g_runtime_session_ticks), and no idle
// loop is elided. What refresh_inline_paths would set, without asking each condition.
void set_session_inline_paths();
// Whether the words are what set_session_inline_paths would set now (debug builds check that a
// switch between a session's consoles may leave them).
bool session_inline_paths_hold();

// All of them, after the console, the session mode or the device state changed under the guest.
inline void refresh_inline_paths() {
    if (session_state().execution) return set_session_inline_paths();
    refresh_tick_floor();
    refresh_yield_attention();
    refresh_idle_site();
}

}  // namespace vantle
