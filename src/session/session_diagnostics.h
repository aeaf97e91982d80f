// Session diagnostics: a small JSON snapshot of the touch input state and of the game's own
// diagnostics, written at the end of a run and at life-cycle events when
// VANTLE_SESSION_DIAGNOSTICS is on. The newest eight files are kept. Session thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/types.h"
#include "session/run_options.h"

namespace vantle::session {

// Writes "diagnostics/session-<unix time>-<frame>-<reason>.json" under the working directory,
// when the switch is on and the game has an input callback or a diagnostics writer. Never
// stops the run: a failed write prints one line.
void write_session_diagnostics(const RunOptions& options, const char* reason, u64 frame);

// The same without the switch test, into `directory` at the given Unix time.
void write_session_diagnostics_file(const std::filesystem::path& directory, const RunOptions& options,
                                    const char* reason, u64 frame, long long unix_time);

// The file's text: {"reason":...,"unix_time":...,"frame":...,"touch":...,"game":...} and a
// line feed; "game" is null when there is no writer or it appended nothing.
std::string session_diagnostics_text(const RunOptions& options, const char* reason, u64 frame, long long unix_time,
                                     const std::string& touch_json);

}  // namespace vantle::session
