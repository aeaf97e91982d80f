// The yield test generated code makes before every guest instruction. At the first user- or
// system-mode instruction after a new VBlank it presents the frame in place, calling the
// session host's present hook on the guest's own stack, and the guest goes on where it was.
// Only a quit, an unwind request, a call chain or host stack past its budget, a break point,
// HALT or a nested interrupt make the guest frames return to the host loop (or, for the
// interrupt, to the handler loop). Also the hang watchdog. Guest thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/env.h"
#include "gba/bus.h"
#include "runtime/hooks.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

extern "C" {
u32 g_runtime_break_pc = 0;
}

namespace vantle {

namespace {

PresentState& present() { return runtime_state().present; }

constexpr bool is_power_of_two(u64 n) { return n != 0 && (n & (n - 1)) == 0; }

// Unset, malformed or out-of-range values give the default; a base prefix is accepted.
u64 parse_in_range(const char* text, u64 lo, u64 hi, u64 fallback) {
    if (text == nullptr || text[0] == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0' || text[0] == '-' || value < lo || value > hi) return fallback;
    return value;
}

const char* env(const char* name) { return std::getenv(name); }

// The host stack position of the caller's frame (a frame address, not a local's: locals may
// live on a sanitizer's side stack).
[[gnu::noinline]] uintptr_t stack_position() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// Clears the in-hook flag however the hook ends, a throw included, so that a later unwind
// request is not taken for one made inside the hook.
class InPresentHook {
public:
    explicit InPresentHook(PresentState& state) : state_(state) { state_.in_hook = true; }
    ~InPresentHook() { state_.in_hook = false; }
    InPresentHook(const InPresentHook&) = delete;
    InPresentHook& operator=(const InPresentHook&) = delete;

private:
    PresentState& state_;
};

bool call_present_hook(PresentState& p) {
    const InPresentHook in_hook(p);
    try {
        return p.hook();
    } catch (...) {
        // The exception unwinds the guest frames by itself; a request made before it is moot.
        p.unwind = false;
        throw;
    }
}

int present_in_place() {
    PresentState& p = present();
    clock_state().yielded_vblank_start = g_runtime_vblank_starts;
    if (!p.hook) return 1;  // the host loop presents
    if (call_present_hook(p)) {
        p.quit = true;
        return 1;
    }
    if (p.unwind) {
        p.unwind = false;
        return 1;
    }
    const YieldSettings& settings = p.settings;
    const u32 depth = runtime_call_stack_depth();
    if (depth >= settings.call_depth_limit) {
        const u64 count = ++p.call_depth_unwinds;
        if (is_power_of_two(count)) {
            std::fprintf(stderr, "runtime: present-in-place call-depth unwind depth=%u limit=%u count=%llu pc=0x%08X\n",
                         depth, settings.call_depth_limit, static_cast<unsigned long long>(count), g_cpu.R[15]);
        }
        return 1;
    }
    const uintptr_t here = stack_position();
    const uintptr_t used = p.stack_base != 0 && here < p.stack_base ? p.stack_base - here : 0;
    if (used < settings.stack_budget_bytes) return 0;
    const u64 count = ++p.stack_unwinds;
    if (is_power_of_two(count)) {
        std::fprintf(stderr,
                     "runtime: present-in-place host-stack unwind used=%zu budget=%zu guest_depth=%u count=%llu "
                     "pc=0x%08X\n",
                     static_cast<size_t>(used), static_cast<size_t>(settings.stack_budget_bytes), depth,
                     static_cast<unsigned long long>(count), g_cpu.R[15]);
    }
    return 1;
}

// Fires once per console record when the guest has neither halted nor made frame progress for
// the configured time.
void watch_for_hang(bool halted, u32 seconds) {
    HangWatchdog& w = present().watchdog;
    const u64 spin_progress = clock_state().vcount_spin_progress;
    const auto now = std::chrono::steady_clock::now();
    if (!w.started) {
        w.started = true;
        w.last_alive = now;
        w.last_spin_progress = spin_progress;
        w.last_vblank_starts = g_runtime_vblank_starts;
    }
    if (halted) {
        w.last_alive = now;
        return;
    }
    if (spin_progress != w.last_spin_progress && g_runtime_vblank_starts != w.last_vblank_starts) {
        w.last_spin_progress = spin_progress;
        w.last_vblank_starts = g_runtime_vblank_starts;
        w.last_alive = now;
        return;
    }
    if (w.fired || (++w.calls & 0xFFFFF) != 0) return;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - w.last_alive).count();
    if (idle < static_cast<long long>(seconds)) return;
    w.fired = true;
    if (active_bus() != nullptr)
        runtime_write_hang_dump("guest has not HALTed for several seconds — likely a busy-spin freeze");
}

int stop_at_break_point(const std::string& fp_path) {
    if (!fp_path.empty()) {
        const u32 records = runtime_fp_save_file(fp_path.c_str());
        std::fprintf(stderr, "runtime_break: pc=0x%08X — instruction ring dumped to %s (%u records)\n", g_cpu.R[15],
                     fp_path.c_str(), records);
    }
    return 1;
}

}  // namespace

YieldSettings read_yield_settings(const char* (*lookup)(const char* name)) {
    YieldSettings s;
    const char* vblank = lookup("VANTLE_YIELD_ON_VBLANK");
    s.yield_on_vblank = !(vblank != nullptr && vblank[0] == '0' && vblank[1] == '\0');
    s.call_depth_limit = static_cast<u32>(parse_in_range(lookup("VANTLE_PRESENT_IN_PLACE_CALL_DEPTH"), 1, 1023, 512));
    s.stack_budget_bytes = parse_in_range(lookup("VANTLE_PRESENT_IN_PLACE_STACK_KB"), 64, 65536, 1024) * 1024;
    s.hang_watchdog = switch_text_on(lookup("VANTLE_HANG_WATCHDOG"));
    s.hang_seconds = static_cast<u32>(parse_in_range(lookup("VANTLE_HANG_SECONDS"), 1, 0xFFFFFFFF, 4));
    const char* fp = lookup("VANTLE_BREAK_FP");
    s.break_fp_path = fp != nullptr ? fp : "";
    return s;
}

YieldSettings environment_yield_settings() { return read_yield_settings(&env); }

bool yield_acts_only_at_vblank() {
    return !in_session_execution() && !present().quit && g_runtime_break_pc == 0 && !yield_settings().hang_watchdog;
}

bool in_frame_present_hook() { return present().in_hook; }

bool frame_present_quit_requested() { return present().quit; }

}  // namespace vantle

using namespace vantle;

void runtime_set_frame_present_hook(std::function<bool()> hook) {
    PresentState& p = present();
    p.hook = std::move(hook);
    p.quit = false;
    p.unwind = false;
    refresh_yield_attention();
}

void runtime_request_present_unwind() {
    PresentState& p = present();
    if (p.in_hook) p.unwind = true;
}

void runtime_mark_present_stack_base() { present().stack_base = stack_position(); }

namespace {

int should_yield_full() {
    // A nested interrupt was entered: the frames it interrupted return to the handler loop.
    if (runtime_dispatch_suspended()) return 1;
    // A DMA stall cut at a frame boundary holds the CPU: the host loop pays the rest first.
    if (clock_state().stall_owed != 0) return 1;
    const u32 pc = g_cpu.R[15];
    const bool thumb = (g_cpu.cpsr & ARM_PSR_T) != 0;
    gba::GbaBus* bus = active_bus();
    // What BIOS read protection answers once the guest has left the BIOS.
    if (bus != nullptr && pc <= 0x3FFF) bus->bios_open_bus = bus->prefetch_word(pc, thumb);
    if (g_runtime_force_interp_step_active == 0 && g_runtime_force_interp_hook != nullptr &&
        g_runtime_force_interp_hook(pc & ~1u, thumb) != 0)
        return 1;
    const PresentState& p = present();
    if (p.quit) return 1;
    const bool halted = bus != nullptr && bus->io.halted;
    const YieldSettings& settings = p.settings;
    if (settings.yield_on_vblank && g_irq_nest_depth == 0 && g_runtime_vblank_starts != clock_state().yielded_vblank_start &&
        mode_has_no_spsr(g_cpu.cpsr & ARM_PSR_MODE))
        return present_in_place();
    if (settings.hang_watchdog) watch_for_hang(halted, settings.hang_seconds);
    if (g_runtime_break_pc != 0 && g_runtime_break_pc == pc) return stop_at_break_point(settings.break_fp_path);
    return halted ? 1 : 0;
}

}  // namespace

extern "C" int runtime_should_yield(void) {
    // Whatever it runs before answering may write work RAM.
    ++g_runtime_ram_write_epoch;
    // Session execution keeps the word up from start to end: nothing to refresh.
    if (in_session_execution()) return session_should_yield();
    // Only a call made while the word was up can have lowered it (a frame presented, HALT
    // left); none of the paths taken while it is down can raise it.
    const int yield = should_yield_full();
    if (g_runtime_yield_attention != 0) refresh_yield_attention();
    return yield;
}
