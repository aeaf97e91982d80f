// Runs of forced steps for a host loop that interprets everything: the same steps as calls
// of runtime_force_interp_step one after the other, with the interpreter keeping its own
// register file in between and converting it only where the runtime may have changed g_cpu.
#pragma once

#include "common/types.h"

namespace vantle {

// Forced steps until `watched` (a counter the steps advance, such as the picture unit's frame
// counter) changes or the CPU halts. Returns at once without an active console.
void force_interp_run(const u64& watched);

}  // namespace vantle
