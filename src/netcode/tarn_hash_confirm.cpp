// Hash confirmation. Confirmation only ever moves one tick at a time past matching digests of
// both sides; the one exception is the stale-gap heal, which jumps a tick whose digests were
// overwritten or never came, and only when everything beyond it matched.
#include "netcode/tarn_hash_confirm.h"

#include <cstring>

namespace {

// Keeps two rings of digests, one per side, and a confirmed-through mark that climbs as they
// match. The note functions write a digest at its ring position and then run advance, which moves
// the mark. When a peer mask is set, digests are first gathered per slot, and one digest plus a
// disagree flag is published once the whole mask has arrived. The peek and heal functions look at
// the tick right after the mark, where advance stopped. Ticks 5 and 133 share position 5, so
// readers compare the stored tick as well as the present flag.
uint32_t pos(uint32_t tick) { return tick % TARN_HC_WINDOW; }

// The next tick to confirm, or false when confirmed-through is the last tick there is.
bool next_tick(const TarnHashConfirm* hc, uint32_t* n) {
    // The flag is needed because a confirmed_through of 0 alone could also mean that tick 0 is
    // confirmed.
    if (!hc->confirmed) {
        *n = 0;
        return true;
    }
    // Adding 1 here would wrap to tick 0 and start confirming from the beginning again.
    if (hc->confirmed_through == 0xFFFFFFFFu) return false;
    *n = hc->confirmed_through + 1;
    return true;
}

bool has_local(const TarnHashConfirm* hc, uint32_t tick) {
    const uint32_t p = pos(tick);
    return hc->local_present[p] && hc->local_ticks[p] == tick;
}

bool has_peer(const TarnHashConfirm* hc, uint32_t tick) {
    const uint32_t p = pos(tick);
    return hc->peer_present[p] && hc->peer_ticks[p] == tick;
}

// The stored peer digest is that of the lowest slot in the mask, so it can equal the local one
// while another peer differs; the disagree flag blocks that case.
bool matches(const TarnHashConfirm* hc, uint32_t tick) {
    const uint32_t p = pos(tick);
    return has_local(hc, tick) && has_peer(hc, tick) && hc->local_digests[p] == hc->peer_digests[p] &&
           !hc->disagree[p];
}

// Catches up over digests that came out of order: with 4 confirmed and 6 and 7 already matching,
// the arrival of 5 moves the mark to 7. A missing or differing tick stops it.
void advance(TarnHashConfirm* hc) {
    uint32_t n = 0;
    while (next_tick(hc, &n) && matches(hc, n)) {
        hc->confirmed_through = n;
        hc->confirmed = 1;
    }
}

int lowest_slot(uint8_t mask) {
    for (int s = 0; s < TARN_HC_MAX_PEERS; ++s)
        if (mask & (1u << s)) return s;
    return 0;
}

// Leaves the disagree flag alone, so callers must set it before they run advance, which reads it.
void store_peer(TarnHashConfirm* hc, uint32_t tick, uint32_t digest) {
    const uint32_t p = pos(tick);
    hc->peer_ticks[p] = tick;
    hc->peer_digests[p] = digest;
    hc->peer_present[p] = 1;
}

}  // namespace

extern "C" {

void tarn_hc_reset(TarnHashConfirm* hc) {
    if (hc == nullptr) return;
    const uint8_t mask = hc->peer_mask;
    std::memset(hc, 0, sizeof *hc);
    hc->peer_mask = mask;
}

// After a call with 99, the next tick awaited is 100, and digests noted earlier are gone.
void tarn_hc_prime_after(TarnHashConfirm* hc, uint32_t tick) {
    if (hc == nullptr) return;
    tarn_hc_reset(hc);
    hc->confirmed_through = tick;
    hc->confirmed = 1;
}

// The comparison is strict, so the digest of tick itself is kept. The confirmed-through mark does
// not move back.
void tarn_hc_forget_local_after(TarnHashConfirm* hc, uint32_t tick) {
    if (hc == nullptr) return;
    for (uint32_t p = 0; p < TARN_HC_WINDOW; ++p)
        if (hc->local_present[p] && hc->local_ticks[p] > tick) hc->local_present[p] = 0;
}

void tarn_hc_note_local(TarnHashConfirm* hc, uint32_t tick, uint32_t digest) {
    if (hc == nullptr) return;
    const uint32_t p = pos(tick);
    hc->local_ticks[p] = tick;
    hc->local_digests[p] = digest;
    hc->local_present[p] = 1;
    advance(hc);
}

void tarn_hc_note_peer(TarnHashConfirm* hc, uint32_t tick, uint32_t digest) {
    if (hc == nullptr) return;
    store_peer(hc, tick, digest);
    // The position may still carry the flag of an earlier tick gathered from several peers.
    hc->disagree[pos(tick)] = 0;
    advance(hc);
}

void tarn_hc_note_peer_from(TarnHashConfirm* hc, int slot, uint32_t tick, uint32_t digest) {
    if (hc == nullptr) return;
    if (hc->peer_mask == 0) {
        tarn_hc_note_peer(hc, tick, digest);
        return;
    }
    if (slot < 0 || slot >= TARN_HC_MAX_PEERS || !(hc->peer_mask & (1u << slot))) return;
    const uint32_t p = pos(tick);
    // A new tick at this position starts a fresh collection. The empty-mask test covers a cleared
    // record, whose collecting_tick of 0 looks like tick 0.
    if (hc->collecting_tick[p] != tick || hc->arrival_mask[p] == 0) {
        hc->collecting_tick[p] = tick;
        hc->arrival_mask[p] = 0;
        // Drops a published digest of an older tick, but keeps one already published for this
        // tick.
        if (hc->peer_ticks[p] != tick) hc->peer_present[p] = 0;
    }
    hc->slot_digests[p][slot] = digest;
    hc->arrival_mask[p] = static_cast<uint8_t>(hc->arrival_mask[p] | (1u << slot));
    // With mask 0x05, slot 0 alone gives 0x01 and waits; slot 2 completes it. A later repeat from
    // either slot passes again and republishes the result.
    if ((hc->arrival_mask[p] & hc->peer_mask) != hc->peer_mask) return;
    const uint32_t first = hc->slot_digests[p][lowest_slot(hc->peer_mask)];
    uint8_t differ = 0;
    for (int s = 0; s < TARN_HC_MAX_PEERS; ++s)
        if ((hc->peer_mask & (1u << s)) && hc->slot_digests[p][s] != first) differ = 1;
    store_peer(hc, tick, first);
    hc->disagree[p] = differ;
    advance(hc);
}

void tarn_hc_set_peer_mask(TarnHashConfirm* hc, uint32_t mask) {
    if (hc != nullptr) hc->peer_mask = static_cast<uint8_t>(mask & 0xFF);
}

uint32_t tarn_hc_peer_mask(const TarnHashConfirm* hc) { return hc != nullptr ? hc->peer_mask : 0; }

// A result of 0 can also mean that tick 0 is confirmed; tarn_hc_confirm_through tells the two
// apart.
uint32_t tarn_hc_resolved_through(const TarnHashConfirm* hc) {
    return hc != nullptr && hc->confirmed ? hc->confirmed_through : 0;
}

int tarn_hc_confirm_through(const TarnHashConfirm* hc, uint32_t tick) {
    return hc != nullptr && hc->confirmed && hc->confirmed_through >= tick ? 1 : 0;
}

int tarn_hc_local_digest(const TarnHashConfirm* hc, uint32_t tick, uint32_t* out) {
    if (hc == nullptr || !has_local(hc, tick)) return 0;
    if (out != nullptr) *out = hc->local_digests[pos(tick)];
    return 1;
}

int tarn_hc_peer_digest(const TarnHashConfirm* hc, uint32_t tick, uint32_t* out) {
    if (hc == nullptr || !has_peer(hc, tick)) return 0;
    if (out != nullptr) *out = hc->peer_digests[pos(tick)];
    return 1;
}

int tarn_hc_peek_mismatch(const TarnHashConfirm* hc, uint32_t* tick, uint32_t* local, uint32_t* peer) {
    uint32_t n = 0;
    if (hc == nullptr || !next_tick(hc, &n) || !has_local(hc, n) || !has_peer(hc, n) || matches(hc, n)) return 0;
    const uint32_t p = pos(n);
    uint32_t theirs = hc->peer_digests[p];
    // The stored digest may equal ours here: with local 7 and slots holding 7 and 9, the loop
    // reports 9.
    if (hc->disagree[p]) {
        // Name the first collected peer that disagrees with this side.
        for (int s = 0; s < TARN_HC_MAX_PEERS; ++s) {
            if ((hc->peer_mask & (1u << s)) && hc->slot_digests[p][s] != hc->local_digests[p]) {
                theirs = hc->slot_digests[p][s];
                break;
            }
        }
    }
    if (tick != nullptr) *tick = n;
    if (local != nullptr) *local = hc->local_digests[p];
    if (peer != nullptr) *peer = theirs;
    return 1;
}

int tarn_hc_heal_stale_gap(TarnHashConfirm* hc) {
    uint32_t n = 0;
    // A gap counts only when both digests are missing; with one side in, the other may still
    // arrive.
    if (hc == nullptr || !hc->confirmed || !next_tick(hc, &n) || has_local(hc, n) || has_peer(hc, n)) return 0;
    bool found = false;
    uint32_t highest = 0;
    for (uint32_t p = 0; p < TARN_HC_WINDOW; ++p) {
        if (!hc->local_present[p] || !hc->peer_present[p] || hc->local_ticks[p] != hc->peer_ticks[p]) continue;
        const uint32_t t = hc->local_ticks[p];
        if (t <= hc->confirmed_through) continue;
        // One mismatch beyond the mark cancels the whole jump, whatever was found before it.
        if (hc->local_digests[p] != hc->peer_digests[p] || hc->disagree[p]) return 0;
        if (!found || t > highest) highest = t;
        found = true;
    }
    if (!found) return 0;
    // With 10 confirmed, 11 missing, 12 and 14 equal and 13 held by one side, the mark goes to 14.
    // No advance is needed, as no matching pair lies beyond the highest.
    hc->confirmed_through = highest;
    return 1;
}

}  // extern "C"
