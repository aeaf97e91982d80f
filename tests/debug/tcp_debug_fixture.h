// Helpers for the debug server tests: one request answered in process, replies read as JSON
// (strictly: nlohmann-json refuses invalid UTF-8), and a console through the open BIOS.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "debug/tcp_debug_protocol.h"
#include "debug/tcp_debug_server.h"
#include "runtime/runtime.h"
#include "state_fixture.h"

namespace tcp_test {

using Context = vantle::debug::TcpDebugServer::Context;
using nlohmann::json;

inline std::string answer(const Context& context, const std::string& line,
                          std::size_t limit = vantle::debug::TcpDebugServer::kMaxReplyBytes) {
    std::string reply;
    bool quit = false;
    vantle::debug::dispatch(context, line, reply, quit, limit);
    return reply;
}

inline json parsed(const std::string& reply) {
    json value = json::parse(reply, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << reply.substr(0, 300);
    return value;
}

inline json ask(const Context& context, const std::string& line) { return parsed(answer(context, line)); }

inline std::string error_of(const Context& context, const std::string& line) {
    const json reply = ask(context, line);
    if (!reply.is_object() || !reply.contains("error")) return "(no error: " + reply.dump().substr(0, 200) + ")";
    return reply["error"].get<std::string>();
}

// A running console with the Context a headless session would give the server, but with every
// callback on the calling thread.
struct LiveConsole {
    state_test::Machine machine;
    Context context;
    u64 steps = 0;

    explicit LiveConsole(const char* program = "vblank") : machine(program) {
        vantle::headless::Console& console = machine.console();
        context.cpu = &g_cpu;
        context.bus = &console.bus();
        context.ppu = &console.ppu();
        context.step = [&console] { return console.run_frames(1) == 1; };
        context.cycles_elapsed = &g_runtime_cycles;
        context.irq_entries = &g_runtime_irq_entries;
        context.steps = &steps;
        context.trace_copy = [](RuntimeTraceEvent* out, u32 max) { return runtime_trace_copy_recent(out, max); };
    }
};

}  // namespace tcp_test
