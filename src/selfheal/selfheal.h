// The self-heal layer's host-side interface: the table of dispatch misses (guest addresses
// that had no generated function) and the program identity its reports name. Guest thread.
#pragma once

#include <vector>

#include "common/types.h"

namespace vantle {

struct SelfHealMiss {
    u32 address = 0;  // bit 0 clear
    bool thumb = false;
    u64 bridged = 0;
};

// Installs the layer's entry points into the runtime (dispatch miss, healed functions,
// bridge, forced step); the host does it before the guest runs.
void self_heal_install();
// A fresh miss table, counters and program identity.
void self_heal_reset();
void self_heal_set_program_identity(const char* title, const char* game_code, const char* rom_sha1);
bool self_heal_any_misses();
u32 self_heal_distinct_misses();
u64 self_heal_interpreted_insns();

}  // namespace vantle
