// The runtime table every overlay receives from its "overlay_init". Its layout is the shared
// records header's (GbaOverlayCallbacks, common/abi_records.h); the table is filled from the
// runtime's own declarations, so a signature change there fails this build rather than an
// overlay at run time.
#pragma once

#include "common/types.h"
#include "runtime/runtime.h"

namespace vantle {

using ::GbaOverlayCallbacks;

// The table filled with the runtime's globals and functions; slot 52 is the calling thread's
// RAM base.
GbaOverlayCallbacks make_overlay_callbacks();

}  // namespace vantle
