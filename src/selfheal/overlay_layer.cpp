// The overlay layer's entry points as dispatch and the reports see them. No overlay compiler
// is present yet, so nothing is ever healed, every miss runs through the interpreter bridge
// and the counters read zero.
#include "selfheal/overlay_layer.h"

#include "runtime/runtime.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

bool overlay_request_compile(u32, bool) { return false; }

bool overlay_was_enabled() { return false; }

void overlay_counters(u64* healed, u64* native_calls, u64* inflight, u64* failed) {
    for (u64* counter : {healed, native_calls, inflight, failed})
        if (counter != nullptr) *counter = 0;
}

bool overlay_query(u32, bool, u64*) { return false; }

}  // namespace vantle

int vantle::self_heal_overlay_try_dispatch(u32, int) { return 0; }
