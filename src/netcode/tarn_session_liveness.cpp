// Liveness of the peers (the library's monotonic clock, so that a stalled host callback cannot
// hide a silent peer) and the statistics record.
#include "netcode/tarn_session_internal.h"

#include <algorithm>
#include <cstring>

using namespace tarn_session_detail;

namespace {

constexpr uint64_t kNeverHeardGraceMs = 90000;

// Stands in for the normal time-out while nothing has arrived, so that a peer which is slow to
// start is not declared lost after one ordinary time-out. An idle session is not waiting for
// anybody and cannot expire.
bool never_heard_expired(const TarnSession* s, uint32_t timeout_ms) {
    if (s->state != kStarted && s->state != kHelloSeen && s->state != kRunning) return false;
    // A 1000 ms time-out gives 60 s, so the 90 s floor applies; 5000 ms gives 300 s. The 64-bit
    // factor keeps the product from wrapping.
    const uint64_t grace = std::max<uint64_t>(kNeverHeardGraceMs, 60ull * timeout_ms);
    return tarn_os_monotonic_ms() - s->created_at > grace;
}

// Inclusive: an age equal to the time-out counts. `heard_at` must come from the monotonic clock,
// since the subtraction is unsigned and a later value would wrap to a huge age.
bool age_reached(uint64_t heard_at, uint32_t timeout_ms) { return tarn_os_monotonic_ms() - heard_at >= timeout_ms; }

}  // namespace

extern "C" {

// A received goodbye wins even with a time-out of 0, which switches off the checks based on time.
// After that the choice is between the age of the last datagram and, if there was none, the longer
// grace period.
int tarn_session_peer_disconnected(const TarnSession* s, uint32_t timeout_ms) {
    if (s == nullptr) return 0;
    if (s->bye_received) return 1;
    if (timeout_ms == 0) return 0;
    if (s->last_rx != 0) return age_reached(s->last_rx, timeout_ms) ? 1 : 0;
    return never_heard_expired(s, timeout_ms) ? 1 : 0;
}

// Same order of checks as for the whole session, but per slot. Our own slot and slots that take no
// part report 0.
int tarn_session_peer_slot_disconnected(const TarnSession* s, int slot, uint32_t timeout_ms) {
    if (s == nullptr || !is_remote_player(s, slot)) return 0;
    if ((s->gone_mask >> slot) & 1u) return 1;
    if (timeout_ms == 0) return 0;
    if (s->slot_rx[slot] != 0) return age_reached(s->slot_rx[slot], timeout_ms) ? 1 : 0;
    return never_heard_expired(s, timeout_ms) ? 1 : 0;
}

uint32_t tarn_session_disconnected_peers(const TarnSession* s, uint32_t timeout_ms) {
    uint32_t mask = 0;
    // A null session needs no test here because the per-slot call answers 0 for it.
    for (int slot = 0; slot < kSlots; ++slot)
        if (tarn_session_peer_slot_disconnected(s, slot, timeout_ms)) mask |= 1u << slot;
    return mask;
}

int tarn_session_peer_gone(const TarnSession* s, int slot) {
    return s != nullptr && slot >= 0 && slot < kSlots && ((s->gone_mask >> slot) & 1u) ? 1 : 0;
}

uint32_t tarn_session_peer_gone_mask(const TarnSession* s) { return s == nullptr ? 0 : s->gone_mask; }

int64_t tarn_session_peer_rx_age_ms(const TarnSession* s, int slot) {
    // -1 keeps "no age known" apart from 0, which is a real age.
    if (s == nullptr || slot < 0 || slot >= kSlots || slot == s->config.local_slot || s->slot_rx[slot] == 0) return -1;
    return static_cast<int64_t>(tarn_os_monotonic_ms() - s->slot_rx[slot]);
}

// Restarts the silence timers as if each remaining peer had just been heard. A slot that had never
// been heard leaves the long grace period by this and falls under the ordinary time-out. Peers
// already gone keep their old stamps.
void tarn_session_touch_peer_liveness(TarnSession* s) {
    if (s == nullptr) return;
    // Zero is the mark for "never heard", so a clock reading of 0 is stored as 1.
    const uint64_t now = std::max<uint64_t>(tarn_os_monotonic_ms(), 1);
    for (int slot = 0; slot < kSlots; ++slot)
        if (is_remote_player(s, slot) && !((s->gone_mask >> slot) & 1u)) s->slot_rx[slot] = now;
    if (!s->bye_received) s->last_rx = now;
}

void tarn_session_get_stats(const TarnSession* s, TarnSessionStats* out) {
    if (out == nullptr) return;
    // Cleared before the session is tested, so a null session yields a zeroed record and the
    // fields skipped below read as 0.
    std::memset(out, 0, sizeof *out);
    if (s == nullptr) return;
    const uint64_t now = tarn_os_monotonic_ms();
    out->sim_tick = s->sim_tick;
    out->delay = s->delay;
    out->local_slot = s->config.local_slot;
    out->slot_count = s->config.slot_count;
    out->running = s->state == kRunning;
    out->bye_received = s->bye_received ? 1 : 0;
    out->since_last_datagram_ms = s->last_rx == 0 ? 0 : now - s->last_rx;
    bool any = false;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!is_remote_player(s, slot)) continue;
        uint32_t high = tarn_ring_highest_valid(&s->remote[slot]);
        // The ring's highest tick counts only if the ring really holds it, which keeps an empty
        // ring out of the maximum.
        if (tarn_ring_has(&s->remote[slot], high)) {
            out->highest_remote_tick = any ? std::max(out->highest_remote_tick, high) : high;
            any = true;
        }
    }
    // The lead of the furthest peer, floored at 0: peer tick 104 against our 100 gives 4, and a
    // peer behind us gives 0 instead of an unsigned wrap.
    out->remote_lead = any && out->highest_remote_tick > s->sim_tick ? out->highest_remote_tick - s->sim_tick : 0;
    out->stall_code = s->stall_code;
    out->consecutive_stalls = s->consecutive_stalls;
    out->admitted_ticks = s->admitted;
    out->stall_episodes = s->stall_episodes;
    // A stall still running is measured up to now, with now_ms to match the clock of
    // `stall_start`; the next line lets it count as the longest already.
    out->stall_ms = s->stall_start != 0 ? static_cast<uint32_t>(now_ms(s) - s->stall_start) : s->stall_ms;
    out->longest_stall_ms = std::max(s->longest_stall_ms, out->stall_ms);
    out->desync = s->desync ? 1 : 0;
    out->desync_tick = s->desync_tick;
    out->desync_local_digest = s->desync_local;
    out->desync_peer_digest = s->desync_peer;
    std::strcpy(out->transport_name, "lan");
    const uint32_t inbound = tarn_session_state_inbound_mask(s);
    out->transfer_active = s->out.active || inbound != 0 || s->probe.active;
    out->sending = s->out.active ? 1 : 0;
    if (s->out.active) {
        out->transfer_kind = s->out.kind;
        out->transfer_size = s->out.size;
        // Progress is that of the slowest receiver: with 5000 bytes, and acknowledgements of 5000
        // and 2240, it reports 2240.
        uint32_t low = s->out.size;
        for (int slot = 0; slot < kSlots; ++slot)
            if ((s->out.receivers >> slot) & 1u) low = std::min(low, s->out.acked[slot]);
        out->transfer_done = low;
    } else if (inbound != 0) {
        // Describes the lowest active slot alone; `inbound_mask` shows the rest.
        for (int slot = 0; slot < kSlots; ++slot) {
            if (!s->in[slot].active) continue;
            out->transfer_kind = s->in[slot].kind;
            out->transfer_size = s->in[slot].size;
            out->transfer_done = s->in[slot].prefix;
            break;
        }
    } else if (s->probe.active) {
        out->transfer_kind = s->probe.kind;
    }
    out->datagrams_received = s->datagrams_received;
    out->receiver_mask = s->out.active ? s->out.receivers : 0;
    for (int slot = 0; slot < kSlots && s->out.active; ++slot)
        if (((s->out.receivers >> slot) & 1u) && s->out.acked[slot] >= s->out.size) out->done_mask |= 1u << slot;
    out->inbound_mask = inbound;
    if (s->probe.active && s->probe.prober) {
        out->probe_receivers = s->probe.receivers;
        out->probe_replied = s->probe.replied;
    }
    out->gone_mask = s->gone_mask;
    for (int slot = 0; slot < kSlots; ++slot) {
        const bool silent = slot == s->config.local_slot || slot >= s->config.slot_count || s->slot_rx[slot] == 0;
        out->slot_silence_ms[slot] = silent ? -1 : static_cast<int64_t>(now - s->slot_rx[slot]);
    }
}

}  // extern "C"
