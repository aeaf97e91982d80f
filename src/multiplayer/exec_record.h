// The execution-state record of one console of a session: the guest part of its runtime
// context (registers, call-return stack, interrupt continuations, software-interrupt ledger and
// five bookkeeping words) as u32 words. It opens every console section of a session state, so
// it takes part in the digests. Host pointers and the interrupt entry count are not guest
// state and stay out. Session thread only.
#pragma once

#include "gba/simulation_archive.h"
#include "runtime/runtime_internal.h"

namespace vantle {

// Bounds of the record; the runtime refuses to restore a context beyond them.
inline constexpr u32 kExecRecordCallDepthBound = 1024;
inline constexpr u32 kExecRecordIrqDepthBound = 1024;
inline constexpr u32 kExecRecordSwiDepthBound = 64;
// Bytes of a record with empty arrays: 45 register words, three counts, five words.
inline constexpr std::size_t kExecRecordMinBytes = 212;

// Appends the record of the context. Throws std::invalid_argument for a context the runtime
// could not restore (after appending part of the record: the caller drops the blob).
void execution_state(gba::SimulationArchive<false>& out, const RuntimeArmContext& context);

// Reads one record at the cursor into the context: the register image, the three arrays and
// the five words; hooks and counters stay. Throws std::invalid_argument on a short or invalid
// record, with the context partly overwritten (the caller discards it).
void execution_state(gba::SimulationArchive<true>& in, RuntimeArmContext& context);

}  // namespace vantle
