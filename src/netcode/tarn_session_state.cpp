// Reliable transfer of one blob (up to 8 MiB) over the session: STATE_BEGIN, STATE_CHUNKs of 1120
// bytes in a go-back-N window, STATE_ACKs of the received prefix, and the FNV-1a digest.
#include "netcode/tarn_session_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tarn_session_detail;

namespace {

// 200 chunks ahead of the slowest receiver: a receive buffer here holds about 227 datagrams, and
// a window past that (256 KiB is 234 chunks) overflows it on every burst and waits out go-backs.
constexpr uint32_t kWindowBytes = 200 * kChunk;
// Upper bound for one drive_sender call. With no acknowledgement in between, the first call sends
// 128 chunks and the second the 72 left in the window.
constexpr uint32_t kBurstChunks = 128;
// Used both for repeating BEGIN and for deciding that a receiver has stopped advancing.
constexpr uint32_t kTimeoutMs = 40;
constexpr uint64_t kAckRepeatMs = 3;
constexpr uint64_t kReackMs = 20;
constexpr uint64_t kLogEveryMs = 499;
constexpr uint32_t kKind5 = 5;

bool bit(const uint8_t* bits, uint32_t i) { return (bits[i / 8] >> (i % 8)) & 1u; }

// Also clears a `taken` mark that points at this blob, so that a later finish does not act on a
// record that is gone. Safe to call on an empty record, as free accepts null.
void free_outgoing(TarnSession* s) {
    std::free(s->out.blob);
    s->out = Outgoing{};
    if (s->taken == 8) s->taken = -1;
}

void free_incoming(TarnSession* s, int slot) {
    std::free(s->in[slot].buffer);
    std::free(s->in[slot].chunk_bits);
    s->in[slot] = Incoming{};
    if (s->taken == slot) s->taken = -1;
}

void send_ack(TarnSession* s, uint32_t id, uint32_t acked) {
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t sid) {
        return tarn_proto_encode_state_ack(b, c, k, sid, s->wire_id, id, acked);
    });
}

// Notes what was reported and when; state_trailing_acks and the rate limit in handle_chunk depend
// on both values.
void ack_incoming(TarnSession* s, Incoming& in, uint64_t now) {
    in.ack_at = now;
    in.acked_sent = in.prefix;
    send_ack(s, in.id, in.prefix);
}

void send_begin(TarnSession* s) {
    const Outgoing& o = s->out;
    send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t sid) {
        return tarn_proto_encode_state_begin(b, c, k, sid, s->wire_id, o.kind, o.arg, o.id, o.size, o.digest);
    });
}

uint32_t smallest_ack(const Outgoing& o) {
    // Starting from the full size means that a blob with no receivers left counts as acknowledged.
    uint32_t low = o.size;
    for (int slot = 0; slot < kSlots; ++slot)
        if ((o.receivers >> slot) & 1u) low = std::min(low, o.acked[slot]);
    return low;
}

void log_progress(TarnSession* s, uint32_t acked, uint64_t now) {
    Outgoing& o = s->out;
    // Prints when the prefix moved, or when it has stood still for longer than the interval.
    if (acked == o.logged_acked && now - o.log_at <= kLogEveryMs) return;
    o.logged_acked = acked;
    o.log_at = now;
    const uint64_t elapsed = std::max<uint64_t>(now - o.started_at, 1);
    // The 64-bit product avoids overflow for large blobs: 224000 bytes in 100 ms is 2187 KiB/s.
    // `elapsed` is at least 1, so the first call does not divide by zero.
    const unsigned rate = static_cast<unsigned>(static_cast<uint64_t>(acked) * 1000u / elapsed / 1024u);
    char suffix[64] = "";
    const int receivers = __builtin_popcount(o.receivers);
    if (receivers >= 2) {
        int done = 0;
        for (int slot = 0; slot < kSlots; ++slot)
            if (((o.receivers >> slot) & 1u) && o.acked[slot] >= o.size) ++done;
        std::snprintf(suffix, sizeof suffix, " rcv_done=%d/%d mask=0x%02x", done, receivers, o.receivers);
    }
    std::fprintf(stderr, "tarn_state: xfer_id=%u op=%u %u/%u acked (%u KiB/s) cwnd=%u chunks=%u to=%ums%s%s\n", o.id,
                 o.kind, acked, o.size, rate, o.window, o.burst, o.timeout_ms, "", suffix);
}

// Ids of kind-5 transfers (bit 30) compare modulo 2^24, the others modulo 2^30: the signed
// distance from the last id to this one.
int64_t id_distance(uint32_t last, uint32_t id) {
    const bool narrow = (last & 0x40000000u) && (id & 0x40000000u);
    const uint32_t modulus_bits = narrow ? 24 : 30;
    const uint32_t mask = (1u << modulus_bits) - 1;
    // With a 30-bit modulus, going from 0x3FFFFFFF to 1 gives +2, so a wrapped counter still looks
    // newer. The id just before `last` gives a difference in the upper half, which becomes -1.
    const uint32_t diff = (id - last) & mask;
    return diff >= (1u << (modulus_bits - 1)) ? static_cast<int64_t>(diff) - (int64_t{1} << modulus_bits) : diff;
}

// Rejects our own messages and senders excluded by the rollback peer filter. It does not ask
// whether the slot takes part; BEGIN and chunks add that test.
bool accepts_from(const TarnSession* s, int sender) {
    if (sender < 0 || sender >= kSlots || sender == s->wire_id) return false;
    if (rb_peer_filters_out(s, sender)) return false;
    return true;
}

// Opens an incoming transfer, or answers a repeat of one already known. The checks that can refuse
// the message come before the old buffer is freed, so a stale BEGIN cannot destroy a running
// transfer.
void handle_begin(TarnSession* s, const TarnMessage& m) {
    const int from = m.sender_slot;
    if (!accepts_from(s, from) || !is_remote_player(s, from)) return; // a stranger's slot allocates nothing
    // Kind 5 is accepted only by the host and from a slot other than 0; the other kinds only by a
    // side that is not the host.
    if (m.state_kind == kKind5 ? !(s->is_host && from != 0) : s->is_host) return;
    if (m.state_size == 0 || m.state_size > TARN_STATE_MAX_SIZE || m.transfer_id == 0) return;
    LastTransfer& last = s->last_in[from];
    if (last.known) {
        const int64_t d = id_distance(last.id, m.transfer_id);
        // The sender repeats BEGIN while a receiver stands at 0, so the same id is common and must
        // not reset the buffer. The reply is the full size if the blob is complete or delivered,
        // otherwise the present prefix. A known id with a different description gets no reply.
        if (d == 0) {
            if (m.state_kind == last.kind && m.state_arg == last.arg && m.state_size == last.size &&
                m.state_digest == last.digest) {
                if (last.delivered || (s->in[from].active && s->in[from].complete))
                    send_ack(s, m.transfer_id, m.state_size);
                else if (s->in[from].active)
                    send_ack(s, m.transfer_id, s->in[from].prefix);
            }
            return;
        }
        // An older id is a delayed datagram from a transfer that has been superseded.
        if (d < 0) return;
    }
    // A real transfer overtakes a question about one: our pending answer is dropped, and so is our
    // own probe if this sender was the sole slot asked.
    if (s->probe.active && (!s->probe.prober || s->probe.receivers == (1u << from))) s->probe = Probe{};
    // Our own transfer gives way if it was meant for this sender alone; with further receivers it
    // continues.
    if (s->out.active && s->out.receivers == (1u << from)) free_outgoing(s);
    // Must precede the assignments below, or the buffers of the previous transfer would leak.
    free_incoming(s, from);
    Incoming& in = s->in[from];
    in.buffer = static_cast<uint8_t*>(std::calloc(m.state_size, 1));
    // One bit per chunk plus a spare byte from the +1: 1200 bytes are 2 chunks and need 1 byte.
    // The zero fill matters because the prefix loop reads these bits.
    in.chunk_bits = static_cast<uint8_t*>(std::calloc((m.state_size + kChunk - 1) / kChunk / 8 + 1, 1));
    // No acknowledgement is sent and `last` is not updated, so the sender's next BEGIN tries the
    // allocation again.
    if (in.buffer == nullptr || in.chunk_bits == nullptr) {
        free_incoming(s, from);
        recompute_busy(s);
        return;
    }
    in.active = 1;
    in.kind = m.state_kind;
    in.arg = m.state_arg;
    in.id = m.transfer_id;
    in.size = m.state_size;
    in.digest = m.state_digest;
    // The new id is recorded with `delivered` at 0, and from here on repeats of it take the branch
    // for known ids.
    last = LastTransfer{1, m.transfer_id, m.state_size, m.state_digest, m.state_kind, m.state_arg, 0, 0};
    s->busy = 1;
    in.ack_at = now_ms(s);
    // Zero tells the sender that nothing has arrived yet; its BEGIN repeats stop only after a
    // larger value.
    send_ack(s, in.id, 0);
}

void handle_chunk(TarnSession* s, const TarnMessage& m) {
    const int from = m.sender_slot;
    if (!accepts_from(s, from) || !is_remote_player(s, from)) return;
    Incoming& in = s->in[from];
    const uint64_t now = now_ms(s);
    // The buffer may already be released while the sender still resends because the last
    // acknowledgement was lost. A delivered transfer is then acknowledged in full again, at most
    // once per 20 ms, so that a burst of late chunks does not cause a burst of replies.
    if (!in.active || in.id != m.transfer_id) {
        LastTransfer& last = s->last_in[from];
        if (last.known && last.id == m.transfer_id && last.delivered && now - last.reack_at >= kReackMs) {
            last.reack_at = now;
            send_ack(s, last.id, last.size);
        }
        return;
    }
    // Only whole chunks at their own places: an unaligned or short one would mark bytes it never wrote.
    const uint32_t offset = m.chunk_offset;
    if (offset % kChunk != 0 || offset >= in.size) return;
    // For 3000 bytes the valid pieces are 1120 at 0, 1120 at 1120 and 760 at 2240.
    if (m.chunk_length != std::min(kChunk, in.size - offset)) return;
    std::memcpy(in.buffer + offset, m.chunk, m.chunk_length);
    in.chunk_bits[offset / kChunk / 8] |= static_cast<uint8_t>(1u << (offset / kChunk % 8));
    uint32_t next = in.prefix / kChunk;
    const uint32_t chunks = (in.size + kChunk - 1) / kChunk;
    // Chunks may arrive out of order. If 0 and 2 of those three are present, the prefix is 1120;
    // when 1 arrives, the loop runs over both and ends at 3000, capped from 3360.
    while (in.prefix < in.size && next < chunks && bit(in.chunk_bits, next)) {
        ++next;
        in.prefix = std::min(in.size, next * kChunk);
    }
    // The whole blob is hashed only when the prefix reaches the end and `complete` is not yet set,
    // not for each duplicate that follows.
    if (in.prefix >= in.size && !in.complete) {
        if (tarn_proto_checksum(in.buffer, in.size) == in.digest) {
            in.complete = 1;
        } else {
            // Start again from nothing: the bitmap goes with the prefix, so each later chunk
            // does not re-hash the whole blob.
            in.prefix = 0;
            std::memset(in.chunk_bits, 0, (in.size + kChunk - 1) / kChunk / 8 + 1);
        }
        // The outcome of the digest check is reported at once, without the rate limit below.
        ack_incoming(s, in, now);
        recompute_busy(s);
        return;
    }
    // At most one acknowledgement per few milliseconds while data flows. Once the blob is
    // complete, each further chunk is answered, since the sender would not be sending if it knew.
    if (now - in.ack_at > kAckRepeatMs || in.prefix >= in.size) ack_incoming(s, in, now);
}

// Credits one receiver. Messages for another id or from a slot outside the receivers, such as a
// dropped peer, are ignored.
void handle_ack(TarnSession* s, const TarnMessage& m) {
    const int from = m.sender_slot;
    Outgoing& o = s->out;
    if (!accepts_from(s, from) || !o.active || o.id != m.transfer_id || !((o.receivers >> from) & 1u)) return;
    // Capped so that offsets derived from it stay inside the blob.
    const uint32_t acked = std::min(m.acked_bytes, o.size);
    // Only growth counts. A reordered, older acknowledgement neither lowers the prefix nor
    // postpones the time-out.
    if (acked > o.acked[from]) {
        o.acked[from] = acked;
        o.progress_at[from] = now_ms(s);
        o.round_at = 0;
    }
    // Completion follows the slowest receiver; the blob is kept for take_ready.
    if (smallest_ack(o) >= o.size) {
        o.complete = 1;
        recompute_busy(s);
    }
}

}  // namespace

namespace tarn_session_detail {

// Kind 5 goes to slot 0. Other kinds go to the selected rollback peer, or without one to the
// remote players. An empty mask tells the callers to refuse the operation.
uint32_t transfer_receivers(const TarnSession* s, uint8_t kind) {
    if (kind == kKind5) return is_remote_player(s, 0) ? 1u : 0u;
    const int peer = s->control.rb_peer_slot;
    if (peer >= 0) {
        return peer < kSlots && peer != s->config.local_slot && peer < s->config.slot_count && takes_part(s, peer)
                   ? 1u << peer
                   : 0u;
    }
    uint32_t mask = 0;
    for (int slot = 0; slot < kSlots; ++slot)
        if (is_remote_player(s, slot)) mask |= 1u << slot;
    return mask;
}

// Wider than busy: a finished blob that the host has not released yet still counts, and so does a
// probe of size 0.
bool transfer_active(const TarnSession* s) {
    return s->out.active || tarn_session_state_inbound_mask(s) != 0 || s->probe.active;
}

// Rebuilds the flag from scratch. Completed transfers no longer count, and neither does a prober
// whose receivers have replied.
void recompute_busy(TarnSession* s) {
    bool busy = s->out.active && !s->out.complete;
    for (const Incoming& in : s->in) busy = busy || (in.active && !in.complete);
    const Probe& p = s->probe;
    if (p.active) {
        if (p.prober) busy = busy || (p.size != 0 && (p.replied & p.receivers) != p.receivers);
        else busy = busy || (p.size != 0 && (p.reply_pending || p.repeat));
    }
    s->busy = busy ? 1 : 0;
}

// Looks at transfers alone; a pending probe does not keep it from returning true.
bool transfer_settled(const TarnSession* s) {
    if (s->out.active && !s->out.complete) return false;
    for (const Incoming& in : s->in)
        if (in.active && !in.complete) return false;
    return true;
}

// One sending step, to be called repeatedly: repeat BEGIN if needed, detect completion, go back
// for stalled receivers, then send up to one burst within the window.
void drive_sender(TarnSession* s) {
    Outgoing& o = s->out;
    if (!o.active || o.complete || o.blob == nullptr) return;
    const uint64_t now = now_ms(s);
    bool waiting_begin = false;
    // One receiver at 0 is enough to repeat BEGIN to the group. Those already under way just
    // answer with their prefix.
    for (int slot = 0; slot < kSlots; ++slot)
        if (((o.receivers >> slot) & 1u) && o.acked[slot] == 0) waiting_begin = true;
    if (waiting_begin && now - o.begin_at >= o.timeout_ms) {
        send_begin(s);
        o.begin_at = now;
    }
    const uint32_t low = smallest_ack(o);
    if (low >= o.size) {
        o.complete = 1;
        recompute_busy(s);
        return;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!((o.receivers >> slot) & 1u) || o.acked[slot] >= o.size) continue;
        const uint64_t since = o.progress_at[slot] != 0 ? o.progress_at[slot] : o.started_at;
        // Each receiver has its own timer, so steady progress by one does not hide a stall of
        // another.
        if (now - since < o.timeout_ms) continue;
        // With chunks sent up to 224000 and a receiver stuck at 112000, sending resumes at 112000.
        // Receivers report whole chunks until the end, so the offset stays aligned, as
        // handle_chunk requires. If nothing beyond the prefix was sent, there is nothing to
        // resend.
        if (o.acked[slot] < o.next_offset) {
            o.next_offset = o.acked[slot];
            ++o.go_backs;
        }
        // Restarts the timer even without a rewind, giving the resent chunks a full time-out
        // before the next go-back.
        o.progress_at[slot] = now;
    }
    // Acknowledgements may have passed the rewound offset; bytes that the receivers all hold are
    // skipped.
    o.next_offset = std::max(o.next_offset, low);
    // The window is counted from the slowest receiver, and the sum is taken in 64 bits before it
    // is capped at the blob's size.
    const uint32_t limit = std::min<uint64_t>(o.size, static_cast<uint64_t>(low) + o.window);
    uint32_t sent = 0;
    while (o.next_offset < limit && sent < o.burst) {
        const uint32_t length = std::min(o.size - o.next_offset, kChunk);
        const uint32_t offset = o.next_offset;
        send_encoded(s, [&](uint8_t* b, size_t c, uint32_t k, uint32_t sid) {
            return tarn_proto_encode_state_chunk(b, c, k, sid, s->wire_id, o.id, offset, o.blob + offset, length);
        });
        o.next_offset += length;
        ++sent;
    }
    o.round_at = now;
    log_progress(s, low, now);
}

// After a receive step: a prefix that grew since the last STATE_ACK is reported now. Without it
// the end of a burst waits unacknowledged (acks answer chunks, and the sender's window is full)
// until the sender's time-out resends the window.
void state_trailing_acks(TarnSession* s) {
    for (Incoming& in : s->in)
        if (in.active && !in.complete && in.prefix > in.acked_sent) ack_incoming(s, in, now_ms(s));
}

// Frees both directions, finished or not, and marks nothing as delivered.
void state_release_all(TarnSession* s) {
    free_outgoing(s);
    for (int slot = 0; slot < kSlots; ++slot) free_incoming(s, slot);
    s->busy = 0;
}

void state_handle(TarnSession* s, const TarnMessage& m) {
    switch (m.tag) {
    case TARN_MSG_STATE_BEGIN: handle_begin(s, m); break;
    case TARN_MSG_STATE_CHUNK: handle_chunk(s, m); break;
    case TARN_MSG_STATE_ACK: handle_ack(s, m); break;
    // The remaining tags are taken to be probe messages, so the caller must route only state
    // messages here.
    default: probe_handle(s, m); break;
    }
}

}  // namespace tarn_session_detail

extern "C" {

// Copies the data, so the caller may reuse its buffer after the return. One direction at a time:
// an incoming blob that is complete but not yet released also causes a refusal.
int tarn_session_state_begin(TarnSession* s, uint8_t kind, uint8_t arg, const void* data, uint32_t size) {
    if (s == nullptr || data == nullptr || size == 0 || size > TARN_STATE_MAX_SIZE || s->state != kRunning) return -1;
    if (s->out.active || tarn_session_state_inbound_mask(s) != 0 || s->observer) return -1;
    if (s->is_host ? kind == kKind5 : kind != kKind5) return -1;
    if (kind > 4 && kind != 5 && kind != 6) return -1;
    const uint32_t receivers = transfer_receivers(s, kind);
    if (receivers == 0) return -1;
    // A started transfer replaces the probe, including the record of the last delivered round.
    s->probe = Probe{};
    free_outgoing(s);
    auto* blob = static_cast<uint8_t*>(std::malloc(size));
    if (blob == nullptr) {
        recompute_busy(s);
        return -1;
    }
    std::memcpy(blob, data, size);
    Outgoing& o = s->out;
    o.active = 1;
    o.kind = kind;
    o.arg = arg;
    o.blob = blob;
    o.size = size;
    o.receivers = receivers;
    uint32_t id = ++s->transfer_counter;
    // Kind-5 ids carry the slot in bits 24 to 29 and the marker in bit 30, leaving 24 bits for the
    // counter: slot 3 with counter 7 gives 0x42000007.
    if (kind == kKind5)
        id = (id & 0xFFFFFFu) | ((static_cast<uint32_t>(s->config.local_slot - 1) << 24) & 0x3F000000u) | 0x40000000u;
    o.id = id;
    o.digest = tarn_proto_checksum(blob, size);
    const uint64_t now = now_ms(s);
    o.started_at = now;
    o.window = kWindowBytes;
    o.burst = kBurstChunks;
    o.timeout_ms = kTimeoutMs;
    // No acknowledgement equals this value, so the first step prints a progress line.
    o.logged_acked = 0xFFFFFFFFu;
    s->busy = 1;
    send_begin(s);
    // Set before drive_sender, which would otherwise find the time-out long past and send BEGIN a
    // second time. The first burst follows without waiting for a reply; chunks that overtake BEGIN
    // are ignored by the receiver and come again after the time-out.
    o.begin_at = now;
    drive_sender(s);
    return 0;
}

uint32_t tarn_session_state_pending_receivers(const TarnSession* s) {
    if (s == nullptr || !s->out.active) return 0;
    uint32_t mask = 0;
    for (int slot = 0; slot < kSlots; ++slot)
        if (((s->out.receivers >> slot) & 1u) && s->out.acked[slot] < s->out.size) mask |= 1u << slot;
    return mask;
}

// Returns 0 and leaves the outputs untouched for a slot that is not a receiver of the current
// blob.
int tarn_session_state_progress(const TarnSession* s, int slot, uint32_t* acked, uint32_t* size) {
    if (s == nullptr || !s->out.active || slot < 0 || slot >= kSlots || !((s->out.receivers >> slot) & 1u)) return 0;
    if (acked != nullptr) *acked = s->out.acked[slot];
    if (size != nullptr) *size = s->out.size;
    return 1;
}

// Takes a departed peer out of what we are waiting for. A blob arriving from that slot is left
// alone.
int tarn_session_state_drop_peer(TarnSession* s, int slot) {
    if (s == nullptr || slot < 0 || slot >= kSlots) return 0;
    int dropped = 0;
    if (s->out.active && ((s->out.receivers >> slot) & 1u)) {
        s->out.receivers &= ~(1u << slot);
        // If the dropped slot was the slowest, the rest may already be done, and no further
        // acknowledgement would come to notice it.
        if (smallest_ack(s->out) >= s->out.size) s->out.complete = 1;
        dropped = 1;
    }
    if (s->probe.active && s->probe.prober && ((s->probe.receivers >> slot) & 1u)) {
        s->probe.receivers &= ~(1u << slot);
        dropped = 1;
    }
    recompute_busy(s);
    return dropped;
}

int tarn_session_state_busy(const TarnSession* s) { return s != nullptr && s->busy ? 1 : 0; }

// Includes completed blobs until they are released, which is why callers use it to refuse new
// work.
uint32_t tarn_session_state_inbound_mask(const TarnSession* s) {
    uint32_t mask = 0;
    if (s == nullptr) return 0;
    for (int slot = 0; slot < kSlots; ++slot)
        if (s->in[slot].active) mask |= 1u << slot;
    return mask;
}

// Lends out a finished blob, the sender's own before the incoming ones in slot order. The pointer
// stays owned by the session and ends with the finish call; until then the same blob is reported
// again.
int tarn_session_state_take_ready_from(TarnSession* s, int* slot, uint8_t* kind, uint8_t* arg, const uint8_t** data,
                                       uint32_t* size) {
    if (s == nullptr) return 0;
    auto report = [&](int from, int marker, uint8_t k, uint8_t a, const uint8_t* d, uint32_t n) {
        // Remembers which blob was lent, so that tarn_session_state_finish can release it without
        // being told the slot.
        s->taken = marker;
        if (slot != nullptr) *slot = from;
        if (kind != nullptr) *kind = k;
        if (arg != nullptr) *arg = a;
        if (data != nullptr) *data = d;
        if (size != nullptr) *size = n;
        return 1;
    };
    if (s->out.active && s->out.complete)
        return report(s->config.local_slot, 8, s->out.kind, s->out.arg, s->out.blob, s->out.size);
    for (int from = 0; from < kSlots; ++from) {
        const Incoming& in = s->in[from];
        if (in.active && in.complete) return report(from, from, in.kind, in.arg, in.buffer, in.size);
    }
    return 0;
}

int tarn_session_state_take_ready(TarnSession* s, uint8_t* kind, uint8_t* arg, const uint8_t** data, uint32_t* size) {
    return tarn_session_state_take_ready_from(s, nullptr, kind, arg, data, size);
}

// Releases one blob, or both directions for slot -1. Our own slot number stands for the outgoing
// blob. Pointers obtained from take_ready for a released blob are invalid afterwards.
void tarn_session_state_finish_from(TarnSession* s, int slot, int resync) {
    if (s == nullptr) return;
    auto release_in = [&](int from) {
        // Must come before the release, which clears `complete`. A transfer given up halfway stays
        // undelivered, so its late chunks are not acknowledged as received.
        if (s->in[from].active && s->in[from].complete) s->last_in[from].delivered = 1;
        free_incoming(s, from);
    };
    if (slot == -1) {
        free_outgoing(s);
        for (int from = 0; from < kSlots; ++from) release_in(from);
    } else if (slot == s->config.local_slot) {
        free_outgoing(s);
    } else if (slot >= 0 && slot < kSlots) {
        release_in(slot);
    }
    if (resync) tarn_session_hard_resync(s);
    recompute_busy(s);
}

// Picks the blob that was last taken; failing that, a completed outgoing one, then the first
// completed incoming one. If none is ready, the slot stays -1 and the call releases everything,
// including transfers still in progress.
void tarn_session_state_finish(TarnSession* s, int resync) {
    if (s == nullptr) return;
    int slot = -1;
    if (s->taken == 8) {
        slot = s->config.local_slot;
    } else if (s->taken >= 0) {
        slot = s->taken;
    } else if (s->out.active && s->out.complete) {
        slot = s->config.local_slot;
    } else {
        for (int from = 0; from < kSlots; ++from)
            if (s->in[from].active && s->in[from].complete) {
                slot = from;
                break;
            }
    }
    s->taken = -1;
    tarn_session_state_finish_from(s, slot, resync);
}

// The count belongs to the current outgoing record and returns to 0 when that is freed.
uint64_t tarn_session_test_transfer_go_backs(const TarnSession* s) { return s == nullptr ? 0 : s->out.go_backs; }

void tarn_session_test_set_transfer_counter(TarnSession* s, uint32_t last_id) {
    // The next transfer uses the value after this one.
    if (s != nullptr) s->transfer_counter = last_id;
}

}  // extern "C"
