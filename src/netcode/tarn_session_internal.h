// The session record and the helpers its files share. Internal to the tarn_session_* files.
#pragma once

#include "netcode/tarn_proto.h"
#include "netcode/tarn_ring.h"
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"
#include "netcode/tarn_transport.h"

#include <cstdint>

namespace tarn_session_detail {

// Slot numbers index arrays of this length and also name bits in the 32-bit masks, so slot 3 is
// mask 0x08. `taken` uses 8, one past the last slot, as its marker for the outgoing blob; raising
// this count would make that marker collide with a real slot.
constexpr int kSlots = 8;
constexpr int kTicks = TARN_RING_SIZE;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kChunk = TARN_PROTO_MAX_CHUNK;
// Rounded up so that a short last chunk counts too: 8 MiB in chunks of 1120 bytes gives 7490.
constexpr uint32_t kMaxChunks = (TARN_STATE_MAX_SIZE + kChunk - 1) / kChunk;

// Profiles can begin only in kIdle, while a transfer or probe can be started only in kRunning. The
// wait for a peer that was never heard counts in the three states past kIdle.
enum State { kIdle = 0, kStarted = 1, kHelloSeen = 2, kRunning = 3 };

struct Confirm {
    uint32_t tick;
    uint32_t digest;
    uint8_t valid;
};

// Negotiation advances as the slot masks fill up to `participants`: a full `offered` triggers the
// choice of level, a full `answered` opens admission, and a full `confirmed` stops the repeats.
// Once `failed` is set, the handler and the pump both return at once, so the outcome sticks.
struct Profiles {
    int active;
    int failed;
    uint32_t kind;
    uint32_t participants;
    uint32_t offered; // participants whose profile is in (ours from the start)
    // Word 2 is a bit set of supported levels in which bit 0 is mandatory. Word 3 must stay below
    // 256 because it travels in a one-byte field.
    uint32_t words[kSlots][4];
    int chosen;
    uint32_t level;
    uint32_t digest;    // over the offers
    uint32_t agreement; // the digest continued over the level
    // Slots whose matching answer we hold, ourselves included once the level is chosen.
    uint32_t answered;
    // Slots whose answer listed our bit, which proves that they hold our answer.
    uint32_t confirmed;
    // Lets the next pump send without waiting out the repeat interval.
    int send_due;
    uint64_t last_send;
};

// One blob going to one or more receivers through a shared window, which the slowest of them holds
// back. `complete` does not end the record: it stays active, blob included, until the host
// finishes it.
struct Outgoing {
    int active;
    int complete;
    uint8_t kind;
    uint8_t arg;
    uint32_t id;
    uint32_t size;
    uint32_t digest;
    // Owned heap copy. take_ready hands out this very pointer, so it is valid until free_outgoing.
    uint8_t* blob;
    uint32_t receivers;
    // Contiguous bytes held by each receiver, capped at `size`; an acknowledgement can raise a
    // value but not lower it.
    uint32_t acked[kSlots];
    // When the slot last advanced or last timed out. Zero means neither has happened yet, and
    // `started_at` stands in.
    uint64_t progress_at[kSlots];
    // Where the next chunk starts; a time-out moves it back to the lagging receiver's prefix.
    uint32_t next_offset;
    uint32_t window;
    uint32_t burst;
    uint32_t timeout_ms;
    uint64_t started_at;
    uint64_t begin_at;
    uint64_t round_at;
    uint64_t log_at;
    uint32_t logged_acked;
    uint64_t go_backs; // resends from an older prefix, for the progress summary
};

// One blob arriving from one slot, so different senders cannot disturb each other's buffers. It
// stays active after completion until the host releases it.
struct Incoming {
    int active;
    int complete;
    uint8_t kind;
    uint8_t arg;
    uint32_t id;
    uint32_t size;
    uint32_t digest;
    // Bytes held without a gap from the start: a multiple of the chunk size, or exactly `size`.
    uint32_t prefix;
    uint8_t* buffer;
    uint8_t* chunk_bits; // one bit per 1120-byte chunk
    uint64_t ack_at;
    uint32_t acked_sent; // the prefix the last STATE_ACK reported
};

// Outlives the Incoming record, so that a repeated BEGIN or a late chunk is still acknowledged
// after the buffer has been freed.
struct LastTransfer {
    int known;
    uint32_t id;
    uint32_t size;
    uint32_t digest;
    uint8_t kind;
    uint8_t arg;
    int delivered;
    uint64_t reack_at;
};

// Serves both roles. The prober collects `replied` and `matched` over `receivers`; the asked side
// uses the reply fields and keeps just the asker's bit in `receivers`. The delivered fields
// describe the last round in which the receivers matched, and they are read when `active` may be
// 0.
struct Probe {
    int active;
    int prober;
    uint32_t receivers;
    uint32_t replied;
    uint32_t matched;
    int reply_pending;
    int answer;
    int answered;
    uint8_t kind;
    uint8_t arg;
    uint32_t size;
    uint32_t digest;
    uint64_t sent_at;
    int repeat;
    int delivered;
    uint8_t delivered_kind;
    uint8_t delivered_arg;
    uint32_t delivered_size;
    uint32_t delivered_digest;
};

// Fixed-size FIFO in which `head` is the oldest entry and positions wrap modulo N. With N = 32,
// head = 30 and count = 3, the entries sit at 30, 31 and 0, and the next push goes to 1. `from`
// runs parallel to `items` and keeps the sender of each.
template <typename T, int N>
struct Queue {
    T items[N];
    uint8_t from[N];
    int head;
    int count;

    T& at(int i) { return items[(head + i) % N]; }
    uint8_t& sender(int i) { return from[(head + i) % N]; }
    void clear() { head = count = 0; }
    void push(const T& v, uint8_t slot) { // the caller checks room, or overwrites the oldest
        // A full queue gives up its oldest entry, so the write below lands on the slot just
        // vacated.
        if (count == N) {
            head = (head + 1) % N;
            --count;
        }
        items[(head + count) % N] = v;
        from[(head + count) % N] = slot;
        ++count;
    }
    // Needs a non-empty queue: on an empty one `count` would go negative.
    void drop_head() {
        head = (head + 1) % N;
        --count;
    }
};

struct RbSync {
    uint32_t epoch, w1, w2, w3;
    uint8_t slot_arg, op, flags;
};
struct SealRows {
    uint32_t epoch, load, target, offset;
    uint8_t row_slot;
    uint16_t count;
    TarnProtoSealRow rows[TARN_PROTO_MAX_SEAL_ROWS];
};
struct Baseline {
    uint32_t epoch, load, digests[4];
};
struct Post {
    uint32_t epoch, target, digest, extra;
    uint8_t flag;
};
struct Commit {
    uint32_t tick, digest;
};
struct Resolved {
    uint32_t tick;
};
struct Sio {
    uint8_t byte;
    uint32_t word;
    uint16_t half0, half1;
};

struct Control {
    Queue<RbSync, 32> sync;
    Queue<SealRows, 32> seal;
    Queue<Baseline, 32> baseline;
    Queue<Post, 32> post;
    Queue<Commit, 256> commit;
    Queue<Resolved, 32> resolved;
    Queue<Sio, 32> sio;
    int modset_new;
    char modset[TARN_PROTO_MAX_MODSET_TEXT + 1];
    uint32_t ack_pending;
    uint8_t ack_verdict[kSlots];
    char ack_text[kSlots][TARN_PROTO_MAX_MODSET_ACK_TEXT + 1];
    // A value of 0 or more narrows transfers and probes to that one slot, except for kind 5; a
    // negative value means the remote players together.
    int rb_peer_slot;
    int last_take_from;
    uint32_t dropped;
};

}  // namespace tarn_session_detail

struct TarnSession {
    TarnSessionConfig config;
    TarnSessionCallbacks callbacks;
    TarnTransport transport;
    int state;
    TarnInputRing local;
    TarnInputRing remote[tarn_session_detail::kSlots];

    uint8_t ready[tarn_session_detail::kSlots];
    int ready_sending;
    int start_sent;
    int is_host;
    int observer;
    // Stamped on outgoing messages as the sender; incoming ones that carry it are dropped as our
    // own. It may lie outside the slot range, so test it before shifting by it.
    uint8_t wire_id;

    uint8_t delay;
    int delay_pending;
    uint8_t new_delay;
    uint32_t delay_tick;
    uint64_t delay_sync_at;
    uint32_t sim_tick;

    uint32_t peer_ack; // two slots: the highest of our ticks the peer holds
    int peer_ack_known;
    uint32_t through[tarn_session_detail::kSlots];
    uint32_t ack_of_ours[tarn_session_detail::kSlots];
    uint8_t ack_valid[tarn_session_detail::kSlots];

    uint64_t hello_at;
    uint64_t ready_at;
    uint64_t bundle_at;
    uint32_t bundle_head;
    int bundle_sent;

    tarn_session_detail::Confirm local_confirm[tarn_session_detail::kTicks];
    tarn_session_detail::Confirm remote_confirm[tarn_session_detail::kSlots][tarn_session_detail::kTicks];
    uint64_t confirm_sent_at[tarn_session_detail::kTicks];
    uint64_t arrival_at[tarn_session_detail::kSlots][tarn_session_detail::kTicks];
    uint32_t arrival_tick[tarn_session_detail::kSlots][tarn_session_detail::kTicks];
    uint8_t arrival_known[tarn_session_detail::kSlots][tarn_session_detail::kTicks];

    int desync;
    uint32_t desync_tick;
    uint32_t desync_local;
    uint32_t desync_peer;

    // Zero means nothing heard yet. This, `slot_rx` and `created_at` are compared with the
    // monotonic clock, not with now_ms, so they must be stamped from the monotonic one.
    uint64_t last_rx;
    uint64_t slot_rx[tarn_session_detail::kSlots];
    uint64_t created_at;
    int bye_received;
    uint32_t gone_mask;

    uint16_t resync_epoch;
    int suppress_inputs;

    uint32_t stall_code;
    uint32_t consecutive_stalls;
    uint32_t admitted;
    uint32_t stall_episodes;
    // Non-zero while a stall is in progress, on the now_ms clock.
    uint64_t stall_start;
    uint32_t stall_ms;
    uint32_t longest_stall_ms;

    uint64_t datagrams_received;
    uint64_t bundles_sent;
    tarn_session_detail::Profiles profiles;
    uint8_t foreign_version;

    tarn_session_detail::Outgoing out;
    tarn_session_detail::Incoming in[tarn_session_detail::kSlots];
    tarn_session_detail::LastTransfer last_in[tarn_session_detail::kSlots];
    // Incremented before use, so the first id is 1; receivers refuse id 0.
    uint32_t transfer_counter;
    int taken; // slot 0..7, 8 for the own outgoing blob, -1 none
    // Derived from the transfers and the probe by recompute_busy, which has to run after a change
    // to either.
    int busy;
    tarn_session_detail::Probe probe;

    tarn_session_detail::Control control;
};

namespace tarn_session_detail {

uint64_t now_ms(const TarnSession* s);
bool takes_part(const TarnSession* s, int slot);
// A taking-part slot 0..7 other than our own.
bool is_remote_player(const TarnSession* s, int slot);
void send_bytes(TarnSession* s, const uint8_t* data, int length);
// Encodes into a local buffer with (key, session id) and sends; the encoder's result.
template <typename Encode>
int send_encoded(TarnSession* s, Encode encode) {
    uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
    int n = encode(buffer, sizeof buffer, s->config.key, s->config.session_id);
    // A zero or negative result sends nothing and is passed back to the caller.
    if (n > 0) send_bytes(s, buffer, n);
    return n;
}
void receive_step(TarnSession* s);

// Inputs and admission.
void send_input_bundle(TarnSession* s, bool even_while_busy = false);
void prefill_delay(TarnSession* s);
void handle_input(TarnSession* s, const TarnMessage& m);
void handle_confirm(TarnSession* s, const TarnMessage& m);
void handle_delay_sync(TarnSession* s, const TarnMessage& m);
void send_delay_sync(TarnSession* s);
void apply_pending_delay(TarnSession* s);
void enter_running(TarnSession* s, uint32_t tick);

// Profiles.
bool profiles_block_admission(const TarnSession* s);
void profiles_pump(TarnSession* s);
void profiles_handle(TarnSession* s, const TarnMessage& m);

// State transfer and probes.
bool transfer_active(const TarnSession* s);
void recompute_busy(TarnSession* s);
void drive_sender(TarnSession* s);
void drive_probe(TarnSession* s);
void probe_handle(TarnSession* s, const TarnMessage& m);
bool transfer_settled(const TarnSession* s);
void state_handle(TarnSession* s, const TarnMessage& m);
void state_release_all(TarnSession* s);
void state_trailing_acks(TarnSession* s);
uint32_t transfer_receivers(const TarnSession* s, uint8_t kind);

// Control messages.
void control_handle(TarnSession* s, const TarnMessage& m);
void control_clear_rollback(TarnSession* s);
bool rb_peer_filters_out(const TarnSession* s, int sender);

}  // namespace tarn_session_detail
