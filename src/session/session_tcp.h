// The session's side of the loopback debug protocol: the headless debug run ("--tcp": the guest
// on a core thread, the server on the session's thread) and the pieces both debug set-ups share,
// the status texts and the game-command handler that sees every request line first.
#pragma once

#include <functional>
#include <string>

#include "common/types.h"
#include "debug/tcp_debug_server.h"
#include "session/session_tcp_core.h"

namespace vantle {
struct RunOptions;
}

namespace vantle::session {

struct Session;

// The headless debug run after the boot, its shutdown included; returns the exit code (1 when the
// server could not listen, the start state did not load or the final battery flush failed).
int run_debug_session(Session& session);

// Guest values for the status texts.
struct StatusValues {
    u32 pc = 0;
    u32 cpsr = 0;
    u64 frame = 0;
    u64 vblank_starts = 0;
};
std::string headless_status_json(DebugCore::Status core, const StatusValues& values);
// Observe server: "paused" while the game is held, else "windowed".
std::string windowed_status_json(bool paused, const StatusValues& values);

// Runs work where nothing else touches the console; false with a message when it cannot.
using ConsoleAccess = std::function<bool(const std::function<void()>& work, std::string& error)>;

// The line handler the server offers every request first: the touch commands (on the calling
// thread: the hub has its own lock), the mod-cheat report and the game's own debug command (both
// through `access`). True when `reply` holds the answer. A game command that cannot reach the
// console is left to the server's commands.
bool game_command(const RunOptions& options, const ConsoleAccess& access, const std::string& line,
                  std::string& reply);

// What both set-ups give the server alike: the console and its counters, the file, trace and
// miss-report callbacks, `access` as the console gate and the game-command handler over it.
debug::TcpDebugServer::Context shared_debug_context(Session& session, const ConsoleAccess& access);

}  // namespace vantle::session
