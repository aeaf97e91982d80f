/*
 * Passes one piece of work between threads through a single slot; one mutex guards all state and
 * one condition variable signals completion and shutdown.
 */
#include "session/observe_channel.h"

namespace vantle::session {

bool ObserveChannel::submit(const std::function<void()>& work, std::string& error) {
    std::unique_lock lock(mutex_);
    if (shutting_down_) {
        error = "shutting down";
        return false;
    }
    if (pending_ != nullptr) {
        error = "another request pending";
        return false;
    }
    // Lives on the waiting thread's stack, so `pending_` must be cleared before `submit` returns.
    Request request{&work, false};
    pending_ = &request;
    changed_.notify_all();
    changed_.wait(lock, [&] { return request.done || shutting_down_; });
    // Tested before shutdown, so finished work counts as success.
    if (request.done) return true;
    pending_ = nullptr;
    error = "shutting down";
    return false;
}

// The work must not call back into this channel: the mutex is not recursive.
void ObserveChannel::serve() {
    // The work runs under the lock, so a shutdown cannot release its waiter half-way.
    const std::lock_guard lock(mutex_);
    if (pending_ == nullptr || pending_->done) return;
    (*pending_->work)();
    pending_->done = true;
    pending_ = nullptr;
    changed_.notify_all();
}

bool ObserveChannel::busy() {
    const std::lock_guard lock(mutex_);
    return pending_ != nullptr;
}

void ObserveChannel::shut_down() {
    const std::lock_guard lock(mutex_);
    shutting_down_ = true;
    changed_.notify_all();
}

}  // namespace vantle::session
