// Execution contexts: capture and restore of a console's register-file side and timing
// counters (multiplayer sessions swap consoles with them, save states store them), the
// dispatch-suspension state, the resumable context of the console being run, and the
// software-interrupt ledger. Suspension and the resumable context stay clear in normal play.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

SwiLedgerState& ledger() { return runtime_state().swi; }

}  // namespace

bool runtime_dispatch_suspended() {
    const SessionState& s = session_state();
    if (!s.dispatch_suspended) return false;
    store_guest_pc(s.suspended_pc);
    return true;
}

void runtime_set_resumable_context(RuntimeArmContext* context) {
    SessionState& s = session_state();
    s.resumable_context = context;
    s.return_yield = false;
    s.dispatch_suspended = false;
}

bool runtime_has_resumable_context() { return session_state().resumable_context != nullptr; }

void runtime_session_hookless_run(bool on) { session_state().hookless_run = on; }

void runtime_set_return_yield(bool on) {
    SessionState& s = session_state();
    s.return_yield = on;
    s.dispatch_suspended = false;
}

void swi_ledger_push(u32 continuation, u32 swi_pc) {
    SwiLedgerState& l = ledger();
    if (l.depth == kSwiLedgerCapacity) {
        // The oldest continuation is dropped; its return goes unchecked.
        std::memmove(l.entries, l.entries + 1, (kSwiLedgerCapacity - 1) * sizeof l.entries[0]);
        --l.depth;
    }
    l.entries[l.depth++] = {continuation, swi_pc};
}

bool swi_ledger_pop(RuntimeSwiContinuation* out) {
    SwiLedgerState& l = ledger();
    if (l.depth == 0) return false;
    *out = l.entries[--l.depth];
    return true;
}

u32 swi_ledger_depth() { return ledger().depth; }

void swi_ledger_clear() { ledger().depth = 0; }

// ---- timing ----

namespace {

// The five timing values, without the cycle discount.
void capture_timing_values(RuntimeTimingContext& out) {
    const ClockState& clock = clock_state();
    out.cycles = g_runtime_cycles;
    out.vblank_starts = g_runtime_vblank_starts;
    out.yielded_vblank_start = clock.yielded_vblank_start;
    out.pending_cycles = clock.pending_cycles;
    out.event_budget = clock.event_budget;
}

}  // namespace

void runtime_capture_timing_context(RuntimeTimingContext& out) {
    capture_timing_values(out);
    out.cycle_discount_shift = g_runtime_cycle_discount_shift;
    out.cycle_discount_carry = clock_state().cycle_discount_carry;
}

namespace {

void assign_timing_values(const RuntimeTimingContext& in) {
    ClockState& clock = clock_state();
    g_runtime_cycles = in.cycles;
    g_runtime_vblank_starts = in.vblank_starts;
    clock.yielded_vblank_start = in.yielded_vblank_start;
    clock.pending_cycles = in.pending_cycles;
    clock.event_budget = in.event_budget;
}

}  // namespace

void runtime_restore_timing_values(const RuntimeTimingContext& in) {
    assign_timing_values(in);
    refresh_inline_paths();
}

void runtime_restore_cycle_discount(u32 shift, u32 carry) {
    g_runtime_cycle_discount_shift = shift;
    clock_state().cycle_discount_carry = carry;
    g_runtime_session_ticks = in_session_execution() && shift == 0 ? 1 : 0;
    refresh_inline_paths();
}

namespace {

// Out of line: a session restores a console's timing every dispatch, and most often no idle
// loop has been seen since the last.
[[gnu::noinline]] void forget_idle_sites(IdleState& idle) { idle.clear(); }

}  // namespace

void runtime_restore_timing_context(const RuntimeTimingContext& in) {
    assign_timing_values(in);
    RuntimeState& state = runtime_state();
    g_runtime_cycle_discount_shift = in.cycle_discount_shift;
    state.clock.cycle_discount_carry = in.cycle_discount_carry;
    // The restored time is another history: no idle loop seen so far repeats in it.
    if (!state.idle.sites.empty()) forget_idle_sites(state.idle);
    // Session execution's inline words depend on the console only through its discount (every
    // writer sets the same others while it lasts), so a session's switch between consoles sets
    // the tick word alone.
    if (state.session.execution) {
        g_runtime_session_ticks = g_runtime_cycle_discount_shift == 0 ? 1 : 0;
        assert(session_inline_paths_hold());
    } else {
        refresh_inline_paths();
    }
    ++state.clock.idle_disturb_epoch;
    ++g_runtime_state_epoch;
    state.clock.vcount_spin_progress = 0;
    state.console.last_mmio_read_addr = 0;
    state.console.last_mmio_read_width = 0;
    state.console.last_mmio_read_pc = 0;
    state.console.last_mmio_read_cycles = 0;
}

void runtime_bind_console(gba::GbaBus& bus, gba::GbaPpu& ppu, const RuntimeTimingContext& timing) {
    bind_active_console(&bus, &ppu);
    runtime_restore_timing_context(timing);  // refreshes the inline paths for all three
}

void runtime_session_tick_devices(u32 n) {
    gba::GbaBus* bus = active_bus();
    gba::GbaPpu* ppu = active_ppu();
    if (bus == nullptr || ppu == nullptr) return;
    tick_devices(*bus, *ppu, n);
}

namespace {

// Lends the guest clock and R[15] to a console that is not running while its devices move,
// and puts the running console's back however the tick ends.
class LentClock {
public:
    LentClock(const RuntimeTimingContext& timing, u32 pc) : pc_(g_cpu.R[15]) {
        capture_timing_values(saved_);
        assign_timing_values(timing);
        store_guest_pc(pc);
    }
    ~LentClock() {
        assign_timing_values(saved_);
        store_guest_pc(pc_);
    }
    LentClock(const LentClock&) = delete;
    LentClock& operator=(const LentClock&) = delete;

private:
    RuntimeTimingContext saved_;
    u32 pc_;
};

}  // namespace

bool runtime_session_tick_owned_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, RuntimeTimingContext& timing, u32 pc,
                                        u32 n) {
    if (!session_ticks_unbound(bus, n)) return false;
    // Session execution runs no frame hook, so nothing here needs the console bound, not even
    // a picture-unit event: the bus and the inline paths stay the running console's (the
    // next dispatch binds its own).
    const LentClock lent(timing, pc);
    // Its I/O block stamps captures with the lent clock and pc.
    bus.io.bind_guest_cpu(&g_runtime_cycles, &g_cpu.R[15]);
    advance_console_devices(bus, ppu, n);
    capture_timing_values(timing);
    return true;
}

// ---- register file, call-return stack and ledgers ----

namespace {

void validate_swi_ledger(const std::vector<RuntimeSwiContinuation>& ledger) {
    if (ledger.size() > kSwiLedgerCapacity) throw std::invalid_argument("invalid SWI continuation depth");
}

void validate(const RuntimeArmContext& in) {
    validate_swi_ledger(in.swi_ledger);
    if (in.call_stack.size() > kCallStackCapacity || in.call_stack.size() < in.call_floor ||
        in.irq_nest_depth != in.irq_continuations.size())
        throw std::invalid_argument("invalid runtime execution context");
    for (const RuntimeIrqContinuation& c : in.irq_continuations) {
        if (c.call_depth < c.call_floor || c.call_depth > in.call_stack.size())
            throw std::invalid_argument("invalid IRQ continuation");
    }
}

// A session captures and restores a console at every dispatch, and most often its ledger is
// empty with one or two calls live: that path calls nothing (a library call would cost more
// than the copy).
inline void copy_live_calls(u32* dst, const u32* src, u32 depth) {
    if (depth == 1) {
        dst[0] = src[0];
    } else if (depth == 2) {
        dst[0] = src[0];
        dst[1] = src[1];
    } else if (depth != 0) {
        std::memcpy(dst, src, depth * sizeof(u32));
    }
}

// The deeper case of capture_new_depth: the list grows (its storage may move).
[[gnu::noinline]] void capture_deeper(std::vector<u32>& out, const CallStackState& calls) {
    const u32 size = static_cast<u32>(out.size());
    copy_live_calls(out.data(), calls.entries, size);
    for (u32 i = size; i < calls.depth; ++i) out.push_back(calls.entries[i]);
}

// The call-return entries for a context whose ledger stays empty and whose depth changed since
// its last capture: the list is cut or grown in place. Out of line, so the capture keeps a
// small frame; the cut, as frequent as the growth, needs no frame of its own.
[[gnu::noinline]] void capture_new_depth(std::vector<u32>& out, const CallStackState& calls) {
    const u32 depth = calls.depth;
    if (depth > out.size()) return capture_deeper(out, calls);
    out.erase(out.begin() + depth, out.end());
    copy_live_calls(out.data(), calls.entries, depth);
}

// The other case: the ledger in use.
[[gnu::noinline]] void capture_lists(RuntimeArmContext& out) {
    const SwiLedgerState& l = ledger();
    out.swi_ledger.assign(l.entries, l.entries + l.depth);
    const CallStackState& calls = runtime_state().calls;
    out.call_stack.assign(calls.entries, calls.entries + calls.depth);
}

[[gnu::noinline]] void restore_lists(const RuntimeArmContext& in) {
    SwiLedgerState& l = ledger();
    l.depth = static_cast<u32>(in.swi_ledger.size());
    std::copy(in.swi_ledger.begin(), in.swi_ledger.end(), l.entries);
    CallStackState& calls = runtime_state().calls;
    std::copy(in.call_stack.begin(), in.call_stack.end(), calls.entries);
}

// One test for both flags: a switch in session execution under the owner's promise.
inline bool hookless_switch(const SessionState& s) { return (s.execution & s.hookless_run) != 0; }

// Calls f(context's hook, hook word) for each hook a context carries.
template <typename Context, typename F>
inline void each_hook(Context& c, F f) {
    f(c.thumb_alu_imm_override, g_runtime_thumb_alu_imm_override);
    f(c.bus_read_override, g_runtime_bus_read_override);
    f(c.ram_dispatch_hook, g_runtime_ram_dispatch_hook);
    f(c.force_interp_hook, g_runtime_force_interp_hook);
    f(c.function_entry_hook, g_runtime_fn_entry_hook);
    f(c.bios_hle_hook, g_bios_hle_hook);
}

// Every hook of the context and every hook word null.
[[maybe_unused]] bool hooks_clear(const RuntimeArmContext& c) {
    bool clear = true;
    each_hook(c, [&clear](const auto& hook, const auto& word) { clear = clear && hook == nullptr && word == nullptr; });
    return clear;
}

// The register file's words below the banked ones: R0-R15 and the status.
constexpr std::size_t kUnbankedBytes = offsetof(ArmCpuState, bank_sp);
static_assert(kUnbankedBytes == 17 * sizeof(u32));

[[maybe_unused]] bool banks_equal(const ArmCpuState& a, const ArmCpuState& b) {
    const auto* pa = reinterpret_cast<const unsigned char*>(&a);
    const auto* pb = reinterpret_cast<const unsigned char*>(&b);
    return std::memcmp(pa + kUnbankedBytes, pb + kUnbankedBytes, sizeof(ArmCpuState) - kUnbankedBytes) == 0;
}

// A hookless switch's copy of the register file: the banked words only when g_cpu's may
// differ from the context's (they change only at a mode switch, an exception or a
// plug-in's call). The mark is spent either way.
inline void capture_cpu_in_switch(ArmCpuState& out, SessionState& s, const RuntimeArmContext& context) {
    if (s.banks_owner == &context) {
        assert(banks_equal(out, g_cpu));
        std::memcpy(&out, &g_cpu, kUnbankedBytes);
    } else {
        out = g_cpu;
    }
    s.banks_owner = nullptr;
}

}  // namespace

namespace {

// The capture with or without the hooks: each a straight copy, as the switch's two cases.
template <bool kHooks>
void capture_arm_context(RuntimeArmContext& out, RuntimeState& state) {
    if constexpr (kHooks) out.cpu = g_cpu;
    else capture_cpu_in_switch(out.cpu, state.session, out);
    out.irq_nest_depth = g_irq_nest_depth;
    out.irq_iret_depth = g_irq_iret_depth;
    out.resume_pc = g_runtime_resume_pc;
    out.irq_from_halt = g_runtime_irq_from_halt;
    out.irq_entries = g_runtime_irq_entries;
    if constexpr (kHooks) each_hook(out, [](auto& hook, const auto& word) { hook = word; });
    else assert(hooks_clear(out));
    const CallStackState& calls = state.calls;
    out.call_floor = calls.floor;
    if (ledger().depth == 0 && out.swi_ledger.empty()) {
        if (out.call_stack.size() == calls.depth) copy_live_calls(out.call_stack.data(), calls.entries, calls.depth);
        else capture_new_depth(out.call_stack, calls);
        return;
    }
    capture_lists(out);
}

}  // namespace

void runtime_capture_arm_context(RuntimeArmContext& out) {
    RuntimeState& state = runtime_state();
    if (!hookless_switch(state.session)) capture_arm_context<true>(out, state);
    else capture_arm_context<false>(out, state);
}

void runtime_validate_arm_context(const RuntimeArmContext& in) { validate(in); }

void runtime_restore_arm_context(const RuntimeArmContext& in) {
    validate(in);
    runtime_restore_valid_arm_context(in);
}

namespace {

// The restore with or without the hooks, as the capture.
template <bool kHooks>
void restore_valid_arm_context(const RuntimeArmContext& in) {
    g_cpu = in.cpu;
    CallStackState& calls = runtime_state().calls;
    const u32 depth = static_cast<u32>(in.call_stack.size());  // validated: within capacity
    calls.depth = depth;
    // The restored entries have no native frame behind them: the host-less mark is the depth.
    calls.hostless = depth;
    calls.floor = in.call_floor;
    g_irq_nest_depth = in.irq_nest_depth;
    g_irq_iret_depth = in.irq_iret_depth;
    g_runtime_resume_pc = in.resume_pc;
    g_runtime_irq_from_halt = in.irq_from_halt;
    g_runtime_irq_entries = in.irq_entries;
    if constexpr (kHooks) each_hook(in, [](const auto& hook, auto& word) { word = hook; });
    else assert(hooks_clear(in));
    g_runtime_force_interp_step_active = 0;
    // Session execution keeps every region's begin test failing, whatever the hooks (a
    // hookless switch is one of session execution).
    if (!kHooks || in_session_execution()) assert(g_runtime_region_floor == INT64_MAX);
    else runtime_refresh_region_floor();
    // The hookless switch's capture of this context may skip the banked words unless they
    // are written first.
    session_state().banks_owner = kHooks ? nullptr : &in;
    if (in.swi_ledger.empty()) {
        ledger().depth = 0;
        copy_live_calls(calls.entries, in.call_stack.data(), depth);
        return;
    }
    restore_lists(in);
}

}  // namespace

void runtime_restore_valid_arm_context(const RuntimeArmContext& in) {
#ifndef NDEBUG
    validate(in);
#endif
    if (!hookless_switch(session_state())) restore_valid_arm_context<true>(in);
    else restore_valid_arm_context<false>(in);
}

std::vector<RuntimeSwiContinuation> runtime_capture_swi_context() {
    const SwiLedgerState& l = ledger();
    return {l.entries, l.entries + l.depth};
}

void runtime_restore_swi_context(const std::vector<RuntimeSwiContinuation>& in) {
    validate_swi_ledger(in);
    SwiLedgerState& l = ledger();
    l.depth = static_cast<u32>(in.size());
    std::copy(in.begin(), in.end(), l.entries);
}

}  // namespace vantle
