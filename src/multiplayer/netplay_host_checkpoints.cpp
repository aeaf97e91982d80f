// The states a checkpoint may need: the current one, the ring's, the pinned tick's and the
// retained confirmed one, and the checkpoint-request tick the inputs carried.
#include <algorithm>
#include <stdexcept>

#include "multiplayer/netplay_host.h"

namespace vantle {

// Gives the requested tick only once that tick's input is both confirmed and simulated, and never
// in the middle of a replay or between publishing and running a tick. With a request at tick 100,
// confirmed 99 gives nothing, while confirmed 100 with the simulation at 101 gives 100.
std::optional<u32> GbaNetplayHost::checkpoint_request(u32 confirmed) const {
    if (confirmed == kNoTick || confirmed >= sim_tick_ || published_ || replaying_ || request_tick_ == kNoTick ||
        request_tick_ > confirmed)
        return std::nullopt;
    return request_tick_;
}

void GbaNetplayHost::pin_checkpoint(u32 tick) {
    pinned_tick_ = tick;
    // A state kept for an earlier pin must go, or `copy_state_at` would hand it out under the new
    // tick's number.
    pinned_state_.reset();
}

// The state of tick T is the one before T's input is applied, so the live session answers for
// `sim_tick_`. Older ticks are looked up in the ring, then the pinned state, then the retained
// one; `out` is untouched when none has it.
bool GbaNetplayHost::copy_state_at(u32 tick, std::vector<u8>& out) {
    if (tick == sim_tick_) {
        // Afresh, not the cache: whoever loaded or installed state since the last tick did not
        // move the generation.
        out = session_.save_state();
        return true;
    }
    std::size_t size = 0;
    if (const void* blob = rbe_snap_ring_peek(ring_, tick, &size); blob != nullptr) {
        const GbaNetplaySnapshot snapshot = read_netplay_snapshot({static_cast<const u8*>(blob), size}, tick);
        out.assign(snapshot.state.begin(), snapshot.state.end());
        return true;
    }
    if (tick == pinned_tick_ && pinned_state_) {
        out = *pinned_state_;
        return true;
    }
    if (tick == retained_tick_ && retained_state_) {
        out = *retained_state_;
        return true;
    }
    return false;
}

bool GbaNetplayHost::copy_checkpoint(u32 tick, u32 confirmed, GbaConfirmedCheckpoint& out) {
    if (published_ || replaying_ || tick > sim_tick_) return false;
    // A state at tick T rests on inputs up to T - 1: tick 300 needs confirmation through 299. Tick
    // 0 rests on no input, and testing it first keeps `tick - 1` from wrapping.
    if (tick != 0 && (confirmed == kNoTick || confirmed < tick - 1)) return false;
    std::vector<u8> state;
    if (!copy_state_at(tick, state)) return false;
    out.tick = tick;
    out.state = std::move(state);
    return true;
}

bool GbaNetplayHost::checkpoint_unchanged(const GbaConfirmedCheckpoint& checkpoint) {
    if (published_ || replaying_) return false;
    std::vector<u8> state;
    // Compares every byte with a fresh copy; a state that can no longer be found also counts as
    // changed.
    return copy_state_at(checkpoint.tick, state) && state == checkpoint.state;
}

bool GbaNetplayHost::retain_confirmed(u32 confirmed) {
    if (confirmed == kNoTick || replaying_ || published_) return false;
    if (confirmed >= sim_tick_) {
        fail("confirmation is ahead of the simulation");
        return false;
    }
    // Starting from the tick already held means the retained state only moves forward. With 40
    // held, confirmed 49 and ring ticks 44, 48 and 52, the candidate becomes 48, because 52 still
    // rests on unconfirmed input.
    u32 candidate = retained_tick_;
    for (u32 t : snapshot_ticks_)
        if (t > candidate && t <= confirmed + 1 && rbe_snap_ring_has(ring_, t)) candidate = t;
    // When everything simulated is confirmed, the live state is the newest one possible; the
    // second test avoids saving it twice for the same tick.
    if (sim_tick_ == confirmed + 1 && candidate < sim_tick_) {
        retained_state_ = session_.save_state();
        retained_tick_ = sim_tick_;
        return true;
    }
    if (candidate <= retained_tick_) return false;
    std::size_t size = 0;
    const void* blob = rbe_snap_ring_peek(ring_, candidate, &size);
    if (blob == nullptr) {
        fail("confirmed snapshot disappeared");
        return false;
    }
    const GbaNetplaySnapshot snapshot = read_netplay_snapshot({static_cast<const u8*>(blob), size}, candidate);
    retained_state_.emplace(snapshot.state.begin(), snapshot.state.end());
    retained_tick_ = candidate;
    return true;
}

bool GbaNetplayHost::restore_confirmed_for_restart() {
    if (!retained_state_) {
        fail("recovery candidate was invalidated by rollback");
        return false;
    }
    std::string load_error;
    if (!session_.load_state(*retained_state_, &load_error)) {
        fail(load_error);
        return false;
    }
    // Sound still queued came from the ticks this restart abandons.
    session_.discard_audio_output();
    begin_match();
    return true;
}

}  // namespace vantle
