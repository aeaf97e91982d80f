// The self-heal session of the headless runner: the console runs with no generated code at
// all, every function is a dispatch miss, and the self-heal layer makes misses native as the
// game host does (reports, overlay compiler with its cache, shutdown).
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "gba/bios.h"
#include "gba/cart_header.h"

namespace vantle::headless {

// Before the console exists: a fresh miss table, the program's identity and the report files
// ("recomp_master_misses_<key>.toml.frag", "recomp_coverage_<key>.json" unless
// VANTLE_MISS_FRAG / VANTLE_COVERAGE_JSON name others).
class SelfHealSession {
public:
    SelfHealSession(const gba::RomHeader& header, const std::string& rom_sha1);
    ~SelfHealSession() { finish(); }
    SelfHealSession(const SelfHealSession&) = delete;
    SelfHealSession& operator=(const SelfHealSession&) = delete;
    // After the console's runtime is up: starts the overlay compiler for this ROM.
    void start(const gba::GbaBios* bios);
    // Writes the report and coverage files and stops the overlay compiler (once).
    void finish();

    const std::string& proposal_path() const { return proposal_; }
    const std::string& coverage_path() const { return coverage_; }

private:
    std::string rom_sha1_;
    std::string proposal_;
    std::string coverage_;
    bool started_ = false;
};

}  // namespace vantle::headless
