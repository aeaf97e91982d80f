// Runs of forced steps for a host loop that interprets everything: the same steps as calls
// of runtime_force_interp_step one after the other, with the interpreter keeping its own
// register file in between and converting it only where the runtime may have changed g_cpu.
#pragma once

#include "common/types.h"

namespace vantle {

// Forced steps until `watched` (a counter the steps advance, such as the picture unit's frame
// counter) changes or the CPU halts. Returns at once without an active console. Within a run,
// device callbacks made during an instruction see only R15 and the status's T, I and mode
// bits of g_cpu up to date; g_cpu is whole again at every interrupt or software-interrupt
// entry, every present in place, every entry address of an enabled plug-in, every step while
// traces, break points or the hang watchdog are on, and when the run returns.
void force_interp_run(const u64& watched);

}  // namespace vantle
