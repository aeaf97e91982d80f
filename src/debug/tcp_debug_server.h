// The loopback TCP debug server: one client at a time sends request lines and gets one JSON line
// back for each. Everything the server touches comes through its Context, which the session
// host fills. `run` blocks on its caller's thread; `stop` may be called from any other thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "common/types.h"
#include "runtime/runtime.h"

namespace armv4t {
struct CPUState;
}
namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace vantle::debug {

class TcpDebugServer {
public:
    // Every member may be empty; a default Context answers each command with the message of
    // the member it lacks.
    struct Context {
        armv4t::CPUState* interp_cpu = nullptr;  // register source when `cpu` is null
        ArmCpuState* cpu = nullptr;
        gba::GbaBus* bus = nullptr;
        gba::GbaPpu* ppu = nullptr;
        std::function<bool()> step;       // to the start of the next frame; true when one was reached
        std::function<bool()> step_inst;  // one guest step
        std::function<bool(const std::string& path, std::string& error)> savestate_save;
        std::function<bool(const std::string& path, std::string& error)> savestate_load;
        std::function<u32(const std::string& path)> fp_save;  // records written
        std::function<u32(RuntimeTraceEvent* out, u32 max)> trace_copy;
        const u64* irq_entries = nullptr;
        const u64* swi_entries = nullptr;
        const u64* halt_steps = nullptr;
        const u64* vblank_irqs_raised = nullptr;
        const u64* steps = nullptr;
        const u64* cycles_elapsed = nullptr;
        const u32* last_step_cycles = nullptr;
        const u64* sync_frames = nullptr;  // first source of the current frame number
        std::function<std::string()> misses_query;
        std::function<void()> resume;
        std::function<void()> pause;
        std::function<std::string()> run_status;  // a whole JSON object
        // Sees every line first; true means it wrote the reply.
        std::function<bool(const std::string& line, std::string& reply)> pre_dispatch;
        // Runs the work while nothing else touches the console; false (with a message, the work
        // not run) when it cannot. Missing: the work runs on the server's thread.
        std::function<bool(const std::function<void()>& work, std::string& error)> with_console;
    };

    // Replies are built whole before they are sent; a larger one is answered "reply too large".
    static constexpr std::size_t kMaxReplyBytes = std::size_t{512} << 20;
    // Bytes of one request line the server holds while it waits for the newline.
    static constexpr std::size_t kMaxPendingBytes = 0x40000;

    TcpDebugServer() = default;
    TcpDebugServer(const TcpDebugServer&) = delete;
    TcpDebugServer& operator=(const TcpDebugServer&) = delete;

    // Listens on 127.0.0.1:port and serves clients one after the other until "quit" or `stop`
    // (true), or returns false at once when the listener cannot be set up. `context` must
    // outlive the call.
    bool run(int port, const Context& context);
    void stop();

    // Tests lower the reply cap to reach it without building half a gigabyte.
    void set_reply_limit(std::size_t bytes) { reply_limit_ = bytes; }

private:
    enum class Served { next_client, quit };
    Served serve(int client, const Context& context);
    void drop_client();

    std::atomic<bool> stop_{false};
    std::atomic<int> listener_{-1};
    std::atomic<int> client_{-1};
    std::mutex client_lock_;
    std::size_t reply_limit_ = kMaxReplyBytes;
};

}  // namespace vantle::debug
