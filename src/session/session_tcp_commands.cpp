// Status texts and the game-command handler of the session's debug set-ups.
#include <cstdio>

#include "debug/tcp_debug_protocol.h"
#include "host/touch_commands.h"
#include "runtime/runtime.h"
#include "session/run_options.h"
#include "session/session.h"
#include "session/session_tcp.h"
#include "selfheal/selfheal.h"

namespace vantle::session {

namespace {

// Status replies are short: both forms fit with the largest values.
constexpr std::size_t kStatusBytes = 192;

const char* run_name(CoreRun run) {
    switch (run) {
    case CoreRun::paused:
        return "paused";
    case CoreRun::running:
        return "running";
    case CoreRun::stepping:
        return "stepping";
    case CoreRun::quit:
        break;
    }
    // Placed after the switch so that a value outside the enum also gets a valid string for the %s
    // in the status text.
    return "quit";
}

// Output callback for the game's debug command; `context` must be the std::string that collects
// the reply. Appending by length means the text needs no terminator, and several calls in one
// command add up to one reply.
void append_reply(void* context, const char* text, size_t length) {
    if (text != nullptr) static_cast<std::string*>(context)->append(text, length);
}

}  // namespace

std::string headless_status_json(DebugCore::Status core, const StatusValues& v) {
    char text[kStatusBytes];
    // The registers go out as quoted hex padded to eight digits, so a pc of 0x80 reads
    // "0x00000080", while the counters are plain JSON numbers. The casts make the u64 arguments
    // match %llu on every platform.
    std::snprintf(text, sizeof text,
                  "{\"ok\":true,\"run\":\"%s\",\"parked\":%s,\"pc\":\"0x%08X\",\"cpsr\":\"0x%08X\",\"frame\":%llu,"
                  "\"vblank_starts\":%llu}",
                  run_name(core.run), core.parked ? "true" : "false", v.pc, v.cpsr,
                  static_cast<unsigned long long>(v.frame), static_cast<unsigned long long>(v.vblank_starts));
    return text;
}

std::string windowed_status_json(bool paused, const StatusValues& v) {
    char text[kStatusBytes];
    // Unlike the headless form this one carries no cpsr, and `parked` simply mirrors `paused`.
    std::snprintf(text, sizeof text,
                  "{\"ok\":true,\"run\":\"%s\",\"parked\":%s,\"pc\":\"0x%08X\",\"frame\":%llu,\"vblank_starts\":%llu}",
                  paused ? "paused" : "windowed", paused ? "true" : "false", v.pc,
                  static_cast<unsigned long long>(v.frame), static_cast<unsigned long long>(v.vblank_starts));
    return text;
}

// Tries the touch commands, then the cheat report, then the game's own command. False means that
// none of them took the line, and `reply` is then not written by the game-command part.
bool game_command(const RunOptions& options, const ConsoleAccess& access, const std::string& line,
                  std::string& reply) {
    if (touch_tcp_command(line, reply)) return true;
    std::string error;
    // A plain substring search, not a JSON parse: the quoted word anywhere in the line selects
    // this report.
    if (line.find("\"mod_cheats\"") != std::string::npos) {
        // This session applies no mod cheats: the report is always empty.
        if (!access([&] { reply = "{\"ok\":true,\"active\":false,\"frames_applied\":0,\"cheats\":[]}"; }, error))
            debug::emit_error(reply, error.empty() ? "console unavailable" : error);
        // True even when access was refused, because the error text is then the answer and the
        // line must not go on to the server.
        return true;
    }
    if (options.debug_command == nullptr) return false;
    // Output is gathered in a local string so that text from a command that ends up unhandled
    // never reaches `reply`.
    std::string text;
    bool handled = false;
    if (!access([&] { handled = options.debug_command(line.c_str(), append_reply, &text) != 0; }, error)) return false;
    if (!handled) return false;
    reply = std::move(text);
    return true;
}

// Fills only what both set-ups share; each caller adds its own savestate, pause, resume and status
// callbacks. The context holds raw pointers into the session and the runtime counters, so the
// session must outlive it.
debug::TcpDebugServer::Context shared_debug_context(Session& s, const ConsoleAccess& access) {
    debug::TcpDebugServer::Context c;
    c.cpu = &g_cpu;
    c.bus = s.bus.get();
    c.ppu = s.ppu.get();
    c.fp_save = [](const std::string& path) { return runtime_fp_save_file(path.c_str()); };
    c.trace_copy = [](RuntimeTraceEvent* out, u32 max) { return runtime_trace_copy_recent(out, max); };
    c.irq_entries = &g_runtime_irq_entries;
    c.halt_steps = &s.loop.halted_steps;
    c.steps = &s.loop.steps_taken;
    c.cycles_elapsed = &g_runtime_cycles;
    c.misses_query = [] { return self_heal_misses_json(); };
    c.with_console = access;
    const RunOptions& options = s.options;
    // `access` is captured by copy because the caller may pass a temporary, whereas `options` is a
    // reference into the session.
    c.pre_dispatch = [&options, access](const std::string& line, std::string& reply) {
        return game_command(options, access, line, reply);
    };
    return c;
}

}  // namespace vantle::session
