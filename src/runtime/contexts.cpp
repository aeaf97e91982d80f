// Execution contexts of multiplayer slices: the dispatch-suspension state, the resumable
// context of the console being run, the session-execution switch, and the software-interrupt
// ledger that contexts and save states carry. All of it stays clear in normal play.
#include <cstring>

#include "runtime/runtime_internal.h"

extern "C" {
int g_runtime_native_region_context = 1;
}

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

void runtime_set_return_yield(bool on) {
    SessionState& s = session_state();
    s.return_yield = on;
    s.dispatch_suspended = false;
}

void runtime_session_execution(bool on) { session_state().execution = on; }

int runtime_suspend_dispatch() {
    SessionState& s = session_state();
    if (!s.return_yield) throw RuntimeDispatchYield{};
    s.suspended_pc = g_cpu.R[15];
    s.dispatch_suspended = true;
    return 1;
}

int session_should_yield() { return runtime_dispatch_suspended() ? 1 : 0; }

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

}  // namespace vantle
