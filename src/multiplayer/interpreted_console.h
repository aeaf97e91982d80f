// A console of a session run by the reference interpreter instead of native code: installed
// as the console context's dispatch filter, it runs the instruction at R15 itself (entering
// a pending interrupt first) and tells dispatch to run nothing. Software interrupts and
// interrupts are entered as the processor does, into the console's own BIOS code, so no
// continuation of the native runtime is recorded.
#pragma once

#include "common/types.h"

namespace vantle {

int interpreted_console_dispatch(u32 pc, bool thumb);

}  // namespace vantle
