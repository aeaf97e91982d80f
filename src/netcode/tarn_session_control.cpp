// The rollback control messages, the mod-set pair and the serial pair: senders, the queues the
// receive step fills (with their duplicate and overflow rules) and the take functions.
#include "netcode/tarn_session_internal.h"

#include "netcode/tarn_proto_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

using namespace tarn_session_detail;

namespace {

// This must equal the capacity of the queues in Control. make_room_by_epoch would not compile with
// another size, but the sync and resolved checks compare against this number directly.
constexpr int kQueue = 32;

// Sends a control message tagged with the resync epoch: 0, or -1 when not running or it does
// not encode (or would not fit a datagram once tagged).
template <typename Encode>
int send_control(TarnSession* s, Encode encode) {
    if (s == nullptr || s->state != kRunning) return -1;
    uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
    int n = encode(buffer, sizeof buffer, s->config.key, s->config.session_id);
    if (n < 0) return -1;
    // The message tag is read back from the encoded header at byte 4. Rollback control gets the
    // resync epoch appended, which the peer's receive_step compares with its own before
    // dispatching.
    if (tarn_proto_is_rb_control(tarn_wire::get_u16(buffer + 4))) {
        n = tarn_proto_tag_rb_epoch(buffer, static_cast<size_t>(n), sizeof buffer, s->resync_epoch);
        if (n < 0) return -1;
    }
    send_bytes(s, buffer, n);
    // Zero means the datagram was handed to the transport, not that it arrived; nothing here
    // retries.
    return 0;
}

void note_drop(TarnSession* s, const char* name) {
    // One counter covers all the message kinds. The line is printed for drops 1, 64, 128 and so
    // on, so a stalled host does not flood the log, and the name is that of the message which hit
    // the count.
    const uint32_t dropped = ++s->control.dropped;
    if (dropped == 1 || dropped % 64 == 0)
        std::fprintf(stderr,
                     "tarn: %s dropped -- episode-control queue full (%d entries, %u dropped this session); the host "
                     "is not draining rb_* messages between pumps\n",
                     name, kQueue, dropped);
}

// Room for an episode message: older epochs at the head make way; false when still full.
template <typename T>
bool make_room_by_epoch(Queue<T, kQueue>& q, uint32_t epoch) {
    while (q.count == kQueue && static_cast<int32_t>(q.at(0).epoch - epoch) < 0) q.drop_head();
    // The signed difference orders epochs across the wrap: 0xFFFFFFFF against 1 gives -2 and
    // counts as older. Just the head is examined, so a head of the same or a newer epoch refuses
    // the message even if older entries sit behind it. Entries evicted this way are not counted as
    // dropped.
    return q.count < kQueue;
}

void queue_sync(TarnSession* s, const TarnMessage& m, uint8_t from) {
    auto& q = s->control.sync;
    const RbSync e{m.rb_epoch, m.rb_words[0], m.rb_words[1], m.rb_words[2], m.rb_slot_arg, m.rb_op, m.rb_flags};
    // Every field and the sender must match for a message to count as a repeat. The check covers
    // what is still queued, so a copy arriving after its twin was taken is queued again.
    for (int i = 0; i < q.count; ++i) {
        const RbSync& o = q.at(i);
        if (q.sender(i) == from && o.epoch == e.epoch && o.w1 == e.w1 && o.w2 == e.w2 && o.w3 == e.w3 &&
            o.slot_arg == e.slot_arg && o.op == e.op && o.flags == e.flags)
            return;
    }
    // Unlike the episode queues, a full sync queue evicts nothing: the newcomer is dropped and the
    // older requests keep their order.
    if (q.count == kQueue) return note_drop(s, "RB_SYNC");
    q.push(e, from);
}

void queue_seal(TarnSession* s, const TarnMessage& m, uint8_t from) {
    auto& q = s->control.seal;
    for (int i = 0; i < q.count; ++i) {
        const SealRows& o = q.at(i);
        // The key is the position of the block, not its rows, so the first copy wins. Blocks of
        // one episode with different offsets are separate entries.
        if (q.sender(i) == from && o.epoch == m.rb_epoch && o.load == m.rb_load_tick && o.target == m.rb_target_tick &&
            o.row_slot == m.rows_slot && o.offset == m.rows_offset && o.count == m.row_count)
            return;
    }
    if (!make_room_by_epoch(q, m.rb_epoch)) return note_drop(s, "RB_SEAL_ROWS");
    SealRows e{};
    e.epoch = m.rb_epoch;
    e.load = m.rb_load_tick;
    e.target = m.rb_target_tick;
    e.offset = m.rows_offset;
    e.row_slot = m.rows_slot;
    // tarn_session_take_rb_seal_rows walks rows up to this count, so it must not exceed the array.
    e.count = std::min<uint16_t>(m.row_count, TARN_PROTO_MAX_SEAL_ROWS);
    std::memcpy(e.rows, m.rows, sizeof e.rows);
    q.push(e, from);
}

void queue_baseline(TarnSession* s, const TarnMessage& m, uint8_t from) {
    auto& q = s->control.baseline;
    for (int i = 0; i < q.count; ++i) {
        Baseline& o = q.at(i);
        // A second baseline for the same sender, epoch and load tick replaces the digests in
        // place. The entry keeps its position in the queue, and the host sees just the latest
        // values.
        if (q.sender(i) == from && o.epoch == m.rb_epoch && o.load == m.rb_load_tick) {
            std::memcpy(o.digests, m.baseline, sizeof o.digests);
            return;
        }
    }
    if (!make_room_by_epoch(q, m.rb_epoch)) return note_drop(s, "RB_BASELINE");
    Baseline e{m.rb_epoch, m.rb_load_tick, {m.baseline[0], m.baseline[1], m.baseline[2], m.baseline[3]}};
    q.push(e, from);
}

void queue_post(TarnSession* s, const TarnMessage& m, uint8_t from) {
    auto& q = s->control.post;
    for (int i = 0; i < q.count; ++i) {
        Post& o = q.at(i);
        // As with baselines, a newer report for the same sender, epoch and target overwrites the
        // queued one, so no room is needed for it.
        if (q.sender(i) == from && o.epoch == m.rb_epoch && o.target == m.rb_target_tick) {
            o.flag = m.post_flag;
            o.digest = m.post_digest;
            o.extra = m.post_extra;
            return;
        }
    }
    if (!make_room_by_epoch(q, m.rb_epoch)) return note_drop(s, "RB_POST");
    q.push(Post{m.rb_epoch, m.rb_target_tick, m.post_digest, m.post_extra, m.post_flag}, from);
}

// Holds one entry per sender, with the furthest tick. With 100 queued, an arriving 98 is ignored
// and 105 replaces it; the signed difference keeps this right across the tick wrap. Late or
// repeated datagrams therefore do no harm.
void queue_resolved(TarnSession* s, const TarnMessage& m, uint8_t from) {
    auto& q = s->control.resolved;
    for (int i = 0; i < q.count; ++i) {
        if (q.sender(i) != from) continue;
        Resolved& o = q.at(i);
        if (static_cast<int32_t>(m.resolved_tick - o.tick) > 0) o.tick = m.resolved_tick;
        return;
    }
    if (q.count == kQueue) return note_drop(s, "RB_RESOLVED");
    q.push(Resolved{m.resolved_tick}, from);
}

// Messages the rollback peer slot, when set, alone may send.
bool peer_only(const TarnMessage& m) {
    // Operations 7 and 8 are exempt because profile traffic comes from all peers. Seal rows,
    // commits and resolved ticks are not restricted to the rollback peer either.
    return (m.tag == TARN_MSG_RB_SYNC && m.rb_op != 7 && m.rb_op != 8) || m.tag == TARN_MSG_RB_BASELINE ||
           m.tag == TARN_MSG_RB_POST;
}

template <typename Q>
bool pop(TarnSession* s, Q& q, bool note_take, typename std::remove_reference_t<decltype(q.items[0])>& out) {
    // An empty queue leaves out and last_take_from untouched.
    if (q.count == 0) return false;
    out = q.at(0);
    // The sender has to be read before drop_head, since afterwards index 0 is the next entry.
    if (note_take) s->control.last_take_from = q.sender(0);
    q.drop_head();
    return true;
}

// Lets callers pass null for values they do not need. The entry is removed all the same, so a
// skipped value cannot be fetched later.
template <typename T>
void put(T* to, T value) {
    if (to != nullptr) *to = value;
}

}  // namespace

namespace tarn_session_detail {

// A negative rb_peer_slot means no restriction, and every sender passes.
bool rb_peer_filters_out(const TarnSession* s, int sender) {
    return s->control.rb_peer_slot >= 0 && sender != s->control.rb_peer_slot;
}

// Empties the six rollback queues and forgets the last sender. The mod-set text, its
// acknowledgements, the serial queue, the drop counter and the chosen peer slot survive.
void control_clear_rollback(TarnSession* s) {
    Control& c = s->control;
    c.sync.clear();
    c.seal.clear();
    c.baseline.clear();
    c.post.clear();
    c.commit.clear();
    c.resolved.clear();
    c.last_take_from = -1;
}

void control_handle(TarnSession* s, const TarnMessage& m) {
    const int sender = m.sender_slot;
    // Drops our own messages coming back and any sender outside the slot range. The bound matters
    // below, where the sender indexes the acknowledgement arrays and shifts a mask bit.
    if (sender == s->wire_id || sender >= kSlots) return;
    if (peer_only(m) && rb_peer_filters_out(s, sender)) return;
    const auto from = static_cast<uint8_t>(sender);
    Control& c = s->control;
    switch (m.tag) {
    case TARN_MSG_RB_SYNC: queue_sync(s, m, from); break;
    case TARN_MSG_RB_SEAL_ROWS: queue_seal(s, m, from); break;
    case TARN_MSG_RB_BASELINE: queue_baseline(s, m, from); break;
    case TARN_MSG_RB_POST: queue_post(s, m, from); break;
    // Commits are pushed with no search for repeats and no call to note_drop, unlike the other
    // rollback messages.
    case TARN_MSG_RB_FRAME_COMMIT: c.commit.push(Commit{m.commit_tick, m.commit_digest}, from); break;
    case TARN_MSG_RB_RESOLVED: queue_resolved(s, m, from); break;
    case TARN_MSG_MODSET:
        // There is a single place for the mod-set text, so a newer one replaces a text the host
        // has not taken yet.
        std::memcpy(c.modset, m.modset_text, sizeof c.modset);
        c.modset_new = 1;
        break;
    case TARN_MSG_MODSET_ACK:
        c.ack_verdict[sender] = m.ack_verdict;
        std::memcpy(c.ack_text[sender], m.ack_text, sizeof c.ack_text[sender]);
        // One bit per sender: a second acknowledgement from the same slot overwrites the first,
        // while those of different slots wait side by side.
        c.ack_pending |= 1u << sender;
        break;
    case TARN_MSG_SIO_MULTI_XFER: c.sio.push(Sio{m.sio_byte, m.sio_word, m.sio_half0, m.sio_half1}, from); break;
    default: break;
    }
}

}  // namespace tarn_session_detail

extern "C" {

int tarn_session_send_rb_sync(TarnSession* s, uint32_t epoch, uint32_t word1, uint32_t word2, uint32_t word3,
                              uint8_t slot_arg, uint8_t op, uint8_t flags) {
    // The lambda reads s->wire_id, but send_control calls it after its own null and state checks,
    // so a null session returns -1 instead of being dereferenced. The other senders built on
    // send_control rely on this too.
    return send_control(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_rb_sync(b, c, k, id, s->wire_id, slot_arg, op, flags, epoch, word1, word2, word3);
    });
}

int tarn_session_send_rb_seal_rows(TarnSession* s, uint32_t epoch, uint32_t load_tick, uint32_t target_tick,
                                   uint8_t row_slot, uint32_t first_row_offset, const TarnRbFrame* rows,
                                   int row_count) {
    if (rows == nullptr || row_count < 0) return -1;
    TarnProtoSealRow packed[TARN_PROTO_MAX_SEAL_ROWS];
    // Rows beyond the limit are cut off and the call still returns 0. A caller with a longer run
    // must split it and advance first_row_offset for each block.
    const int n = std::min(row_count, TARN_PROTO_MAX_SEAL_ROWS);
    // The initialiser is positional and the two structs order their fields differently: aux0 comes
    // before invented here but after present in TarnRbFrame. A row's tick is not sent; the
    // receiver rebuilds it from the offset.
    for (int i = 0; i < n; ++i)
        packed[i] = TarnProtoSealRow{rows[i].buttons, rows[i].stick, rows[i].aux0, rows[i].invented,
                                     rows[i].present, rows[i].aux1,  rows[i].aux2};
    return send_control(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_rb_seal_rows(b, c, k, id, s->wire_id, row_slot, n, epoch, load_tick, target_tick,
                                              first_row_offset, packed);
    });
}

int tarn_session_send_rb_baseline(TarnSession* s, uint32_t epoch, uint32_t load_tick, uint32_t digest0,
                                  uint32_t digest1, uint32_t digest2, uint32_t digest3) {
    // The order of the digests is the contract: tarn_session_take_rb_baseline hands them back by
    // the same index.
    const uint32_t digests[4] = {digest0, digest1, digest2, digest3};
    return send_control(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_rb_baseline(b, c, k, id, s->wire_id, epoch, load_tick, digests);
    });
}

int tarn_session_send_rb_post(TarnSession* s, uint32_t epoch, uint32_t target_tick, uint32_t digest, uint32_t extra,
                              uint8_t flag) {
    return send_control(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_rb_post(b, c, k, id, s->wire_id, flag, epoch, target_tick, digest, extra);
    });
}

int tarn_session_send_rb_frame_commit(TarnSession* s, uint32_t tick, uint32_t digest) {
    return send_control(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_rb_frame_commit(b, c, k, id, s->wire_id, tick, digest);
    });
}

// A lost message is made good by any later one with a higher tick, since the receiver keeps just
// the furthest tick of each sender.
int tarn_session_send_rb_resolved(TarnSession* s, uint32_t tick) {
    return send_control(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_rb_resolved(b, c, k, id, s->wire_id, tick);
    });
}

int tarn_session_send_modset(TarnSession* s, const char* text) {
    if (text == nullptr) return -1;
    return send_control(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_modset(b, c, k, id, s->wire_id, text);
    });
}

int tarn_session_send_modset_ack(TarnSession* s, uint8_t verdict, const char* text) {
    return send_control(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_modset_ack(b, c, k, id, s->wire_id, verdict, text);
    });
}

int tarn_session_send_sio_multi_xfer(TarnSession* s, uint8_t byte_value, uint32_t word_value, uint16_t half0,
                                     uint16_t half1) {
    // This does not go through send_control: serial transfers are also allowed once a HELLO was
    // seen, before the session runs, and they carry no resync epoch. The state test therefore has
    // to be made here.
    if (s == nullptr || s->transport.mode != TARN_TRANSPORT_MODE_UDP) return -1;
    if (s->state != kHelloSeen && s->state != kRunning) return -1;
    uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
    const int n = tarn_proto_encode_sio_multi_xfer(buffer, sizeof buffer, s->config.key, s->config.session_id,
                                                   s->wire_id, byte_value, word_value, half0, half1);
    if (n < 0) return -1;
    // Sent twice because a datagram may be lost and nothing here waits for an answer.
    send_bytes(s, buffer, n);
    send_bytes(s, buffer, n);
    return 0;
}

// Takes the oldest queued message and returns 1, or returns 0 with the outputs untouched. The
// sender can then be read with tarn_session_rb_last_take_from, before another take replaces it.
int tarn_session_take_rb_sync(TarnSession* s, uint32_t* epoch, uint32_t* word1, uint32_t* word2, uint32_t* word3,
                              uint8_t* slot_arg, uint8_t* op, uint8_t* flags) {
    RbSync e{};
    if (s == nullptr || !pop(s, s->control.sync, true, e)) return 0;
    put(epoch, e.epoch);
    put(word1, e.w1);
    put(word2, e.w2);
    put(word3, e.w3);
    put(slot_arg, e.slot_arg);
    put(op, e.op);
    put(flags, e.flags);
    return 1;
}

// There is no capacity argument, so rows must have space for TARN_PROTO_MAX_SEAL_ROWS entries.
// With null rows the block is still removed and its rows are lost.
int tarn_session_take_rb_seal_rows(TarnSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* target_tick,
                                   uint8_t* row_slot, uint32_t* first_row_offset, TarnRbFrame* rows, int* row_count) {
    SealRows e{};
    if (s == nullptr || !pop(s, s->control.seal, true, e)) return 0;
    put(epoch, e.epoch);
    put(load_tick, e.load);
    put(target_tick, e.target);
    put(row_slot, e.row_slot);
    put(first_row_offset, e.offset);
    put(row_count, static_cast<int>(e.count));
    for (int i = 0; rows != nullptr && i < e.count; ++i) {
        const TarnProtoSealRow& r = e.rows[i];
        // The first field is rebuilt from the block's offset: offset 100 with three rows gives
        // 100, 101 and 102. The padding bytes are set to zero.
        rows[i] = TarnRbFrame{e.offset + static_cast<uint32_t>(i), r.buttons, r.stick, r.invented, r.present,
                              r.aux0, r.aux1, r.aux2, {0, 0, 0}};
    }
    return 1;
}

int tarn_session_take_rb_baseline(TarnSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* digest0,
                                  uint32_t* digest1, uint32_t* digest2, uint32_t* digest3) {
    Baseline e{};
    if (s == nullptr || !pop(s, s->control.baseline, true, e)) return 0;
    put(epoch, e.epoch);
    put(load_tick, e.load);
    put(digest0, e.digests[0]);
    put(digest1, e.digests[1]);
    put(digest2, e.digests[2]);
    put(digest3, e.digests[3]);
    return 1;
}

int tarn_session_take_rb_post(TarnSession* s, uint32_t* epoch, uint32_t* target_tick, uint32_t* digest,
                              uint32_t* extra, uint8_t* flag) {
    Post e{};
    if (s == nullptr || !pop(s, s->control.post, true, e)) return 0;
    put(epoch, e.epoch);
    put(target_tick, e.target);
    put(digest, e.digest);
    put(extra, e.extra);
    put(flag, e.flag);
    return 1;
}

int tarn_session_take_rb_frame_commit(TarnSession* s, uint32_t* tick, uint32_t* digest) {
    Commit e{};
    if (s == nullptr || !pop(s, s->control.commit, true, e)) return 0;
    put(tick, e.tick);
    put(digest, e.digest);
    return 1;
}

int tarn_session_take_rb_resolved(TarnSession* s, uint32_t* tick) {
    Resolved e{};
    if (s == nullptr || !pop(s, s->control.resolved, true, e)) return 0;
    put(tick, e.tick);
    return 1;
}

int tarn_session_take_modset(TarnSession* s, char* buffer, int capacity) {
    if (s == nullptr || !s->control.modset_new) return 0;
    // The flag is cleared before the buffer is checked, so a call with a null or short buffer
    // returns 0 and uses up the text. The capacity must exceed the length to hold the terminator:
    // 10 characters need at least 11 bytes.
    s->control.modset_new = 0;
    const size_t length = std::strlen(s->control.modset);
    if (buffer == nullptr || capacity <= 0 || length >= static_cast<size_t>(capacity)) return 0;
    std::memcpy(buffer, s->control.modset, length + 1);
    return 1;
}

int tarn_session_take_modset_ack(TarnSession* s, uint8_t* verdict, char* buffer, int capacity) {
    // The zero test also protects the next step, because counting trailing zeros of 0 is
    // undefined.
    if (s == nullptr || s->control.ack_pending == 0) return 0;
    // The lowest slot goes first: a pending mask of 0b0110 yields slot 1 on this call and slot 2
    // on the next. Each call clears one bit.
    const int slot = __builtin_ctz(s->control.ack_pending);
    s->control.ack_pending &= ~(1u << slot);
    s->control.last_take_from = slot;
    put(verdict, s->control.ack_verdict[slot]);
    if (buffer != nullptr && capacity > 0) {
        // Unlike the mod-set text, an acknowledgement too long for the buffer is cut: a capacity
        // of 8 keeps 7 characters and the terminator.
        const size_t n = std::min(std::strlen(s->control.ack_text[slot]), static_cast<size_t>(capacity - 1));
        std::memcpy(buffer, s->control.ack_text[slot], n);
        buffer[n] = '\0';
    }
    return 1;
}

int tarn_session_poll_sio_multi_xfer(TarnSession* s, uint8_t* byte_value, uint32_t* word_value, uint16_t* half0,
                                     uint16_t* half1) {
    Sio e{};
    // Passing false leaves last_take_from alone, so polling serial transfers between a rollback
    // take and the question of who sent it does no harm.
    if (s == nullptr || !pop(s, s->control.sio, false, e)) return 0;
    put(byte_value, e.byte);
    put(word_value, e.word);
    put(half0, e.half0);
    put(half1, e.half1);
    return 1;
}

int tarn_session_rb_last_take_from(const TarnSession* s) { return s == nullptr ? -1 : s->control.last_take_from; }
uint32_t tarn_session_rb_ctrl_dropped(const TarnSession* s) { return s == nullptr ? 0 : s->control.dropped; }

// Any negative slot removes the filter. The filter acts on arrival, so messages already queued
// from other senders stay and can still be taken.
void tarn_session_set_rb_peer_slot(TarnSession* s, int slot) {
    if (s != nullptr) s->control.rb_peer_slot = slot < 0 ? -1 : slot;
}

// Reads from the local ring for our own slot and from the remote rings otherwise, without
// consuming anything. Returns 0 when the ring does not hold that tick.
int tarn_session_peek_input(const TarnSession* s, int slot, uint32_t tick, TarnInputSample* out) {
    if (s == nullptr || slot < 0 || slot >= kSlots) return 0;
    return tarn_ring_get(slot == s->config.local_slot ? &s->local : &s->remote[slot], tick, out);
}

int tarn_session_peek_remote_input(const TarnSession* s, int slot, uint32_t tick, TarnInputSample* out) {
    if (s == nullptr || slot < 0 || slot >= kSlots || slot == s->config.local_slot) return 0;
    // A slot that takes no part will never send input, so a zeroed sample marked valid is returned
    // for it; a caller looping over all slots need not wait. tarn_session_peek_input makes no such
    // substitution.
    if (!takes_part(s, slot)) {
        if (out != nullptr) {
            *out = TarnInputSample{};
            out->tick = tick;
            out->valid = 1;
        }
        return 1;
    }
    return tarn_ring_get(&s->remote[slot], tick, out);
}

int tarn_session_remote_tip(const TarnSession* s, int slot, uint32_t* tick) {
    if (s == nullptr || !is_remote_player(s, slot)) return 0;
    const uint32_t high = tarn_ring_highest_valid(&s->remote[slot]);
    // The highest tick alone does not prove that a sample exists, so the ring is asked whether it
    // holds that tick before it is reported.
    if (!tarn_ring_has(&s->remote[slot], high)) return 0;
    put(tick, high);
    return 1;
}

int64_t tarn_session_remote_arrival_age_ms(const TarnSession* s, int slot, uint32_t tick) {
    if (s == nullptr || slot < 0 || slot >= kSlots) return -1;
    const int i = static_cast<int>(tick % kTicks);
    // Arrival records are reused every kTicks ticks, so the stored tick must match too; otherwise
    // the age of another tick in the same place would be returned. Unknown arrivals give -1.
    if (!s->arrival_known[slot][i] || s->arrival_tick[slot][i] != tick) return -1;
    const uint64_t now = now_ms(s);
    // If the clock reads earlier than the recorded arrival, the age is 0 instead of a wrapped
    // unsigned difference.
    return now < s->arrival_at[slot][i] ? 0 : static_cast<int64_t>(now - s->arrival_at[slot][i]);
}

// Fills the local inputs from the current tick to the end of the delay window ahead of admission.
// Returns 0 for observers, when not running, or for any tick other than sim_tick.
int tarn_session_prepare_local_tip(TarnSession* s, uint32_t tick) {
    if (s == nullptr || s->state != kRunning || tick != s->sim_tick || s->observer) return 0;
    bool sampled = false;
    TarnInputSample sample{};
    // Just the gaps are filled. At tick 50 with delay 3 and 50 to 52 already stored, one sample
    // goes to tick 53. If several are missing they share one sample, and if none is the callback
    // is not called. Stored ticks are left alone because they may already have been sent.
    for (uint32_t t = tick; t <= tick + s->delay; ++t) {
        if (tarn_ring_has(&s->local, t)) continue;
        if (!sampled) {
            s->callbacks.sample(tick, &sample, s->callbacks.user);
            // The callback is the host's code, so its length is capped at the sample's capacity
            // before the sample is stored.
            sample.length = std::min<uint16_t>(sample.length, TARN_INPUT_MAX_BYTES);
            sample.valid = 1;
            sampled = true;
        }
        sample.tick = t;
        tarn_ring_store(&s->local, &sample);
    }
    send_input_bundle(s);
    return 1;
}

void tarn_session_set_sim_tick(TarnSession* s, uint32_t tick) {
    if (s == nullptr) return;
    // The tick is set before the pending delay is looked at, so that step sees the new position.
    // The input rings are not touched here.
    s->sim_tick = tick;
    apply_pending_delay(s);
}

// Forgets what the peers sent and what they acknowledged, together, so that no old acknowledgement
// outlives the inputs it went with. Our own ring is kept, and so are the arrival records.
void tarn_session_clear_remote_inputs(TarnSession* s) {
    if (s == nullptr) return;
    for (int slot = 0; slot < kSlots; ++slot)
        if (slot != s->config.local_slot) tarn_ring_clear(&s->remote[slot]);
    std::memset(s->ack_valid, 0, sizeof s->ack_valid);
    std::memset(s->ack_of_ours, 0, sizeof s->ack_of_ours);
    s->peer_ack = 0;
    // kNone is the value tarn_session_create starts with; 0 would be a real tick.
    for (uint32_t& t : s->through) t = kNone;
}

}  // extern "C"
