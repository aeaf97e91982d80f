/*
 * Brackets a self-healed run: construction fixes the report paths and registers them with the
 * program's identity, start brings up the overlay compiler, and finish writes both reports before
 * stopping it. The paths are read from the environment once, so later changes to the variables
 * have no effect.
 */
#include "self_heal_session.h"

#include <cctype>
#include <cstdlib>

#include "selfheal/overlay_layer.h"
#include "selfheal/selfheal.h"

namespace vantle::headless {

namespace {

// The letters and digits of the game code, or "unknown".
std::string report_key(const std::string& game_code) {
    std::string key;
    // The key becomes part of file names, so other characters are dropped: A-B 1 gives AB1.
    for (const char c : game_code)
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) key += c;
    return key.empty() ? "unknown" : key;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

}  // namespace

SelfHealSession::SelfHealSession(const gba::RomHeader& header, const std::string& rom_sha1) : rom_sha1_(rom_sha1) {
    const std::string key = report_key(header.game_code);
    proposal_ = env_or("VANTLE_MISS_FRAG", "recomp_master_misses_" + key + ".toml.frag");
    coverage_ = env_or("VANTLE_COVERAGE_JSON", "recomp_coverage_" + key + ".json");
    self_heal_reset();
    self_heal_set_program_identity(header.title.c_str(), header.game_code.c_str(), rom_sha1_.c_str());
    self_heal_set_persist_paths(proposal_.c_str(), coverage_.c_str());
}

void SelfHealSession::start(const gba::GbaBios* bios) {
    overlay_loader_init("recomp_cache", rom_sha1_, bios);
    started_ = true;
}

void SelfHealSession::finish() {
    // The flag makes the destructor's call do nothing after an explicit finish, and a session that
    // was never started writes no files.
    if (!started_) return;
    started_ = false;
    self_heal_write_report(proposal_.c_str());
    self_heal_write_coverage_json(coverage_.c_str());
    overlay_loader_shutdown();
}

}  // namespace vantle::headless
