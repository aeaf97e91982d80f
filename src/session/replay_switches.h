// The execution switches a diagnostic replay depends on beyond its records: the environment
// switches that change what the guest runs (the interpreter, the elisions, the present-in-place
// limits, self-heal, the sensors and the save chip) and the BIOS the session booted. A
// recording writes them beside every segment; playback takes the environment switches over
// before the console is built and refuses, with one line, a BIOS that is not the recorded one.
// Session thread only.
#pragma once

#include <string>
#include <vector>

namespace vantle::session {

struct Session;

// The sidecar suffix beside each segment.
inline constexpr const char* kReplaySwitchesSuffix = ".switches.txt";

// The environment switches that matter, in the order they are written.
const std::vector<const char*>& replay_environment_switches();

// "NAME=value" lines: every environment switch (an empty value when unset), then "bios_sha1="
// and "bios_mode=" with the booted BIOS's digest and its HLE or LLE mode.
std::string recorded_switches_text(const Session& session);

// The recording's lines as name/value pairs; false when the text holds a line of another form.
bool parse_recorded_switches(const std::string& text, std::vector<std::pair<std::string, std::string>>* entries);

// Before the console is built: makes this process's environment switches the ones recorded
// beside `segment_path`, with one line for each one changed. Without the sidecar (a recording
// of an older build) one line says that this run's switches stay. False, after its line, when
// the sidecar cannot be read or is damaged.
bool apply_recorded_environment(const std::string& segment_path);

// After boot: whether the booted BIOS is the recorded one; false after one line naming the
// difference.
bool recorded_bios_matches(const Session& session);

}  // namespace vantle::session
