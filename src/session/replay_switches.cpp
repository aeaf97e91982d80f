/*
 * Carries the switches that shape a recording over to its replay as NAME=value lines.
 * recorded_switches_text turns the current environment and the session's BIOS digest and mode into
 * that text, and playback walks the same list of names, so both directions agree on which switches
 * count. Playback has two stages: apply_recorded_environment edits the process environment and
 * must run before the switches are read, while recorded_bios_matches needs a booted session to
 * compare with. Each stage reads the sidecar afresh.
 */
#include "session/replay_switches.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "runtime/bios_hle.h"
#include "session/session.h"

namespace vantle::session {

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kLargestSidecar = 64 * 1024;

// An unset variable and one set to nothing both come back as an empty string, so the two count as
// equal in the recording and in the comparison.
std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The first match wins when a name occurs twice. The pointer refers into `entries`, so it holds
// only while that vector is alive and unchanged.
const std::string* find(const Entries& entries, const std::string& name) {
    for (const auto& [key, value] : entries)
        if (key == name) return &value;
    return nullptr;
}

std::string shown(const std::string& value) { return value.empty() ? "unset" : value; }

// The sidecar's text; empty optional when there is none, false in `ok` when it cannot be read.
std::optional<std::string> read_sidecar(const std::string& path, bool* ok) {
    *ok = true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Exactly 65536 bytes still pass and one more clears `ok`. The text is returned either way, so
    // callers must test the flag before using it.
    if (in.bad() || text.str().size() > kLargestSidecar) *ok = false;
    return text.str();
}

}  // namespace

const std::vector<const char*>& replay_environment_switches() {
    static const std::vector<const char*> names = {
        "VANTLE_FORCE_INTERP",       "VANTLE_STRICT_STATIC",
        "VANTLE_IDLE_ELISION",       "VANTLE_VCOUNT_SPIN_ELISION",
        "VANTLE_YIELD_ON_VBLANK",    "VANTLE_PRESENT_IN_PLACE_CALL_DEPTH",
        "VANTLE_PRESENT_IN_PLACE_STACK_KB", "VANTLE_SELFHEAL_RECOMPILE",
        "VANTLE_RAM_OVERLAY_HEAL",   "VANTLE_SYNC_OVERLAY_HEAL",
        "VANTLE_NO_JT",              "VANTLE_BIOS_HLE",
        "VANTLE_SAVE_TYPE",          "VANTLE_SOLAR",
        "RECOMP_SOLAR_OFF",          "RECOMP_SOLAR_FIXED",
        "RECOMP_RTC_OFF",
    };
    return names;
}

std::string recorded_switches_text(const Session& s) {
    std::string text;
    for (const char* name : replay_environment_switches()) text += std::string(name) + "=" + environment_value(name) + "\n";
    text += "bios_sha1=" + s.bios_sha1 + "\n";
    text += std::string("bios_mode=") + gba::bios_hle_mode_name(gba::bios_hle_mode()) + "\n";
    return text;
}

bool parse_recorded_switches(const std::string& text, Entries* entries) {
    entries->clear();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c". "A="
        // is a valid empty value, while "=b" or a line without the sign rejects the whole text.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) return false;
        entries->emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return true;
}

bool apply_recorded_environment(const std::string& segment_path) {
    const std::string path = segment_path + kReplaySwitchesSuffix;
    bool readable = true;
    const std::optional<std::string> text = read_sidecar(path, &readable);
    if (!text) {
        std::fprintf(stderr,
                     "[vantle:diagnostics] WARNING: no %s beside the segment (an older recording); the replay runs "
                     "with this run's execution switches\n",
                     kReplaySwitchesSuffix);
        return true;
    }
    Entries entries;
    if (!readable || !parse_recorded_switches(*text, &entries)) {
        std::fprintf(stderr, "[vantle:diagnostics] replay refused: %s cannot be read or is damaged\n", path.c_str());
        return false;
    }
    // Walks the known names instead of the recorded entries, so bios_sha1, bios_mode and names
    // outside the list never reach the environment.
    for (const char* name : replay_environment_switches()) {
        const std::string* recorded = find(entries, name);
        const std::string current = environment_value(name);
        // A switch this build knows and the recording does not name was not set there.
        const std::string wanted = recorded != nullptr ? *recorded : std::string();
        if (wanted == current) continue;
        if (wanted.empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, wanted.c_str(), 1);
        }
        std::fprintf(stderr, "[vantle:diagnostics] replay runs with %s=%s as recorded (this run had %s)\n", name,
                     wanted.c_str(), shown(current).c_str());
    }
    return true;
}

bool recorded_bios_matches(const Session& s) {
    bool readable = true;
    const std::optional<std::string> text = read_sidecar(s.args.replay_path + kReplaySwitchesSuffix, &readable);
    Entries entries;
    // A missing or damaged sidecar is no mismatch here: apply_recorded_environment is the one that
    // warns about the first and refuses the second.
    if (!text || !readable || !parse_recorded_switches(*text, &entries)) return true;
    const std::string* sha1 = find(entries, "bios_sha1");
    // An absent entry skips the check, but one recorded empty is compared like any other and
    // refuses a session that has a digest.
    if (sha1 != nullptr && *sha1 != s.bios_sha1) {
        std::fprintf(stderr, "[vantle:diagnostics] replay refused: the recording ran BIOS %s, this run BIOS %s\n",
                     shown(*sha1).c_str(), shown(s.bios_sha1).c_str());
        return false;
    }
    const std::string mode = gba::bios_hle_mode_name(gba::bios_hle_mode());
    const std::string* recorded_mode = find(entries, "bios_mode");
    if (recorded_mode != nullptr && *recorded_mode != mode) {
        std::fprintf(stderr,
                     "[vantle:diagnostics] replay refused: the recording ran the BIOS as %s, this run as %s "
                     "(--bios-hle or --no-bios-hle as recorded)\n",
                     recorded_mode->c_str(), mode.c_str());
        return false;
    }
    return true;
}

}  // namespace vantle::session
