// The wire format, one encoder per type. Every datagram (at most 1200 bytes, little-endian,
// unaligned) is:
//   0 u32 key   4 u16 tag   6 u32 session id   10 u8 sender slot (not in START, DELAY_SYNC)
//   ... body ...   last 4: u32 FNV-1a-32 of every byte before it.
// Bodies (offset field; "z" bytes are written 0 and ignored on receipt):
//    1 HELLO 18         10 slot 11 slot count 12 input delay 13 wire version (2)
//    2 READY 18         10 slot 11..13 z
//    3 START 18         10 u32 start tick
//    4 INPUT 22+        10 slot 11 frame count 1..21 12 u16 resync epoch 14 u32 tip ack
//                       18 frames {u32 tick, u16 length 0..32, bytes}, then with 3..8 slots
//                       u8 n and n u32 received-through ticks
//    5 DELAY_SYNC 22    10 delay 11..13 z 14 u32 from tick
//    6 INPUT_CONFIRM 26 10 slot 11 u16 resync epoch 13 z 14 u32 tick 18 u32 input digest
//    7 BYE 18           10 slot 11..13 z
//    8 STATE_BEGIN 30   10 slot 11 kind 12 arg 13 z 14 u32 id 18 u32 size 22 u32 digest
//    9 STATE_CHUNK 30+n 10 slot 11..13 z 14 u32 id 18 u32 offset 22 u16 n 1..1120 24 u16 z 26 data
//   10 STATE_ACK 26     10 slot 11..13 z 14 u32 id 18 u32 acked bytes
//   11 STATE_PROBE 26   10 slot 11 kind 12 arg 13 replied mask 14 u32 size 18 u32 digest
//   12 PROBE_REPLY 26   10 slot 11 kind 12 arg 13 match 0/1 14 u32 size 18 u32 digest
//   13 SIO_MULTI 24     10 slot 11 byte 12 u32 word 16 u16 half 18 u16 half
//   14 PROBE_DONE 26    10 slot 11 kind 12 arg 13 z 14 u32 size 18 u32 digest
//   20 RB_SYNC 34       10 slot 11 slot arg 12 op 13 flags 14 u32 epoch 18 three u32 words
//   21 RB_SEAL_ROWS     10 slot 11 rows slot 12 u16 n 0..24 14 u32 epoch 18 u32 load 22 u32 target
//      34+9n            26 u32 first-row offset 30 rows {u16 buttons, u16 stick, aux0, invented,
//                       present, aux1, aux2}
//   22 RB_BASELINE 40   10 slot 11 z 12 u32 epoch 16 u32 load 20 four u32 digests
//   23 RB_POST 32       10 slot 11 flag 0/1 12 u32 epoch 16 u32 target 20 u32 digest 24 u32 extra
//   24 RB_COMMIT 24     10 slot 11 z 12 u32 tick 16 u32 digest
//   25 RB_RESOLVED 20   10 slot 11 z 12 u32 tick
//   26 MODSET 18+n      10 slot 11 z 12 u16 n 0..1023 14 text
//   27 MODSET_ACK 18+n  10 slot 11 verdict 12 u16 n 0..95 14 text
// Tags 20..25 may carry two more bytes before the checksum: the u16 resync epoch.
#include "netcode/tarn_proto.h"

#include "netcode/tarn_proto_wire.h"

#include <cstring>

using tarn_wire::kChecksumBytes;
using tarn_wire::Writer;

namespace {

// A writer past the common header, or one with a null buffer when the capacity is short.
Writer begin(uint8_t* out, size_t capacity, size_t need, uint32_t key, uint16_t tag, uint32_t session_id) {
    if (out == nullptr || capacity < need) return Writer{nullptr, 0};
    Writer w{out, 0};
    w.u32(key);
    w.u16(tag);
    w.u32(session_id);
    return w;
}

int finish(Writer& w) {
    w.u32(tarn_proto_checksum(w.out, w.pos));
    return static_cast<int>(w.pos);
}

// The four-field trailer shared by the probe family: kind, argument, byte 13, size, digest.
int encode_probe_like(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint16_t tag, uint8_t slot,
                      uint8_t kind, uint8_t kind_arg, uint8_t byte13, uint32_t size, uint32_t digest) {
    Writer w = begin(out, capacity, 28, key, tag, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(kind);
    w.u8(kind_arg);
    w.u8(byte13);
    w.u32(size);
    w.u32(digest);
    return finish(w);
}

// The slot and three zero bytes that open READY and BYE.
int encode_slot_only(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint16_t tag, uint8_t slot) {
    Writer w = begin(out, capacity, 18, key, tag, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.zeros(3);
    return finish(w);
}

int encode_text(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint16_t tag, uint8_t slot,
                uint8_t byte11, const char* text, size_t max_length) {
    size_t n = text == nullptr ? 0 : strnlen(text, max_length);
    Writer w = begin(out, capacity, 18 + n, key, tag, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(byte11);
    w.u16(static_cast<uint16_t>(n));
    w.bytes(text, n);
    return finish(w);
}

}  // namespace

extern "C" {

uint32_t tarn_proto_checksum(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t hash = 0x811C9DC5u;
    for (size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

uint32_t tarn_checksum(const void* data, size_t length) { return tarn_proto_checksum(data, length); }

uint32_t tarn_proto_input_digest(uint32_t tick, const TarnInputSample* rows, int slot_count) {
    uint8_t packed[4 + TARN_PROTO_MAX_THROUGH * (2 + TARN_INPUT_MAX_BYTES)];
    Writer w{packed, 0};
    w.u32(tick);
    for (int slot = 0; rows != nullptr && slot < slot_count && slot < TARN_PROTO_MAX_THROUGH; ++slot) {
        size_t n = rows[slot].length < TARN_INPUT_MAX_BYTES ? rows[slot].length : TARN_INPUT_MAX_BYTES;
        w.u8(static_cast<uint8_t>(n));
        w.u8(0);
        w.bytes(rows[slot].data, n);
    }
    return tarn_proto_checksum(packed, w.pos);
}

int tarn_proto_encode_hello(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                            uint8_t slot_count, uint8_t input_delay) {
    Writer w = begin(out, capacity, 20, key, TARN_MSG_HELLO, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(slot_count);
    w.u8(input_delay);
    w.u8(TARN_PROTO_WIRE_VERSION);
    return finish(w);
}

int tarn_proto_encode_ready(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot) {
    return encode_slot_only(out, capacity, key, session_id, TARN_MSG_READY, slot);
}

int tarn_proto_encode_start(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint32_t start_tick) {
    Writer w = begin(out, capacity, 20, key, TARN_MSG_START, session_id);
    if (w.out == nullptr) return -1;
    w.u32(start_tick);
    return finish(w);
}

int tarn_proto_encode_input(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                            uint16_t resync_epoch, uint32_t tip_ack, const TarnInputSample* frames, int frame_count) {
    if (frames == nullptr || frame_count < 1 || frame_count > TARN_PROTO_MAX_FRAMES) return -1;
    Writer w = begin(out, capacity, 32, key, TARN_MSG_INPUT, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(static_cast<uint8_t>(frame_count));
    w.u16(resync_epoch);
    w.u32(tip_ack);
    for (int i = 0; i < frame_count; ++i) {
        const TarnInputSample& f = frames[i];
        if (f.length > TARN_INPUT_MAX_BYTES) return -1;
        if (w.pos + 6 + f.length + kChecksumBytes > capacity) return -1;
        w.u32(f.tick);
        w.u8(static_cast<uint8_t>(f.length));
        w.u8(0);
        w.bytes(f.data, f.length);
    }
    return finish(w);
}

int tarn_proto_encode_input_acks(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                 uint16_t resync_epoch, uint32_t tip_ack, const TarnInputSample* frames,
                                 int frame_count, const uint32_t* through, int through_count) {
    if (through == nullptr || through_count < 3 || through_count > TARN_PROTO_MAX_THROUGH) return -1;
    int length = tarn_proto_encode_input(out, capacity, key, session_id, slot, resync_epoch, tip_ack, frames,
                                         frame_count);
    if (length < 0) return -1;
    // The block replaces the checksum and a new checksum follows it.
    Writer w{out, static_cast<size_t>(length) - kChecksumBytes};
    if (w.pos + 1 + 4 * static_cast<size_t>(through_count) + kChecksumBytes > capacity) return -1;
    w.u8(static_cast<uint8_t>(through_count));
    for (int i = 0; i < through_count; ++i) w.u32(through[i]);
    return finish(w);
}

int tarn_proto_encode_delay_sync(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id,
                                 uint8_t input_delay, uint32_t from_tick) {
    Writer w = begin(out, capacity, 24, key, TARN_MSG_DELAY_SYNC, session_id);
    if (w.out == nullptr) return -1;
    w.u8(input_delay);
    w.zeros(3);
    w.u32(from_tick);
    return finish(w);
}

int tarn_proto_encode_input_confirm(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                    uint16_t resync_epoch, uint32_t tick, uint32_t digest) {
    Writer w = begin(out, capacity, 28, key, TARN_MSG_INPUT_CONFIRM, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u16(resync_epoch);
    w.u8(0);
    w.u32(tick);
    w.u32(digest);
    return finish(w);
}

int tarn_proto_encode_bye(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot) {
    return encode_slot_only(out, capacity, key, session_id, TARN_MSG_BYE, slot);
}

int tarn_proto_encode_state_begin(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint8_t kind, uint8_t kind_arg, uint32_t transfer_id, uint32_t total_size,
                                  uint32_t digest) {
    Writer w = begin(out, capacity, 32, key, TARN_MSG_STATE_BEGIN, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(kind);
    w.u8(kind_arg);
    w.u8(0);
    w.u32(transfer_id);
    w.u32(total_size);
    w.u32(digest);
    return finish(w);
}

int tarn_proto_encode_state_chunk(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint32_t transfer_id, uint32_t offset, const uint8_t* data, size_t length) {
    if (data == nullptr || length < 1 || length > TARN_PROTO_MAX_CHUNK) return -1;
    Writer w = begin(out, capacity, 30 + length, key, TARN_MSG_STATE_CHUNK, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.zeros(3);
    w.u32(transfer_id);
    w.u32(offset);
    w.u16(static_cast<uint16_t>(length));
    w.u16(0);
    w.bytes(data, length);
    return finish(w);
}

int tarn_proto_encode_state_ack(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                uint32_t transfer_id, uint32_t acked_bytes) {
    Writer w = begin(out, capacity, 26, key, TARN_MSG_STATE_ACK, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.zeros(3);
    w.u32(transfer_id);
    w.u32(acked_bytes);
    return finish(w);
}

int tarn_proto_encode_state_probe(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint8_t kind, uint8_t kind_arg, uint32_t size, uint32_t digest) {
    return encode_probe_like(out, capacity, key, session_id, TARN_MSG_STATE_PROBE, slot, kind, kind_arg, 0, size,
                             digest);
}

int tarn_proto_encode_state_probe_ex(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                     uint8_t kind, uint8_t kind_arg, uint8_t replied_mask, uint32_t size,
                                     uint32_t digest) {
    return encode_probe_like(out, capacity, key, session_id, TARN_MSG_STATE_PROBE, slot, kind, kind_arg,
                             replied_mask, size, digest);
}

int tarn_proto_encode_state_probe_reply(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id,
                                        uint8_t slot, uint8_t kind, uint8_t kind_arg, uint8_t match, uint32_t size,
                                        uint32_t digest) {
    return encode_probe_like(out, capacity, key, session_id, TARN_MSG_STATE_PROBE_REPLY, slot, kind, kind_arg,
                             match ? 1 : 0, size, digest);
}

int tarn_proto_encode_state_probe_done(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id,
                                       uint8_t slot, uint8_t kind, uint8_t kind_arg, uint32_t size, uint32_t digest) {
    return encode_probe_like(out, capacity, key, session_id, TARN_MSG_STATE_PROBE_DONE, slot, kind, kind_arg, 0,
                             size, digest);
}

int tarn_proto_encode_sio_multi_xfer(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                     uint8_t byte_value, uint32_t word_value, uint16_t half0, uint16_t half1) {
    Writer w = begin(out, capacity, 24, key, TARN_MSG_SIO_MULTI_XFER, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(byte_value);
    w.u32(word_value);
    w.u16(half0);
    w.u16(half1);
    return finish(w);
}

int tarn_proto_encode_rb_sync(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                              uint8_t slot_arg, uint8_t op, uint8_t flags, uint32_t epoch, uint32_t word0,
                              uint32_t word1, uint32_t word2) {
    Writer w = begin(out, capacity, 36, key, TARN_MSG_RB_SYNC, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(slot_arg);
    w.u8(op);
    w.u8(flags);
    w.u32(epoch);
    w.u32(word0);
    w.u32(word1);
    w.u32(word2);
    return finish(w);
}

int tarn_proto_encode_rb_seal_rows(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                   uint8_t rows_slot, int row_count, uint32_t epoch, uint32_t load_tick,
                                   uint32_t target_tick, uint32_t first_row_offset, const TarnProtoSealRow* rows) {
    size_t n = row_count < 0 ? 0 : static_cast<size_t>(row_count);
    if (n > TARN_PROTO_MAX_SEAL_ROWS) n = TARN_PROTO_MAX_SEAL_ROWS;
    if (row_count < 0 || (n > 0 && rows == nullptr)) return -1;
    Writer w = begin(out, capacity, 34 + TARN_PROTO_SEAL_ROW_BYTES * n, key, TARN_MSG_RB_SEAL_ROWS, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(rows_slot);
    w.u8(static_cast<uint8_t>(n));
    w.u8(0);
    w.u32(epoch);
    w.u32(load_tick);
    w.u32(target_tick);
    w.u32(first_row_offset);
    for (size_t i = 0; i < n; ++i) {
        w.u16(rows[i].buttons);
        w.u16(rows[i].stick);
        w.u8(rows[i].aux0);
        w.u8(rows[i].invented);
        w.u8(rows[i].present);
        w.u8(rows[i].aux1);
        w.u8(rows[i].aux2);
    }
    return finish(w);
}

int tarn_proto_encode_rb_baseline(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint32_t epoch, uint32_t load_tick, const uint32_t digests[4]) {
    if (digests == nullptr) return -1;
    Writer w = begin(out, capacity, 40, key, TARN_MSG_RB_BASELINE, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(0);
    w.u32(epoch);
    w.u32(load_tick);
    for (int i = 0; i < 4; ++i) w.u32(digests[i]);
    return finish(w);
}

int tarn_proto_encode_rb_post(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                              uint8_t flag, uint32_t epoch, uint32_t target_tick, uint32_t digest, uint32_t extra) {
    Writer w = begin(out, capacity, 32, key, TARN_MSG_RB_POST, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(flag ? 1 : 0);
    w.u32(epoch);
    w.u32(target_tick);
    w.u32(digest);
    w.u32(extra);
    return finish(w);
}

int tarn_proto_encode_rb_frame_commit(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id,
                                      uint8_t slot, uint32_t tick, uint32_t digest) {
    Writer w = begin(out, capacity, 24, key, TARN_MSG_RB_FRAME_COMMIT, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(0);
    w.u32(tick);
    w.u32(digest);
    return finish(w);
}

int tarn_proto_encode_rb_resolved(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint32_t tick) {
    Writer w = begin(out, capacity, 20, key, TARN_MSG_RB_RESOLVED, session_id);
    if (w.out == nullptr) return -1;
    w.u8(slot);
    w.u8(0);
    w.u32(tick);
    return finish(w);
}

int tarn_proto_encode_modset(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                             const char* text) {
    return encode_text(out, capacity, key, session_id, TARN_MSG_MODSET, slot, 0, text, TARN_PROTO_MAX_MODSET_TEXT);
}

int tarn_proto_encode_modset_ack(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                 uint8_t verdict, const char* reason) {
    return encode_text(out, capacity, key, session_id, TARN_MSG_MODSET_ACK, slot, verdict, reason,
                       TARN_PROTO_MAX_MODSET_ACK_TEXT);
}

int tarn_proto_tag_rb_epoch(uint8_t* buffer, size_t length, size_t capacity, uint16_t epoch) {
    if (buffer == nullptr || length <= 13 || capacity < length + 2) return -1;
    Writer w{buffer, length - kChecksumBytes};
    w.u16(epoch);
    return finish(w);
}

int tarn_proto_is_rb_control(int tag) { return tag >= TARN_MSG_RB_SYNC && tag <= TARN_MSG_RB_RESOLVED ? 1 : 0; }

}  // extern "C"
