/*
 * Keeps a bounded queue of console states in ascending frame order and restores from it.
 * capture_rewind_if_due takes a spare buffer, fills it, appends it and sets the next due frame;
 * once the queue is full, an append turns the oldest point's storage into the spare for the next
 * capture. rewind borrows from the same pool for the loader's rollback copy, then drops the points
 * newer than the restored one, so that the frame order holds as play goes on.
 */
#include "session/rewind_history.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "debug/save_state.h"
#include "runtime/hooks.h"
#include "session/session.h"
#include "session/state_slots.h"

namespace vantle::session {

namespace {

constexpr std::size_t kContainerSlack = 4096;

}  // namespace

u64 rewind_depth(u64 seconds, u64 interval) {
    if (seconds == 0) return 0;
    // The division rounds up so that the points span at least the requested time: 1 second at
    // interval 7 gives (60 + 6) / 7 = 9 steps, covering 63 frames, and the extra point makes 10.
    const u64 n = interval == 0 ? 1 : interval;
    return (seconds * 60 + n - 1) / n + 1;
}

void RewindHistory::configure(u64 seconds, u64 interval, u64 start_frame) {
    interval_ = interval == 0 ? 1 : interval;
    depth_ = rewind_depth(seconds, interval_);
    reset(start_frame);
}

void RewindHistory::reset(u64 frame) {
    points_.clear();
    spares_.clear();
    next_capture_frame_ = frame;
}

void RewindHistory::keep_storage(std::vector<u8> bytes) {
    if (points_.size() + spares_.size() < depth_ + 1) spares_.push_back(std::move(bytes));
}

void RewindHistory::append(u64 frame, std::vector<u8> bytes) {
    points_.push_back({frame, std::move(bytes)});
    while (points_.size() > depth_) {
        std::vector<u8> forgotten = std::move(points_.front().bytes);
        points_.pop_front();
        keep_storage(std::move(forgotten));
    }
}

std::vector<u8> RewindHistory::take_spare() {
    std::vector<u8> bytes;
    if (!spares_.empty()) {
        bytes = std::move(spares_.back());
        spares_.pop_back();
    }
    bytes.clear();
    // Containers differ by a few bytes from capture to capture (variable-length records): room
    // for the newest one and a little more, so that writing does not regrow the buffer.
    if (!points_.empty()) bytes.reserve(points_.back().bytes.size() + kContainerSlack);
    return bytes;
}

void RewindHistory::return_spare(std::vector<u8> bytes) { keep_storage(std::move(bytes)); }

std::size_t RewindHistory::newest_at_or_before(u64 target) const {
    for (std::size_t i = points_.size(); i-- > 0;)
        if (points_[i].frame <= target) return i;
    return npos;
}

void RewindHistory::keep_through(std::size_t index) {
    while (index + 1 < points_.size()) {
        std::vector<u8> forgotten = std::move(points_.back().bytes);
        points_.pop_back();
        keep_storage(std::move(forgotten));
    }
}

void capture_rewind_if_due(Session& s, u64 frame) {
    RewindHistory& history = s.rewind;
    if (!history.capture_due(frame)) return;
    std::vector<u8> bytes = history.take_spare();
    std::string error;
    if (save_machine_bytes(s, &bytes, &error))
        history.append(frame, std::move(bytes));
    else
        std::fprintf(stderr, "[vantle:runtime] rewind capture failed: %s\n", error.c_str());
    // Runs after a failed capture too, so the next try comes one interval later rather than on the
    // following frame.
    history.captured_at(frame);
}

bool rewind(Session& s) {
    RewindHistory& history = s.rewind;
    const u64 frame = s.frames_completed();
    // Clamped because frame counts are unsigned. At frame 130 the target is 70; with points every
    // 15 frames from 0, the one at 60 is restored.
    const u64 target = frame < kRewindFrames ? 0 : frame - kRewindFrames;
    const std::size_t index = history.newest_at_or_before(target);
    if (index == RewindHistory::npos) {
        std::fprintf(stderr, "[vantle:runtime] rewind history is not ready yet\n");
        return false;
    }
    // This reference stays valid during the load because the spare buffers used below live outside
    // the deque. Points are dropped only after a successful load.
    const std::vector<u8>& bytes = history.points()[index].bytes;
    const BeforeStateLoad before = before_state_load(s);
    std::string error;
    // The loader's copy of the machine it replaces goes into the history's spare storage.
    std::vector<u8> rollback = history.take_spare();
    const bool loaded = debug::load_state_bytes(bytes.data(), bytes.size(), snapshot_context(s), &error, &rollback);
    history.return_spare(std::move(rollback));
    if (!loaded) {
        std::fprintf(stderr, "[vantle:runtime] rewind failed: %s\n", error.c_str());
        return false;
    }
    settle_after_state_load(s, before);
    runtime_request_present_unwind();
    history.keep_through(index);
    const u64 restored = s.frames_completed();
    s.loop.last_presented_frame = restored - 1;
    // The old due frame lies ahead of the restored position; counting from the restored frame
    // keeps the points evenly spaced.
    history.captured_at(restored);
    if (s.pacer) s.pacer->reset();
    std::printf("rewind_loaded frame=%" PRIu64 "\n", restored);
    std::fflush(stdout);
    return true;
}

}  // namespace vantle::session
