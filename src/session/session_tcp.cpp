// The headless debug run: the guest steps on the core thread only when the client asks, and the
// server answers on the session's thread; everything that reads or changes the console waits for
// the core's park or is refused.
#include "session/session_tcp.h"

#include <atomic>
#include <cstdio>

#include "debug/save_state.h"
#include "debug/tcp_debug_server.h"
#include "runtime/runtime.h"
#include "session/exit_dumps.h"
#include "session/session.h"
#include "session/session_seams.h"
#include "session/state_slots.h"

namespace vantle::session {

namespace {

// The session's step on the core thread. After every step it publishes what the status reply
// shows, so a status read while the guest runs never reads the console itself.
class SessionCoreGuest final : public CoreGuest {
public:
    explicit SessionCoreGuest(Session& s) : s_(s) { publish(); }

    void step() override {
        step_guest(s_);
        publish();
    }
    u64 vblank_starts() const override { return g_runtime_vblank_starts; }

    // The core thread's own values, or any thread's while the core is parked.
    void publish() {
        pc_.store(g_cpu.R[15], std::memory_order_relaxed);
        cpsr_.store(g_cpu.cpsr, std::memory_order_relaxed);
        frame_.store(s_.frames_completed(), std::memory_order_relaxed);
        vblank_starts_.store(g_runtime_vblank_starts, std::memory_order_relaxed);
    }

    StatusValues published() const {
        return {pc_.load(std::memory_order_relaxed), cpsr_.load(std::memory_order_relaxed),
                frame_.load(std::memory_order_relaxed), vblank_starts_.load(std::memory_order_relaxed)};
    }

private:
    Session& s_;
    std::atomic<u32> pc_{0};
    std::atomic<u32> cpsr_{0};
    std::atomic<u64> frame_{0};
    std::atomic<u64> vblank_starts_{0};
};

// The server's view of the session: callbacks over the core and the console.
struct DebugLinks {
    Session& s;
    SessionCoreGuest guest;
    DebugCore core;
    u32 last_step_cycles = 0;

    explicit DebugLinks(Session& session) : s(session), guest(session), core(guest) {}

    bool save(const std::string& path, std::string& error) {
        if (!core.park(error)) return false;
        return debug::save_state(path.c_str(), snapshot_context(s), &error);
    }

    bool load(const std::string& path, std::string& error) {
        if (!core.park(error)) return false;
        if (!load_state_from_file(s, path, &error)) return false;
        s.loop.frame_marker = s.frames_completed();
        guest.publish();
        return true;
    }

    bool step_one() {
        const u64 before = g_runtime_cycles;
        step_guest(s);
        last_step_cycles = static_cast<u32>(g_runtime_cycles - before);
        guest.publish();
        return true;
    }

    std::string status() {
        // A parked core lets the console be read directly: it shows a load or a single step.
        std::string ignored;
        core.with_parked([this] { guest.publish(); }, ignored);
        return headless_status_json(core.status(), guest.published());
    }

    debug::TcpDebugServer::Context context() {
        debug::TcpDebugServer::Context c =
            shared_debug_context(s, [this](const std::function<void()>& work, std::string& error) {
                return core.with_parked(work, error);
            });
        c.step = [this] { return core.run_to_next_frame(); };
        c.step_inst = [this] { return step_one(); };
        c.savestate_save = [this](const std::string& path, std::string& error) { return save(path, error); };
        c.savestate_load = [this](const std::string& path, std::string& error) { return load(path, error); };
        c.last_step_cycles = &last_step_cycles;
        c.resume = [this] { core.resume(); };
        c.pause = [this] { core.pause(); };
        c.run_status = [this] { return status(); };
        return c;
    }
};

int end_runtime(Session& s, int code) {
    if (s.runtime_started) session_seams::overlay_loader_shutdown();
    runtime_shutdown();
    return code;
}

}  // namespace

int run_debug_session(Session& s) {
    if (!load_start_state(s)) return end_runtime(s, 1);
    s.loop.start_frame = s.frames_completed();
    bool served = false;
    try {
        DebugLinks links(s);
        const debug::TcpDebugServer::Context context = links.context();
        links.core.start();
        debug::TcpDebugServer server;
        served = server.run(s.args.tcp_port, context);
        links.core.quit();
    } catch (...) {
        // The core has been joined by then; the game's last saves still reach the disk.
        s.battery->flush();
        end_runtime(s, 1);
        throw;
    }
    const FlushResult flushed = s.battery->flush();
    session_seams::write_session_diagnostics(s.options, "exit", s.frames_completed());
    if (!write_end_of_run_dumps(s)) return end_runtime(s, 1);
    return end_runtime(s, !served || flushed == FlushResult::failed ? 1 : 0);
}

}  // namespace vantle::session
