// Execution contexts of multiplayer slices: so far only the dispatch-suspension state, which
// stays clear in normal play.
#include "runtime/runtime_internal.h"

namespace vantle {

bool g_dispatch_suspended = false;
u32 g_suspended_pc = 0;

bool runtime_dispatch_suspended() {
    if (!g_dispatch_suspended) return false;
    store_guest_pc(g_suspended_pc);
    return true;
}

}  // namespace vantle
