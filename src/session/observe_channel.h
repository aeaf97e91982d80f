// The observe server's request slot: the server's thread hands console work to the main thread,
// which carries it out at its host service.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace vantle::session {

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

}  // namespace vantle::session
