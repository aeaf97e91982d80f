// Which registers of an idle loop only count its passes: a poll loop that counts its
// iterations while it waits (`while (VCOUNT != 160) ++passes;`) repeats in everything but
// that counter, so its iterations can be skipped like a pure repetition's once the counter is
// advanced by as many steps. Guest thread only.
#pragma once

#include "common/types.h"

namespace gba {
class GbaBus;
}

namespace vantle {

// Per low register: the step one pass adds, for the registers in `mask` only. `flag_counter`
// names the counter whose step leaves all four flags at the back-edge (-1: none does).
struct IdleCounters {
    u8 mask = 0;
    s16 step[8] = {};
    s8 flag_counter = -1;
    // A poll at the head loaded into `poll_register` (-1: none) that nothing in the body reads
    // but one CMP with `poll_compare`, whose flags only the back-edge (condition
    // `poll_condition`) reads: the loop goes round for every value that passes the condition.
    s8 poll_register = -1;
    u8 poll_compare = 0;
    u8 poll_condition = 0;
};

// The flags (as CPSR bits 31-28) that `step` added to a register leaves when the sum is
// `value`: an ADDS of the step, or a SUBS of its size when it is negative.
u32 idle_counter_flags(u32 value, s32 step);

// The counters of the THUMB loop whose head is `site` in the cartridge: registers that one
// instruction of the loop body adds a constant to and nothing else in the body reads or writes,
// and whose flags from that addition no instruction reads before others replace them all.
// The body is the straight run from the head to the branch back to it, with forward branches
// out of the loop only; a body with anything else (a store, a call, an inner branch, code the
// scan cannot read for sure) has no counters.
IdleCounters scan_idle_counters(const gba::GbaBus& bus, u32 site);

// Whether the loop of `counters` goes round after its poll read `value`.
bool idle_poll_continues(const IdleCounters& counters, u32 value);
// The flags (as CPSR bits 31-28) of CMP value, compare.
u32 idle_compare_flags(u32 value, u32 compare);

// The same for a body given as halfwords, the first one at the head `site`.
IdleCounters scan_idle_counters(const u16* body, u32 halfwords, u32 site);

}  // namespace vantle
