// Post-processing of a discovery run, inside the recompiler library only: exclusions, sorting,
// clipping of ends, nested entries, entry lists and the final statistics.
#pragma once

#include "common/types.h"
#include "recompiler/function_finder.h"
#include "recompiler/key_map.h"

namespace vantle {

// `origin` maps a key to its origin flags: bit 0 explicit seed, bit 1 reached by discovery
// (other bits are ignored).
void postprocess_functions(FunctionFinder& finder, const KeyMap<u64, u8>& origin);

}  // namespace vantle
