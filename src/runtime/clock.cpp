// Guest time counters and the global wait table that generated code reads inline. The
// table holds power-on timings until a console bus is made active and binds it.
#include "gba/bus_waits.h"
#include "runtime/runtime_internal.h"

extern "C" {
u64 g_runtime_cycles = 0;
RuntimeWaitTable g_runtime_waits = {};
}

namespace {

struct DefaultWaits {
    DefaultWaits() { gba::waits_reset(g_runtime_waits); }
};
const DefaultWaits s_default_waits;

}  // namespace
