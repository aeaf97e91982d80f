// The observe server of a windowed session ("--tcp-observe"): the debug server on a thread of
// its own beside the running game. It cannot step the guest; everything it reads or changes on
// the console is handed to the main thread through one request slot and carried out at the
// host service, and it holds and releases the game through the loop's observe pause flag.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace vantle::session {

struct Session;

// One request at a time from the server's thread to the main thread.
class ObserveChannel {
public:
    // Server thread: hands `work` over and waits until the main thread ran it. False, the work not
    // run, with "shutting down" or "another request pending".
    bool submit(const std::function<void()>& work, std::string& error);
    // Main thread: runs the pending request, if any.
    void serve();
    // Fails the waiting request and every later one.
    void shut_down();
    // A request waits for the main thread.
    bool busy();

private:
    struct Request {
        const std::function<void()>* work = nullptr;
        bool done = false;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    Request* pending_ = nullptr;
    bool shutting_down_ = false;
};

// Starts the server when the session is windowed and has an observe port; prints its line.
void start_observe_server(Session& session);
// Main thread, at the host service: carries out the server's pending request.
void serve_observe_requests(Session& session);
// Fails a waiting request, stops the server and joins its thread; nothing when none runs.
void stop_observe_server(Session& session);

}  // namespace vantle::session
