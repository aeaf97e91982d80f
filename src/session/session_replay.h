// The diagnostic replay in a session: its configuration, the decision to record or to play a
// recording back, the frame boundaries the step loop and the frame-present hooks mark, and the
// verdict at the end. Session thread only.
#pragma once

#include <string>
#include <vector>

#include "debug/replay_host.h"

namespace vantle::session {

struct Session;

// The configuration the session's recordings carry: directory, stem prefix, cartridge,
// build, title, checkpoint budget and the sidecars (config.ini, the game's TOML, the mod
// state, the battery save, the command line, the execution switches).
DiagnosticReplayConfig session_replay_config(const Session& session);

// The checkpoint budget: 256 MiB, or VANTLE_DIAGNOSTICS_HISTORY_MIB MiB when that holds a
// whole number from 8 to 4,096.
u64 replay_checkpoint_budget(const char* history_mib);

// Whether recording is wanted: the settings file's switch, unless VANTLE_DIAGNOSTICS decides.
bool replay_capture_wanted(const Session& session);

// Starts recording or, with "--replay-diagnostic", playback. Returns -1 to go on, or 2 when
// the playback cannot start (after its one line; the caller shuts the runtime down).
int start_session_replay(Session& session);

// A debug run ("--tcp") cannot play a recording back: true after one line when one was asked
// for (the session then ends with exit code 2).
bool playback_refused_in_debug_run(const Session& session);

bool replay_recording(const Session& session);
bool replay_playing(const Session& session);

// The per-frame sequence's two halves: the end of the frame just finished (returns whether
// this boundary repeats the last one seen) and the start of the next frame at `site` ('h' in
// the present hook, 'l' in the step loop); a playback that ended asks the session to stop.
bool replay_frame_end(Session& session);
void replay_frame_begin(Session& session, char site);

// A session without a window that plays back: one boundary per new frame, and the stop when
// the playback ended or the frame limit is reached.
void replay_frame_step(Session& session, char site);
bool headless_replay_hook(Session& session);

// Shuts the replay down after the session's other exit reports. The playback's verdict: 0
// matched (or no playback), 3 diverged, 4 stopped early (after its line).
int finish_session_replay(Session& session);

}  // namespace vantle::session
