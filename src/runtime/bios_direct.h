// The BIOS of a direct start: with no BIOS image loaded, the BIOS code a cartridge reaches
// without asking for it runs here as the BIOS runs it: the interrupt entry at the vector and
// its exit, and the waits of Halt, Stop, IntrWait and VBlankIntrWait. Any other BIOS address
// stops the run with one line naming --bios. Dispatch, forced steps and the bridge all come
// here for BIOS addresses, so native and interpreted runs take the same path. Guest thread.
#pragma once

#include "common/types.h"

namespace vantle {

// No BIOS image on the active bus: BIOS addresses have only the routines below.
bool bios_direct_start();

// Whether a direct start has a routine that begins at `pc`.
bool bios_direct_has_code(u32 pc);

// Runs the BIOS code at R15 (a BIOS address of a direct start) up to where it leaves the BIOS
// or halts, ticking its cycles; stops the run when no routine begins there.
void bios_direct_run();

// The wait calls (0x02 Halt, 0x03 Stop, 0x04 IntrWait, 0x05 VBlankIntrWait) of a direct
// start, from the software-interrupt hook: true when performed, with the cycles to charge;
// false for other calls and whenever a BIOS image is loaded (its own code runs them).
bool bios_direct_call(u32 number, u32* cycles);

// The one line for code at a BIOS address that a direct start cannot run, then the abort.
[[noreturn]] void bios_direct_stop(u32 pc);

}  // namespace vantle
