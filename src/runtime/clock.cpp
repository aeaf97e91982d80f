// Guest time counters and the global wait table that generated code reads inline. The
// table holds power-on timings until a console bus is made active and binds it. Devices are
// not scheduled yet: catch-up and horizon resynchronisation have nothing to do.
#include "gba/bus_waits.h"
#include "runtime/runtime_internal.h"

extern "C" {
u64 g_runtime_cycles = 0;
RuntimeWaitTable g_runtime_waits = {};
int g_runtime_shadow_tick = 0;

void runtime_mmio_catch_up(void) {}

void runtime_resync_horizon(void) {}
}

namespace vantle {
u64 g_idle_disturb_epoch = 0;
}

namespace {

struct DefaultWaits {
    DefaultWaits() { gba::waits_reset(g_runtime_waits); }
};
const DefaultWaits s_default_waits;

}  // namespace
