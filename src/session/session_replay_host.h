// The session's side of the diagnostic replay: the sixteen callbacks over the running console
// that the recorder and the player call, and the text forms they exchange (the scheduler's
// counters, the sets of healed guest functions). Session thread only.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "debug/replay_host.h"

namespace vantle::session {

struct Session;

// The runtime's first five timing counters: "cycles vblank_starts yielded_vblank_start
// pending_cycles event_budget" (the last signed).
std::string timing_text();
// Restores the five counters of such a text; false when fewer than five numbers read.
bool apply_timing_text(const std::string& text);

// Guest-code keys as lower-case hexadecimal without prefix, single blanks between; empty for
// none.
std::string native_keys_text(const std::vector<u64>& keys);
// The inverse: hexadecimal numbers separated by blanks (an empty text is the empty set).
// False for any other character or a number past 64 bits.
bool parse_native_keys(const std::string& text, std::vector<u64>* keys);

// What one frame saw from outside the guest, from the console as it stands.
DiagnosticFrameInput capture_frame_input(const Session& session);
// Makes the next frame see exactly `input`: the keys as the host half with the synthesized
// half released, the sensors pinned, the view margins applied.
void apply_frame_input(Session& session, const DiagnosticFrameInput& input);
// The recording's capture: the host's clock reading and light level taken afresh, then held
// for the frame as playback holds the recorded ones (a clock read later in the frame would
// otherwise see a second the recording does not know).
DiagnosticFrameInput capture_and_hold_frame_input(Session& session);
// Lets the clock and the light run free again after a recording that held them has stopped.
void release_held_frame_input(Session& session);

// The regions a fingerprint hashes, in their fixed order.
void append_replay_regions(Session& session, std::vector<DiagnosticRegion>& regions);

// The full callback table over `session`, which must outlive the replay.
DiagnosticReplayHost make_replay_host(Session& session);

}  // namespace vantle::session
