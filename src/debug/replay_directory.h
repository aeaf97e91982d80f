// Where the recorder puts its segments, and the session stem; for the recorder only.
#pragma once

#include <optional>
#include <string>

namespace vantle::debug {

// The configured directory ("diagnostics/replays" when empty) when it can be written, else
// TMPDIR/<prefix>/replays when that is safe to use; absolute. Directories it makes are 0700.
std::optional<std::string> choose_replays_directory(const std::string& configured, const std::string& prefix);

// directory / "<prefix>-<local time>-<pid>".
std::string session_stem(const std::string& directory, const std::string& prefix);

}  // namespace vantle::debug
