// The overlay layer's entry points as dispatch sees them. No overlay compiler is present
// yet, so nothing is ever healed and every miss runs through the interpreter bridge.
#include "runtime/runtime.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

bool overlay_request_compile(u32, bool) { return false; }

}  // namespace vantle

int vantle::self_heal_overlay_try_dispatch(u32, int) { return 0; }
