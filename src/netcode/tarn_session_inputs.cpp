// The lockstep input exchange: input bundles, confirmations by input digest, admission of ticks,
// agreed delay changes, hard resynchronisation and priming.
#include "netcode/tarn_session_internal.h"

#include <algorithm>
#include <cstring>

using namespace tarn_session_detail;

namespace {

// Keeps the peers in lockstep: a tick is delivered only once its inputs are held and every remote
// player has confirmed the same digest of them. tarn_session_try_admit samples local input for a
// later tick, sends it, confirms what it can, then delivers or records a stall; after a success
// the caller moves on with tarn_session_advance. Between attempts the message handlers fill the
// rings, confirmations and acknowledgements that the next attempt reads. Confirmations are stored
// at tick % kTicks, so an entry counts only when its own tick matches. A hard resync starts a new
// epoch and holds back input until sending is enabled again.
constexpr uint64_t kBundleRepeatMs = 8;
constexpr uint64_t kConfirmRepeatMs = 4;
constexpr uint64_t kDelaySyncRepeatMs = 50;

TarnInputSample empty_sample(uint32_t tick) {
    TarnInputSample e{};
    e.tick = tick;
    e.valid = 1;
    return e;
}

const TarnInputRing* ring_of(const TarnSession* s, int slot) {
    return slot == s->config.local_slot ? &s->local : &s->remote[slot];
}

// The rows of every slot for the tick; false when a taking-part slot lacks it.
bool collect_rows(const TarnSession* s, uint32_t tick, TarnInputSample* rows) {
    for (int slot = 0; slot < s->config.slot_count; ++slot) {
        if (!takes_part(s, slot)) {
            // A slot that takes no part still needs a fixed row, because the digest covers
            // slot_count rows and must come out the same on every peer.
            rows[slot] = empty_sample(tick);
            continue;
        }
        if (!tarn_ring_get(ring_of(s, slot), tick, &rows[slot])) return false;
    }
    return true;
}

// The flag is sticky: tarn_session_try_admit refuses every tick until tarn_session_hard_resync
// clears it. A later mismatch overwrites the tick and digests kept here.
void record_desync(TarnSession* s, uint32_t tick, uint32_t local, uint32_t peer) {
    s->desync = 1;
    s->desync_tick = tick;
    s->desync_local = local;
    s->desync_peer = peer;
}

void send_confirm(TarnSession* s, uint32_t tick, uint32_t digest, bool force) {
    // Each tick cell has its own timer, with 0 meaning never sent, which is why a clock reading of
    // 0 is stored as 1. A confirmation sent at 100 ms is skipped at 103 and may go again at 104,
    // unless force is set.
    uint64_t& at = s->confirm_sent_at[tick % kTicks];
    const uint64_t now = now_ms(s);
    if (!force && at != 0 && now - at < kConfirmRepeatMs) return;
    at = now == 0 ? 1 : now;
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_input_confirm(b, c, k, id, s->wire_id, s->resync_epoch, tick, digest);
    });
}

// Records our digest for the tick and tells the peers; false when rows are missing or a peer
// already confirmed another digest.
bool confirm_tick(TarnSession* s, uint32_t tick) {
    TarnInputSample rows[kSlots];
    if (!collect_rows(s, tick, rows)) return false;
    const uint32_t digest = tarn_proto_input_digest(tick, rows, s->config.slot_count);
    // Stored before the peers are compared, so a digest that arrives later is checked against it
    // in handle_confirm. A mismatch is thus found whichever side confirms first.
    s->local_confirm[tick % kTicks] = Confirm{tick, digest, 1};
    for (int p = 0; p < s->config.slot_count; ++p) {
        if (!is_remote_player(s, p)) continue;
        const Confirm& rc = s->remote_confirm[p][tick % kTicks];
        if (rc.valid && rc.tick == tick && rc.digest != digest) {
            record_desync(s, tick, digest, rc.digest);
            return false;
        }
    }
    send_confirm(s, tick, digest, false);
    return true;
}

bool local_confirmed(const TarnSession* s, uint32_t tick) {
    const Confirm& c = s->local_confirm[tick % kTicks];
    return c.valid && c.tick == tick;
}

// Returns 0 so that callers can hand it straight back as a refusal. Episodes count runs of
// refusals: three refused attempts followed by an admission add one episode, and the consecutive
// count goes from 3 back to 0.
int stall(TarnSession* s, int code) {
    const uint64_t now = now_ms(s);
    s->stall_code = static_cast<uint32_t>(code);
    if (s->consecutive_stalls == 0) ++s->stall_episodes;
    ++s->consecutive_stalls;
    if (s->stall_start == 0) s->stall_start = now == 0 ? 1 : now;
    s->stall_ms = static_cast<uint32_t>(now - s->stall_start);
    s->longest_stall_ms = std::max(s->longest_stall_ms, s->stall_ms);
    return 0;
}

void close_stall(TarnSession* s) {
    if (s->stall_start != 0) {
        s->stall_ms = static_cast<uint32_t>(now_ms(s) - s->stall_start);
        s->longest_stall_ms = std::max(s->longest_stall_ms, s->stall_ms);
        s->stall_start = 0;
    }
    ++s->admitted;
    s->stall_code = 0;
    s->consecutive_stalls = 0;
}

// The callback is asked for the current tick, but the result is filed under a later one: at tick
// 10 with delay 3 it is stored as tick 13. The tick and valid fields set by the callback are
// overwritten, and its length is capped.
void sample_local(TarnSession* s, uint32_t tick, uint32_t file_under) {
    TarnInputSample sample{};
    s->callbacks.sample(tick, &sample, s->callbacks.user);
    sample.length = std::min<uint16_t>(sample.length, TARN_INPUT_MAX_BYTES);
    sample.tick = file_under;
    sample.valid = 1;
    tarn_ring_store(&s->local, &sample);
}

// The first tick a bundle carries, lowered to what the peers have not acknowledged.
uint32_t bundle_first_tick(const TarnSession* s, uint32_t head) {
    const uint32_t extra = s->config.extra_input_window;
    // At least delay + 1 ticks go out even when acknowledged, so one lost bundle is covered by the
    // next. With delay 2, a window of 4 and head 12, count is 4 and first is 9.
    const uint32_t count = s->delay < extra ? std::max<uint32_t>(extra, 1) : s->delay + 1u;
    uint32_t first = head + 1 >= count ? head + 1 - count : 0;
    // Limits the reach back to 64 ticks including the head, however far behind a peer's
    // acknowledgement is.
    const uint32_t floor = head + 1 > 64 ? head - 63 : 0;
    if (s->config.slot_count == 2) {
        // The peer acknowledges the highest of our ticks it holds, and a ring holding none reads 0
        // too: until it names a later tick, tick 0 goes again. Otherwise a first bundle lost (sent
        // before the peer's resync) leaves tick 0 out for good once our sim moves past it.
        const uint32_t unacknowledged = s->peer_ack == 0 ? 0 : s->peer_ack + 1;
        // With head 12, first 9 and an acknowledgement of 6, the bundle starts at 7. Once the peer
        // holds the head, only the usual repeats remain.
        if (s->peer_ack < head) first = std::min(first, std::max(unacknowledged, floor));
        return first;
    }
    uint32_t g = head + 1;
    for (int p = 0; p < s->config.slot_count; ++p) {
        if (!is_remote_player(s, p)) continue;
        // The slowest peer decides: g becomes the lowest tick that some remote player still lacks.
        // A peer that has acknowledged nothing forces it to 0, and floor then bounds the bundle.
        g = s->ack_valid[p] && s->ack_of_ours[p] != kNone ? std::min(g, s->ack_of_ours[p] + 1) : 0;
        if (g == 0) break;
    }
    return std::min(first, std::max(g, floor));
}

void send_frames(TarnSession* s, const TarnInputSample* frames, int count) {
    const int next = (s->config.local_slot + 1) % s->config.slot_count;
    // With two slots the next slot is the peer, so this tip acknowledges its inputs. With more
    // slots the through list carries an acknowledgement for each slot.
    const uint32_t tip = tarn_ring_highest_valid(&s->remote[next]);
    uint32_t through[kSlots];
    for (int slot = 0; slot < kSlots; ++slot) through[slot] = s->through[slot];
    // handle_input advances through only for remote senders, so our own entry is filled in here
    // from the head.
    if (s->config.local_slot < kSlots) through[s->config.local_slot] = s->sim_tick + s->delay;
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        if (s->config.slot_count == 2)
            return tarn_proto_encode_input(b, c, k, id, s->wire_id, s->resync_epoch, tip, frames, count);
        return tarn_proto_encode_input_acks(b, c, k, id, s->wire_id, s->resync_epoch, tip, frames, count, through,
                                            s->config.slot_count);
    });
    ++s->bundles_sent;
}

// At sim tick 100, going from delay 2 to 5 fills 102 to 104 with the input of 101, and the next
// attempt samples 105. Going from 5 to 2 discards nothing: ticks up to 104 are already held, so
// sampling starts again at tick 103.
void apply_delay(TarnSession* s, uint8_t delay) {
    // A longer delay leaves the ticks between the old and the new head unsampled: hold the newest
    // local input over them, or admission would wait for them for ever.
    if (s->state == kRunning && !s->observer && delay > s->delay) {
        TarnInputSample held{};
        const uint32_t old_head = s->sim_tick + s->delay;
        if (!tarn_ring_get(&s->local, old_head > 0 ? old_head - 1 : 0, &held)) held = empty_sample(0);
        for (uint32_t t = old_head; t < s->sim_tick + delay; ++t) {
            if (tarn_ring_has(&s->local, t)) continue;
            held.tick = t;
            tarn_ring_store(&s->local, &held);
        }
    }
    s->delay = delay;
    s->delay_pending = 0;
}

}  // namespace

namespace tarn_session_detail {

// The first attempt, at tick 0, files its sample under tick delay, so the ticks before that are
// never sampled. Without these empty rows admission would wait for local input at tick 0. Rows
// already present are kept.
void prefill_delay(TarnSession* s) {
    for (uint32_t t = 0; t < s->delay; ++t) {
        if (tarn_ring_has(&s->local, t)) continue;
        TarnInputSample e = empty_sample(t);
        tarn_ring_store(&s->local, &e);
    }
}

void send_input_bundle(TarnSession* s, bool even_while_busy) {
    if (s->observer || s->state != kRunning || s->suppress_inputs) return;
    if (s->busy && !even_while_busy) return;
    const uint32_t head = s->sim_tick + s->delay;
    const uint64_t now = now_ms(s);
    // The limit applies only while the head stays the same; a new head goes out at once.
    if (s->bundle_sent && s->bundle_head == head && now - s->bundle_at < kBundleRepeatMs) return;
    const uint32_t first = bundle_first_tick(s, head);
    TarnInputSample frames[TARN_PROTO_MAX_FRAMES];
    int count = 0;
    bool sent = false;
    for (uint32_t t = first; t <= head; ++t) {
        // Missing ticks are skipped, which is possible because each sample carries its own tick.
        if (!tarn_ring_get(&s->local, t, &frames[count])) continue;
        if (++count == TARN_PROTO_MAX_FRAMES) {
            send_frames(s, frames, count);
            count = 0;
            sent = true;
        }
    }
    if (count > 0) {
        send_frames(s, frames, count);
        sent = true;
    }
    // The timer starts only when something was sent, so a pass that found no samples does not hold
    // back the next one.
    if (sent) {
        s->bundle_sent = 1;
        s->bundle_head = head;
        s->bundle_at = now;
    }
}

void handle_input(TarnSession* s, const TarnMessage& m) {
    const int sender = m.sender_slot;
    if (m.resync_epoch != s->resync_epoch || sender >= s->config.slot_count || sender == s->config.local_slot) return;
    TarnInputRing& ring = s->remote[sender];
    const uint32_t sim = s->sim_tick;
    const uint32_t window = s->config.extra_input_window + 8u;
    const uint64_t now = now_ms(s);
    for (int i = 0; i < m.frame_count; ++i) {
        const TarnInputSample& f = m.frames[i];
        const uint32_t x = f.tick;
        if (s->state == kRunning) {
            // Computed in 64 bits so the sum cannot wrap near the top of the tick range. With sim
            // 100, delay 3 and an extra window of 4, ticks up to 115 are accepted.
            if (static_cast<uint64_t>(x) > static_cast<uint64_t>(sim) + s->delay + window) continue;
            // A tick behind the window is dropped if the ring already reaches it or it is over 64
            // ticks old. With sim 100 and window 12, a late tick 80 is still stored when the
            // ring's highest is 79.
            if (sim > window && x < sim - window &&
                (tarn_ring_highest_valid(&ring) >= x || (sim > 64 && static_cast<uint64_t>(x) + 64 < sim)))
                continue;
        }
        // The first copy wins. A repeat must not replace a row that may already be part of a
        // confirmed digest, nor refresh its arrival time.
        if (tarn_ring_has(&ring, x)) continue;
        tarn_ring_store(&ring, &f);
        if (s->config.slot_count > 2) {
            while (tarn_ring_has(&ring, s->through[sender] + 1)) ++s->through[sender]; // kNone + 1 is tick 0
        }
        s->arrival_at[sender][x % kTicks] = now;
        s->arrival_tick[sender][x % kTicks] = x;
        s->arrival_known[sender][x % kTicks] = 1;
    }
    if (s->config.slot_count > 2) {
        if (m.through_count == s->config.slot_count && takes_part(s, sender) && s->config.local_slot < kSlots) {
            const uint32_t v = m.through[s->config.local_slot];
            const uint32_t had = s->ack_of_ours[sender];
            // The first report is taken even if it is kNone; after that the value only rises, so a
            // bundle delivered out of order cannot take back an acknowledgement.
            if (!s->ack_valid[sender] || (v != kNone && (had == kNone || v > had))) {
                s->ack_of_ours[sender] = v;
                s->ack_valid[sender] = 1;
            }
        }
    } else if (m.tip_ack > s->peer_ack) {
        s->peer_ack = m.tip_ack;
    }
}

void handle_confirm(TarnSession* s, const TarnMessage& m) {
    const int sender = m.sender_slot;
    if (m.resync_epoch != s->resync_epoch || sender >= s->config.slot_count) return;
    const uint32_t tick = m.confirm_tick;
    // Kept even when we have no digest for the tick yet; confirm_tick makes the comparison once
    // our rows are complete.
    s->remote_confirm[sender][tick % kTicks] = Confirm{tick, m.confirm_digest, 1};
    const Confirm& mine = s->local_confirm[tick % kTicks];
    if (mine.valid && mine.tick == tick && mine.digest != m.confirm_digest)
        record_desync(s, tick, mine.digest, m.confirm_digest);
}

void handle_delay_sync(TarnSession* s, const TarnMessage& m) {
    const uint8_t d = m.delay_sync_delay;
    if (d < 2 || d > 20) return; // 0 or 255 would break the 128-tick rings and windows
    // While running, a switch tick still ahead is kept pending so both sides change at the same
    // sim tick. If it has been reached, or the session is not running, the delay applies at once.
    if (s->sim_tick < m.delay_sync_tick && s->state == kRunning) {
        s->delay_pending = 1;
        s->new_delay = d;
        s->delay_tick = m.delay_sync_tick;
        return;
    }
    apply_delay(s, d);
}

void send_delay_sync(TarnSession* s) {
    const uint64_t now = now_ms(s);
    // A zero time means send now; tarn_session_request_delay_change resets it for that purpose.
    if (s->delay_sync_at != 0 && now - s->delay_sync_at < kDelaySyncRepeatMs) return;
    s->delay_sync_at = now == 0 ? 1 : now;
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_delay_sync(b, c, k, id, s->new_delay, s->delay_tick);
    });
}

void apply_pending_delay(TarnSession* s) {
    if (s->delay_pending && s->sim_tick >= s->delay_tick) apply_delay(s, s->new_delay);
}

}  // namespace tarn_session_detail

extern "C" {

const char* tarn_admit_stall_name(int code) {
    // Indexed by code, so the order must follow the TARN_ADMIT values, and the bound of 8 below
    // must change with the table.
    static const char* const kNames[] = {"ok",           "not_running",      "state_xfer",        "sim_mismatch",
                                         "desync",       "wait_local_input", "wait_remote_input", "wait_confirm"};
    return code >= 0 && code < 8 ? kNames[code] : "unknown";
}

// Returns 1 only after delivering the tick. It does not move sim_tick, so the caller must call
// tarn_session_advance before trying the next one. After a 0, try the same tick again.
int tarn_session_try_admit(TarnSession* s, uint32_t tick) {
    if (s == nullptr) return 0;
    if (s->state != kRunning || profiles_block_admission(s)) return stall(s, TARN_ADMIT_NOT_RUNNING);
    if (s->busy && transfer_active(s)) return stall(s, TARN_ADMIT_STATE_XFER);
    if (tick != s->sim_tick) return stall(s, TARN_ADMIT_SIM_MISMATCH);
    if (s->desync) return stall(s, TARN_ADMIT_DESYNC);
    const uint32_t d = s->delay;
    // Retries find the sample already held, so the callback is not asked again for a tick that may
    // have been sent.
    if (!s->observer && !tarn_ring_has(&s->local, tick + d)) {
        sample_local(s, tick, tick + d);
        send_input_bundle(s);
    }
    const uint32_t w = std::clamp<uint32_t>(d + s->config.extra_input_window + 8u, 16, 64);
    // Earlier ticks are confirmed again because a peer may still be waiting for a lost
    // confirmation; later ones are confirmed early so the answer can be there when they fall due.
    // With delay 3 and an extra window of 4, w is raised from 15 to 16, and tick 100 covers 84 to
    // 103.
    for (uint32_t t = tick > w ? tick - w : 0; t <= tick + d; ++t) {
        if (local_confirmed(s, t))
            send_confirm(s, t, s->local_confirm[t % kTicks].digest, false);
        else
            confirm_tick(s, t);
    }
    if (!s->observer && !tarn_ring_has(&s->local, tick)) {
        send_input_bundle(s);
        return stall(s, TARN_ADMIT_WAIT_LOCAL_INPUT);
    }
    for (int p = 0; p < s->config.slot_count; ++p) {
        if (is_remote_player(s, p) && !tarn_ring_has(&s->remote[p], tick)) {
            send_input_bundle(s);
            return stall(s, TARN_ADMIT_WAIT_REMOTE_INPUT);
        }
    }
    TarnInputSample rows[kSlots];
    // The result can be ignored: confirm_tick below collects the same rows and fails if one is
    // missing, before this digest is used.
    collect_rows(s, tick, rows);
    const uint32_t digest = tarn_proto_input_digest(tick, rows, s->config.slot_count);
    if (!confirm_tick(s, tick)) return stall(s, s->desync ? TARN_ADMIT_DESYNC : TARN_ADMIT_WAIT_CONFIRM);
    const Confirm& mine = s->local_confirm[tick % kTicks];
    // What is delivered must be exactly what was confirmed, so the stored digest is compared with
    // that of the rows in hand.
    if (mine.digest != digest) {
        record_desync(s, tick, digest, mine.digest);
        return stall(s, TARN_ADMIT_DESYNC);
    }
    for (int p = 0; p < s->config.slot_count; ++p) {
        if (!is_remote_player(s, p)) continue;
        const Confirm& rc = s->remote_confirm[p][tick % kTicks];
        // The tick test rejects an entry left by another tick that shares the cell.
        if (!rc.valid || rc.tick != tick || rc.digest != digest) {
            confirm_tick(s, tick);
            send_input_bundle(s);
            return stall(s, TARN_ADMIT_WAIT_CONFIRM);
        }
    }
    s->callbacks.deliver(tick, rows, s->config.slot_count, s->callbacks.user);
    close_stall(s);
    return 1;
}

void tarn_session_advance(TarnSession* s) {
    if (s == nullptr) return;
    ++s->sim_tick;
    // Runs after the increment, so a change due at this tick already governs the sample taken by
    // the next attempt.
    apply_pending_delay(s);
}

int tarn_session_request_delay_change(TarnSession* s, int delay) {
    if (s == nullptr || s->state != kRunning) return 0;
    // The same 2 to 20 range that handle_delay_sync accepts; a value outside it would be ignored
    // by the peer.
    const uint8_t d = static_cast<uint8_t>(std::clamp(delay, 2, 20));
    if (d == s->delay && !s->delay_pending) return 0;
    // Repeating a pending request keeps its switch tick, since peers may already have been told of
    // it. A new request at sim tick 100 with delay 3 is set for 114, leaving time for the message
    // to arrive.
    if (!(s->delay_pending && s->new_delay == d && s->delay_tick > s->sim_tick)) {
        s->delay_pending = 1;
        s->new_delay = d;
        s->delay_tick = s->sim_tick + 2u * s->delay + 8u;
    }
    s->delay_sync_at = 0;
    send_delay_sync(s);
    return 1;
}

// The output pointers may be null, and they are left untouched when there is no desync.
int tarn_session_input_desync(const TarnSession* s, uint32_t* tick, uint32_t* local_digest, uint32_t* peer_digest) {
    if (s == nullptr || !s->desync) return 0;
    if (tick != nullptr) *tick = s->desync_tick;
    if (local_digest != nullptr) *local_digest = s->desync_local;
    if (peer_digest != nullptr) *peer_digest = s->desync_peer;
    return 1;
}

void tarn_session_hard_resync(TarnSession* s) {
    if (s == nullptr) return;
    tarn_ring_clear(&s->local);
    for (TarnInputRing& r : s->remote) tarn_ring_clear(&r);
    std::memset(s->local_confirm, 0, sizeof s->local_confirm);
    std::memset(s->remote_confirm, 0, sizeof s->remote_confirm);
    std::memset(s->confirm_sent_at, 0, sizeof s->confirm_sent_at);
    // kNone rather than 0, because 0 would claim that tick 0 is already held.
    for (uint32_t& t : s->through) t = kNone;
    // Messages handled from now on are matched against the new epoch, so inputs and confirmations
    // from before the resync are dropped. The value wraps at 16 bits.
    s->resync_epoch = static_cast<uint16_t>(s->resync_epoch + 1);
    s->desync = 0;
    s->desync_tick = s->desync_local = s->desync_peer = 0;
    // Clearing the valid flags is enough: ack_of_ours is not read until a new report has replaced
    // it.
    std::memset(s->ack_valid, 0, sizeof s->ack_valid);
    s->sim_tick = 0;
    s->peer_ack = 0;
    control_clear_rollback(s);
    s->delay_pending = 0;
    // Sending stays off until tarn_session_prime_delay_inputs or
    // tarn_session_set_input_send_suppress turns it on again.
    s->suppress_inputs = 1;
}

void tarn_session_set_input_send_suppress(TarnSession* s, int flag) {
    if (s != nullptr) s->suppress_inputs = flag != 0;
}

int tarn_session_prime_delay_inputs(TarnSession* s, const uint8_t* bytes, int length) {
    if (s == nullptr || s->state != kRunning || bytes == nullptr || length < 1 || length > TARN_INPUT_MAX_BYTES)
        return -1;
    // Fills the ticks that sampling will not reach: with sim tick 0 and delay 3 these are 0, 1 and
    // 2. Unlike prefill_delay, it overwrites rows already held.
    for (uint32_t t = s->sim_tick; t < s->sim_tick + s->delay; ++t) {
        TarnInputSample e = empty_sample(t);
        e.length = static_cast<uint16_t>(length);
        std::memcpy(e.data, bytes, static_cast<size_t>(length));
        tarn_ring_store(&s->local, &e);
    }
    // Both flags must be reset before the send, or the repeat limit or the suppression could
    // swallow it. Passing true lets the bundle out even while the session is busy.
    s->bundle_sent = 0;
    s->suppress_inputs = 0;
    send_input_bundle(s, true);
    return 0;
}

}  // extern "C"
