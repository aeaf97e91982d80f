// Execution contexts of multiplayer slices: the dispatch-suspension state, the resumable
// context of the console being run, the session-execution switch, and the software-interrupt
// ledger that contexts and save states carry. All of it stays clear in normal play.
#include <cstring>

#include "runtime/runtime_internal.h"

namespace vantle {

bool g_dispatch_suspended = false;
u32 g_suspended_pc = 0;
RuntimeArmContext* g_resumable_context = nullptr;
bool g_return_yield = false;
bool g_session_execution = false;

namespace {

// Software interrupts in progress, oldest first.
RuntimeSwiContinuation g_swi_ledger[kSwiLedgerCapacity];
u32 g_swi_ledger_depth = 0;

}  // namespace

bool runtime_dispatch_suspended() {
    if (!g_dispatch_suspended) return false;
    store_guest_pc(g_suspended_pc);
    return true;
}

void runtime_set_resumable_context(RuntimeArmContext* context) {
    g_resumable_context = context;
    g_return_yield = false;
    g_dispatch_suspended = false;
}

bool runtime_has_resumable_context() { return g_resumable_context != nullptr; }

void runtime_set_return_yield(bool on) {
    g_return_yield = on;
    g_dispatch_suspended = false;
}

void runtime_session_execution(bool on) { g_session_execution = on; }

int runtime_suspend_dispatch() {
    if (!g_return_yield) throw RuntimeDispatchYield{};
    g_suspended_pc = g_cpu.R[15];
    g_dispatch_suspended = true;
    return 1;
}

int session_should_yield() { return runtime_dispatch_suspended() ? 1 : 0; }

void swi_ledger_push(u32 continuation, u32 swi_pc) {
    if (g_swi_ledger_depth == kSwiLedgerCapacity) {
        // The oldest continuation is dropped; its return goes unchecked.
        std::memmove(g_swi_ledger, g_swi_ledger + 1, (kSwiLedgerCapacity - 1) * sizeof g_swi_ledger[0]);
        --g_swi_ledger_depth;
    }
    g_swi_ledger[g_swi_ledger_depth++] = {continuation, swi_pc};
}

bool swi_ledger_pop(RuntimeSwiContinuation* out) {
    if (g_swi_ledger_depth == 0) return false;
    *out = g_swi_ledger[--g_swi_ledger_depth];
    return true;
}

u32 swi_ledger_depth() { return g_swi_ledger_depth; }

void swi_ledger_clear() { g_swi_ledger_depth = 0; }

}  // namespace vantle
