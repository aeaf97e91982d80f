// Wait-state table arithmetic: power-on timings, WAITCNT and MEMCTL decoding, access and
// fetch costs, and the cartridge prefetch model. Pure functions over one table; the bus and
// the runtime call them on the emulation thread.
#pragma once

#include "common/types.h"
#include "common/wait_table.h"

namespace gba {

inline constexpr u8 kRomN[4] = {4, 3, 2, 8};
inline constexpr u8 kRomS[6] = {2, 1, 4, 1, 8, 1};

void waits_reset(RuntimeWaitTable& table);
void waits_apply_waitcnt(RuntimeWaitTable& table, u16 waitcnt);
// Returns whether the EWRAM entries changed (field value 15 leaves them as they are).
bool waits_apply_memctl(RuntimeWaitTable& table, u32 memctl);
int waits_access_cycles(const RuntimeWaitTable& table, u32 address, u8 size, bool sequential);
int waits_code(const RuntimeWaitTable& table, u32 address, bool thumb, bool sequential);
int waits_prefetch_stall(RuntimeWaitTable& table, int cycles, u32 pc, bool thumb);

}  // namespace gba
