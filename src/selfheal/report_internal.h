// Shared by the self-heal report files: the report texts, the atomic file writer and the
// abort-time persistence that the fatal stops use.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "common/types.h"
#include "selfheal/selfheal.h"

namespace vantle {

// Appends printf-style text of any length.
void vappendf(std::string& out, const char* format, std::va_list args);
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The proposal fragment and the coverage JSON (phase null: no "phase" key) of the current table.
std::string frag_text();
std::string misses_json(const char* phase);
// Candidate runs among sorted misses, clustered as the reports cluster them.
std::size_t self_heal_candidate_regions(const std::vector<SelfHealMiss>& misses);

// Replaces `path` by a complete, synced file holding `contents`; `what` names the file in
// messages. False (with a message on standard error) when the file on disk stays as it was.
bool write_file_atomically(const std::string& path, const std::string& contents, const char* what);

// Writes both files with phase "abort" once per process; a fatal stop calls it before it
// aborts, so that the abort handler has nothing left to do.
void self_heal_persist_for_abort();

}  // namespace vantle
