// The in-memory rewind history: whole-console states captured at a fixed frame interval, of
// which a rewind restores the newest one at least a second back.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "common/types.h"

namespace vantle::session {

struct Session;

struct RewindPoint {
    u64 frame = 0;
    std::vector<u8> bytes;  // one save-state container
};

// How far back a rewind must go.
inline constexpr u64 kRewindFrames = 60;

// Points kept for `seconds` of play at one point every `interval` frames (0 counts as 1),
// plus the newest; 0 seconds switches rewind off.
u64 rewind_depth(u64 seconds, u64 interval);

class RewindHistory {
public:
    void configure(u64 seconds, u64 interval, u64 start_frame);
    // Empties the history; the next point is due at `frame`.
    void reset(u64 frame);

    bool capture_due(u64 frame) const { return depth_ != 0 && frame >= next_capture_frame_; }
    // Appends the newest point and forgets the oldest beyond the depth.
    void append(u64 frame, std::vector<u8> bytes);
    // An empty buffer for the next capture: the storage of a forgotten point when there is one,
    // so that a full history captures, and a rewind plays on, without allocating. The points
    // and the kept storage together never hold more than depth + 1 containers.
    std::vector<u8> take_spare();
    // Hands a buffer taken with take_spare back unused by the history (a rewind's rollback copy).
    void return_spare(std::vector<u8> bytes);
    void captured_at(u64 frame) { next_capture_frame_ = frame + interval_; }
    // Index of the newest point at or before `target`, or npos.
    static constexpr std::size_t npos = ~std::size_t{0};
    std::size_t newest_at_or_before(u64 target) const;
    // Forgets every point newer than the one at `index` (their storage is kept for captures).
    void keep_through(std::size_t index);

    const std::deque<RewindPoint>& points() const { return points_; }
    u64 depth() const { return depth_; }
    u64 interval() const { return interval_; }
    u64 next_capture_frame() const { return next_capture_frame_; }

private:
    void keep_storage(std::vector<u8> bytes);

    std::deque<RewindPoint> points_;
    std::vector<std::vector<u8>> spares_;
    u64 interval_ = 1;
    u64 depth_ = 0;
    u64 next_capture_frame_ = 0;
};

// Captures a point when one is due at `frame`; a failed capture is reported and leaves the
// history as it was.
void capture_rewind_if_due(Session& session, u64 frame);
// Restores the newest point at least a second back and requests a present unwind; false after
// one line on standard error when there is none or it cannot be restored.
bool rewind(Session& session);

}  // namespace vantle::session
