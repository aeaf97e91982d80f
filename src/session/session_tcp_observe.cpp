/*
 * Serves debug clients from a second thread while the game keeps the main one. Callbacks that
 * touch the console wrap their work in a closure and submit it to the channel; the main thread
 * runs it when it calls serve, and the result goes back to the waiting callback. Pause and resume
 * skip the channel and only set an atomic request flag. Shutting down closes the channel before
 * the server thread is joined.
 */
#include "session/session_tcp_observe.h"

#include <cstdio>
#include <thread>

#include "debug/save_state.h"
#include "debug/tcp_debug_protocol.h"
#include "debug/tcp_debug_server.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "session/observe_channel.h"
#include "session/session.h"
#include "session/session_tcp.h"
#include "session/state_slots.h"

namespace vantle::session {

// The server, its thread and the callbacks it is given; owned by the session.
class ObserveServer {
public:
    explicit ObserveServer(Session& s) : s_(s) {}
    ~ObserveServer() { stop(); }
    ObserveServer(const ObserveServer&) = delete;
    ObserveServer& operator=(const ObserveServer&) = delete;

    void start(int port) {
        // Built before the thread exists, because the thread reads it from its first moment. Its
        // callbacks hold `this`, so the object must not move; copying is deleted above.
        context_ = context();
        thread_ = std::thread([this, port] { server_.run(port, context_); });
    }

    // The order matters. The main thread cannot serve requests while it waits in the join, so the
    // channel is shut first to release a callback stuck in submit; then the server is told to end.
    // On the normal path this runs twice, here and from the destructor, so each step has to bear
    // repeating.
    void stop() {
        channel_.shut_down();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    void serve() { channel_.serve(); }

private:
    bool on_main_thread(const std::function<void()>& work, std::string& error) { return channel_.submit(work, error); }

    // Both are carried out and reported by the host service, right after its pump; the printed
    // path is escaped so that a client cannot forge status lines.
    bool save(const std::string& path, std::string& error) {
        bool ok = false;
        // The closure refers to locals of this call, so submit must not return while the work
        // could still run.
        const auto work = [&] {
            ok = debug::save_state(path.c_str(), snapshot_context(s_), &error);
            report("saved", path, ok);
        };
        // Two separate results: the channel says whether the work ran, `ok` whether the state was
        // written.
        return on_main_thread(work, error) && ok;
    }

    bool load(const std::string& path, std::string& error) {
        bool ok = false;
        const auto work = [&] {
            ok = load_state_from_file(s_, path, &error);
            if (ok) {
                // The restored frame is presented again; the rewind history stays.
                runtime_request_present_unwind();
                // One behind the restored count makes that frame look not yet presented: after
                // loading frame 500 the marker is 499.
                s_.loop.last_presented_frame = s_.frames_completed() - 1;
                // A session may have no pacer.
                if (s_.pacer) s_.pacer->reset();
            }
            report("loaded", path, ok);
        };
        return on_main_thread(work, error) && ok;
    }

    static void report(const char* what, const std::string& path, bool ok) {
        std::printf("observer_savestate_%s path=\"%s\" ok=%d\n", what, escaped_text(path).c_str(), ok ? 1 : 0);
        // Flushed at once so that a program reading the output through a pipe sees the line
        // without delay.
        std::fflush(stdout);
    }

    std::string status() {
        StatusValues values;
        std::string error;
        // All four values are taken in one visit to the main thread, so they belong to the same
        // moment. The paused flag is atomic and is read afterwards on the server's thread.
        if (!on_main_thread([&] { values = {g_cpu.R[15], g_cpu.cpsr, s_.frames_completed(), g_runtime_vblank_starts}; },
                            error)) {
            std::string reply;
            debug::emit_error(reply, error);
            return reply;
        }
        return windowed_status_json(s_.loop.paused.load(), values);
    }

    debug::TcpDebugServer::Context context() {
        debug::TcpDebugServer::Context c =
            shared_debug_context(s_, [this](const std::function<void()>& work, std::string& error) {
                return on_main_thread(work, error);
            });
        c.savestate_save = [this](const std::string& path, std::string& error) { return save(path, error); };
        c.savestate_load = [this](const std::string& path, std::string& error) { return load(path, error); };
        // Returns without waiting for the game to stop; a status request shows when it is held.
        c.pause = [this] { s_.loop.observe_pause_requested.exchange(true); };
        c.resume = [this] { s_.loop.observe_pause_requested.exchange(false); };
        c.run_status = [this] { return status(); };
        // The step callbacks keep their defaults here, as the game loop alone advances the guest.
        return c;
    }

    Session& s_;
    ObserveChannel channel_;
    debug::TcpDebugServer server_;
    debug::TcpDebugServer::Context context_;
    std::thread thread_;
};

void start_observe_server(Session& s) {
    // A port of zero or less means no server, and a second call leaves the running one alone.
    if (!s.windowed || s.args.observe_port <= 0 || s.observe) return;
    s.observe = std::make_shared<ObserveServer>(s);
    s.observe->start(s.args.observe_port);
    std::fprintf(stderr,
                 "[vantle:runtime] windowed observe TCP on 127.0.0.1:%d (reads, touch_*, game commands, queued "
                 "savestates, pause/resume; no step)\n",
                 s.args.observe_port);
}

void serve_observe_requests(Session& s) {
    // Does nothing without a server, so the host service can call it unconditionally.
    if (s.observe) s.observe->serve();
}

void stop_observe_server(Session& s) {
    if (!s.observe) return;
    // Stopped explicitly before the reset, so the thread is joined here even if another shared
    // pointer still holds the server.
    s.observe->stop();
    s.observe.reset();
}

}  // namespace vantle::session
