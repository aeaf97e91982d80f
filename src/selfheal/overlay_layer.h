// What the overlay layer (natively healed functions) tells the rest of the self-heal layer:
// whether it ever ran this session, its counters, and the state of one healed function.
// Guest thread.
#pragma once

#include "common/types.h"

namespace vantle {

bool overlay_was_enabled();
// Stores, for each non-null pointer: healed functions, native calls into them, compiles in
// flight, failed compiles.
void overlay_counters(u64* healed, u64* native_calls, u64* inflight, u64* failed);
// True when a healed function exists for (pc, thumb); then *calls (when not null) is its call count.
bool overlay_query(u32 pc, bool thumb, u64* calls);

}  // namespace vantle
