// The observe server of a windowed session ("--tcp-observe"): the debug server on a thread of
// its own beside the running game. It cannot step the guest; everything it reads or changes on
// the console is handed to the main thread through one request slot and carried out at the
// host service, and it holds and releases the game through the loop's observe pause flag.
#pragma once

namespace vantle::session {

struct Session;

// Starts the server when the session is windowed and has an observe port; prints its line.
void start_observe_server(Session& session);
// Main thread, at the host service: carries out the server's pending request.
void serve_observe_requests(Session& session);
// Fails a waiting request, stops the server and joins its thread; nothing when none runs.
void stop_observe_server(Session& session);

}  // namespace vantle::session
