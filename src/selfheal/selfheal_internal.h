// Shared by the self-heal layer's files: the miss table, the interpreted-instruction total,
// the fatal stop and the environment switches.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/types.h"
#include "selfheal/selfheal.h"

namespace vantle {

struct MissRec {
    bool thumb = false;
    u64 count = 0;
    bool bridge_noted = false;  // the bridge printed its top-level note for this address
};

extern std::map<u32, MissRec> g_misses;
extern u64 g_interp_insns;
extern std::string g_prog_title;
extern std::string g_prog_code;
extern std::string g_prog_sha1;

std::vector<SelfHealMiss> sorted_misses();

// Prints the formatted message, dumps the recent trace and aborts.
[[noreturn]] void fatal_abort(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the proposal and coverage files for the given phase, when their paths are set.
void self_heal_persist(const char* phase);

// Asks the overlay compiler for native code of a missed address; true when it exists now.
bool overlay_request_compile(u32 pc, bool thumb);

}  // namespace vantle
