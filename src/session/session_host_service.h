// The session's side of the host service: what boot sets up for it (the input record, the
// assist script, the solar light source, the links to the console's units) and the one call
// the step loop, the frame-present hook and the pause hold make.
#pragma once

namespace vantle::session {

struct Session;

// Opens the "VANTLE_INPUT_RECORD" trace and parses "VANTLE_ASSIST_SCRIPT"; false after one
// line when either cannot be used (the session then ends with exit code 1).
bool set_up_scripted_host_input(Session& session);

// Reads the player's input settings into the open window, points the cartridge's solar sensor
// at the host's light level and fills the host service's links over the session.
void connect_host_service(Session& session);

// One host-service call; nothing in a session without a window.
void run_session_host_service(Session& session);

}  // namespace vantle::session
