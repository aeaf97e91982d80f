// The guest call-return stack: the return addresses of the guest calls whose native frames
// are still on the host stack. A guest return that finds its address here unwinds native
// frames; one that does not is a jump and dispatches. Guest thread only.
#include <cstdio>
#include <cstring>

#include "runtime/runtime_internal.h"

extern "C" {
u64 g_runtime_call_return_evictions = 0;
}

namespace vantle {

namespace {

// Entries below the floor belong to an interrupted outer context; searches and pops stop
// there. Entries below the host-less mark have no native frame behind them (restored from
// saved state, or their frames were unwound); only those above the floor may be evicted.
CallStackState& calls() { return runtime_state().calls; }

void trace_call(u32 pc, u32 addr, u32 value, u32 aux) {
    if (g_runtime_trace_enabled) runtime_trace_event(kTraceCall, pc, addr, value, aux);
}

[[noreturn]] void overflow(u32 return_pc) {
    runtime_fatal(96, "runtime_arm: generated call-return stack overflow at return_pc=0x%08X\n", return_pc);
}

constexpr bool is_power_of_two(u64 n) { return n != 0 && (n & (n - 1)) == 0; }

// Makes room on a full stack by dropping the older half of the host-less entries above the
// floor. A later return to a dropped address misses and dispatches, which is correct because
// no native frame waits for it.
[[gnu::noinline, gnu::cold]] void evict_hostless(u32 return_pc) {
    CallStackState& c = calls();
    if (c.floor >= c.hostless) overflow(return_pc);
    const u32 n = (c.hostless - c.floor + 1) / 2;
    u32* first = c.entries + c.floor;
    std::memmove(first, first + n, (c.depth - c.floor - n) * sizeof(u32));
    c.hostless -= n;
    c.depth -= n;
    const u64 count = ++g_runtime_call_return_evictions;
    if (is_power_of_two(count)) {
        std::fprintf(stderr, "runtime_arm: evicted %u host-less call-return entries at return_pc=0x%08X (eviction #%llu)\n",
                     n, return_pc, static_cast<unsigned long long>(count));
    }
    trace_call(return_pc, n, c.depth, 6);
    if (c.depth >= kCallStackCapacity) overflow(return_pc);
}

// Pops the stack to `hit`, where the search found `target` (the depth was `depth`).
inline void return_to(CallStackState& c, u32 hit, u32 target, u32 depth) {
    trace_call(target, target, depth, hit == depth - 1 ? 2 : 5);
    c.depth = hit;
    if (c.hostless > hit) c.hostless = hit;
}

// The push with its rare parts: a full stack, the trace.
[[gnu::noinline]] void push_return_slow(u32 return_pc) {
    CallStackState& c = calls();
    if (c.depth >= kCallStackCapacity) evict_hostless(return_pc);
    c.entries[c.depth++] = return_pc & ~1u;
    trace_call(return_pc, return_pc, c.depth, 1);
}

// A return to the newest call while the trace is on.
[[gnu::noinline]] int traced_return_to_top(u32 target) {
    CallStackState& c = calls();
    return_to(c, c.depth - 1, target, c.depth);
    return 1;
}

// The search below the newest entry: a return that skips frames, or a jump.
[[gnu::noinline]] int should_return_below_top(CallStackState& c, u32 target) {
    const u32 address = target & ~1u;
    const u32 depth = c.depth;
    for (u32 i = depth; i > c.floor; --i) {
        if (c.entries[i - 1] != address) continue;
        return_to(c, i - 1, target, depth);
        return 1;
    }
    trace_call(target, depth == 0 ? 0xFFFFFFFFu : c.entries[depth - 1], depth, 3);
    return 0;
}

}  // namespace

void call_stack_clear() {
    calls().depth = 0;
    calls().hostless = 0;
}

u32 call_stack_hostless_mark() { return calls().hostless; }

void call_stack_set_floor(u32 floor) { calls().floor = floor; }

void call_stack_set_depth(u32 depth) {
    CallStackState& c = calls();
    if (depth >= c.depth) return;
    c.depth = depth;
    if (c.hostless > depth) c.hostless = depth;
}

}  // namespace vantle

using namespace vantle;

extern "C" {

// Both run at every guest call and return: their common paths make no call, so they keep
// no registers.
void runtime_call_push_return(u32 return_pc) {
    CallStackState& c = calls();
    if (c.depth >= kCallStackCapacity || g_runtime_trace_enabled != 0) return push_return_slow(return_pc);
    c.entries[c.depth++] = return_pc & ~1u;
}

int runtime_call_should_return(u32 target) {
    CallStackState& c = calls();
    const u32 depth = c.depth;
    // Nearly every guest return goes to the newest call.
    if (depth > c.floor && c.entries[depth - 1] == (target & ~1u)) {
        if (g_runtime_trace_enabled != 0) return traced_return_to_top(target);
        c.depth = depth - 1;
        if (c.hostless > depth - 1) c.hostless = depth - 1;
        return 1;
    }
    return should_return_below_top(c, target);
}

void runtime_call_cancel_return(u32 return_pc) {
    // A suspended slice is unwinding its native frames; the query restores R[15] for them.
    if (runtime_dispatch_suspended()) return;
    CallStackState& c = calls();
    const u32 depth = c.depth;
    if (depth <= c.floor || c.entries[depth - 1] != (return_pc & ~1u)) return;
    trace_call(return_pc, return_pc, depth - 1, 4);
    c.depth = depth - 1;
    if (c.hostless > c.depth) c.hostless = c.depth;
}

u32 runtime_call_stack_depth(void) { return calls().depth; }

u32 runtime_call_stack_floor(void) { return calls().floor; }

const u32* runtime_call_stack_data(void) { return calls().entries; }

void runtime_call_stack_restore(const u32* entries, u32 count) {
    CallStackState& c = calls();
    if (entries == nullptr) count = 0;
    const u32 depth = count < kCallStackCapacity ? count : kCallStackCapacity;
    // memmove: a caller may hand back the live entries themselves.
    if (depth != 0) std::memmove(c.entries, entries, depth * sizeof(u32));
    c.depth = depth;
    c.hostless = depth;  // no native frame stands behind a restored entry
}

}  // extern "C"
