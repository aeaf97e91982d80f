// Resumable walks. The discovery run walks most instructions several times: every call's return
// point and every branch target starts a walk of its own, and those walks run on to the same end
// as the walk that noted them. After a call, a walk's whole state (register facts, pending
// patterns, where its straight run began) is often the state an earlier walk had at the same
// address, and from there the two walks do the same. So a walk records what it does to the
// finder as a list of events, and a later walk that reaches a recorded state replays the rest
// of that list instead of walking again. Only effects that a replay reproduces exactly are
// recorded; a walk that meets anything else (a table jump, a collision, the block limit) leaves
// no resume points behind it. One finder, one thread.
#pragma once

#include <bit>
#include <vector>

#include "common/types.h"
#include "recompiler/finder_types.h"
#include "recompiler/key_map.h"

namespace vantle {

class FunctionFinder;

// One effect of a walk on its function or on the finder, in the order the walk made it.
struct WalkEvent {
    enum class Kind : u8 {
        call,             // a target in the function's own instruction set: a
        cross_seed,       // a target in the other instruction set: a, mode
        literal_seed,     // a code pointer from a literal pool: a, mode
        aot_reference,    // a referenced address handed to callback discovery: a
        stored_callback,  // a stored constant handed to callback discovery: a
        callback_seed,    // the interrupt handler's address: a, mode
        seed_bound,       // a branch target's index bound: a, reg, b
        candidate,        // a contextual callback candidate: a
        patch_site,       // a RAM instruction patch: a, b, c
        indirect_jump,
    };
    Kind kind = Kind::call;
    u8 small = 0;  // the mode, or the register of a seed bound
    u32 a = 0;
    u32 b = 0;
    u32 c = 0;
};

// The counters a walk moves itself; the finder calls that a replay repeats move their own.
struct WalkCounters {
    u64 walked = 0;
    u64 undefined_stops = 0;
    u64 noted_targets = 0;
    u64 indirect_jumps = 0;
    u64 literal_pointers = 0;
    u64 literal_seeds = 0;
};

// A 128-bit fingerprint of a walk's state, its address, instruction set and displacement, and
// the number of data ranges (a walk reads them at every instruction; they are only appended).
struct WalkState {
    u64 lo = 0;
    u64 hi = 0;
};

// Mixes words into a WalkState: two independent multiply-rotate lanes, finished with a
// xorshift each.
class StateMixer {
public:
    void add(u64 v) {
        lo_ = std::rotl((lo_ ^ v) * 0x9E37'79B9'7F4A'7C15ull, 31);
        hi_ = std::rotl((hi_ + v) * 0xC2B2'AE3D'27D4'EB4Full, 27);
    }
    WalkState value() const {
        const u64 lo = (lo_ ^ (lo_ >> 29)) * 0xBF58'476D'1CE4'E5B9ull;
        const u64 hi = (hi_ ^ (hi_ >> 32)) * 0x94D0'49BB'1331'11EBull;
        return {lo ^ (lo >> 31), hi ^ (hi >> 29)};
    }

private:
    u64 lo_ = 0x243F'6A88'85A3'08D3ull;
    u64 hi_ = 0x1319'8A2E'0370'7344ull;
};

class WalkMemo {
public:
    // Where an earlier walk stood in a recorded state, and how that walk ended.
    struct ResumePoint {
        u64 state_hi = 0;
        size_t event = 0;       // the first event after the state
        size_t events_end = 0;  // the end of the walk's events
        u64 block_count = 0;    // instructions counted in the block at the state, and at the end
        u64 end_block_count = 0;
        WalkCounters at;        // the walk's counters at the state, and at the end
        WalkCounters end_counters;
        u32 end = 0;            // the function's end
    };

    bool enabled = false;
    std::vector<WalkEvent> events;

    const ResumePoint* find(const WalkState& state) const {
        const auto it = index_.find(state.lo);
        if (it == index_.end()) return nullptr;
        const ResumePoint& point = points_[it->second];
        return point.state_hi == state.hi ? &point : nullptr;
    }
    // Keeps the first point recorded for a state.
    void add(const WalkState& state, const ResumePoint& point) {
        if (index_.contains(state.lo)) return;
        index_.emplace(state.lo, points_.size());
        points_.push_back(point);
        points_.back().state_hi = state.hi;
    }
    void clear() {
        enabled = false;
        events = {};
        points_ = {};
        index_ = {};
    }

private:
    std::vector<ResumePoint> points_;
    KeyMap<u64, size_t> index_;
};

// The recording side that the per-instruction step sees: effects go to the finder's event list,
// and anything a replay could not reproduce drops the resume points taken so far.
class WalkLog {
public:
    explicit WalkLog(std::vector<WalkEvent>* events) : events_(events) {}
    bool recording() const { return events_ != nullptr; }
    void add(WalkEvent::Kind kind, u32 a, u8 small = 0, u32 b = 0, u32 c = 0) {
        if (events_ != nullptr) events_->push_back(WalkEvent{kind, small, a, b, c});
    }
    void unreplayable() { ++unreplayable_; }
    u64 unreplayable_count() const { return unreplayable_; }

private:
    std::vector<WalkEvent>* events_;
    u64 unreplayable_ = 0;
};

}  // namespace vantle
