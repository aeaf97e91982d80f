// Shared by the self-heal layer's files: the miss table, the interpreted-instruction total,
// the fatal stop and the environment switches.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "armv4t/interpreter.h"
#include "common/env.h"
#include "common/types.h"
#include "selfheal/bridge_internal.h"
#include "selfheal/selfheal.h"

namespace vantle {

struct MissRec {
    bool thumb = false;
    u64 count = 0;
    bool bridge_noted = false;  // the bridge printed its top-level note for this address
};

// What the forced steps have fetched ahead. It stands only while nothing but forced steps has
// run since the last one: the same console, and neither another interpreted instruction nor
// any other passage of time in between.
struct ForcedFetch {
    FetchQueue queue;
    armv4t::CPUState state;  // the interpreter's register file between steps
    bool stale = false;      // g_cpu's R0-R14 and flags lag behind `state` (R15, T, I, mode do not)
    const void* bus = nullptr;
    u64 insns = 0;
    u64 cycles = 0;
};

// Everything the layer keeps for the console it heals.
struct SelfHealState {
    std::map<u32, MissRec> misses;
    u64 interp_insns = 0;
    std::string prog_title;
    std::string prog_code;
    std::string prog_sha1;
    bool miss_notice_logged = false;
    bool miss_ewram_captured = false;
    bool miss_iwram_captured = false;
    ForcedFetch forced_fetch;
    // Files that follow the table; empty: not written.
    std::string persist_proposal;
    std::string persist_coverage;
};
// The record the layer works on; read for every interpreted instruction, so inline.
extern SelfHealState* g_self_heal_state;
inline SelfHealState& self_heal_state() { return *g_self_heal_state; }

// The entry points the layer installs into the runtime.
int self_heal_dispatch_miss(u32 target);
int self_heal_overlay_try_dispatch(u32 pc, int thumb);
// The healed entry for (pc, thumb), counted as run and with the resume label cleared, or null.
void (*self_heal_overlay_entry(u32 pc, int thumb))();
int self_heal_bridge_interpret(u32 pc, u32 thumb, u32 stop_pc, u64 max_instructions);
void self_heal_force_interp_step();

std::vector<SelfHealMiss> sorted_misses();

// Prints the formatted message, appends it with the miss list to the crash log beside the
// executable, writes the report files for the abort, dumps the recent trace and aborts.
[[noreturn]] void fatal_abort(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the proposal and coverage files for the given phase, when their paths are set.
void self_heal_persist(const char* phase);

// Asks the overlay compiler for native code of a missed address; true when it exists now.
bool overlay_request_compile(u32 pc, bool thumb);

}  // namespace vantle
