// The self-heal layer's host-side interface: the table of dispatch misses (guest addresses
// that had no generated function), the program identity its reports name, and the reports
// themselves (generator proposal, coverage JSON, exit summary). Guest thread.
#pragma once

#include <string>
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

// One run of consecutive misses [first, last) of the sorted table; a candidate run looks like
// the case targets of a jump table the finder could not size.
struct SelfHealMissCluster {
    std::size_t first = 0;
    std::size_t last = 0;
    bool jump_table_candidate = false;
};

// Partitions the sorted misses into runs of one mode whose neighbours lie at most `max_gap`
// bytes apart; runs of at least `min_run` misses are candidates.
std::vector<SelfHealMissCluster> self_heal_cluster_misses(const std::vector<SelfHealMiss>& misses, u32 max_gap,
                                                          u64 min_run);

// Sets the proposal and coverage files that follow the miss table (null or empty: that file is
// not written), installs the abort-time writer once per process and writes both at once.
void self_heal_set_persist_paths(const char* proposal_path, const char* coverage_path);
// Prints the exit summary; writes the proposal to `proposal_path` when there are misses.
void self_heal_write_report(const char* proposal_path);
// Writes the coverage JSON with phase "exit"; false for a null path or a failed write.
bool self_heal_write_coverage_json(const char* path);
// The coverage JSON without a phase and without a trailing newline (the debug server's reply).
std::string self_heal_misses_json();

}  // namespace vantle
