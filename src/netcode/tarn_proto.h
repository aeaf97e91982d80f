/* The netplay wire protocol: one encoder per message type and one validating decoder. Pure
 * functions over caller buffers, safe from any thread. The byte layout of every type is the
 * contract at the top of tarn_proto_encode.cpp; the decoder's checks open tarn_proto_decode.cpp. */
#ifndef TARN_PROTO_H
#define TARN_PROTO_H

#include <stddef.h>
#include <stdint.h>

#include "netcode/tarn_input_sample.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_PROTO_MAX_DATAGRAM 1200
#define TARN_PROTO_SHORT_BUFFER 64
#define TARN_PROTO_WIRE_VERSION 2
#define TARN_PROTO_MAX_FRAMES 21
#define TARN_PROTO_MAX_THROUGH 8
#define TARN_PROTO_MAX_CHUNK 1120
#define TARN_PROTO_MAX_SEAL_ROWS 24
#define TARN_PROTO_SEAL_ROW_BYTES 9
#define TARN_PROTO_MAX_MODSET_TEXT 1023
#define TARN_PROTO_MAX_MODSET_ACK_TEXT 95
#define TARN_PROTO_SENDER_SLOT_OFFSET 10

enum TarnProtoTag {
    TARN_MSG_HELLO = 1,
    TARN_MSG_READY = 2,
    TARN_MSG_START = 3,
    TARN_MSG_INPUT = 4,
    TARN_MSG_DELAY_SYNC = 5,
    TARN_MSG_INPUT_CONFIRM = 6,
    TARN_MSG_BYE = 7,
    TARN_MSG_STATE_BEGIN = 8,
    TARN_MSG_STATE_CHUNK = 9,
    TARN_MSG_STATE_ACK = 10,
    TARN_MSG_STATE_PROBE = 11,
    TARN_MSG_STATE_PROBE_REPLY = 12,
    TARN_MSG_SIO_MULTI_XFER = 13,
    TARN_MSG_STATE_PROBE_DONE = 14,
    TARN_MSG_RB_SYNC = 20,
    TARN_MSG_RB_SEAL_ROWS = 21,
    TARN_MSG_RB_BASELINE = 22,
    TARN_MSG_RB_POST = 23,
    TARN_MSG_RB_FRAME_COMMIT = 24,
    TARN_MSG_RB_RESOLVED = 25,
    TARN_MSG_MODSET = 26,
    TARN_MSG_MODSET_ACK = 27
};

/* One sealed input row as RB_SEAL_ROWS carries it (an input row without its tick). */
typedef struct TarnProtoSealRow {
    uint16_t buttons;
    uint16_t stick;
    uint8_t aux0;
    uint8_t invented;
    uint8_t present;
    uint8_t aux1;
    uint8_t aux2;
} TarnProtoSealRow;

/* A decoded datagram; only the fields of its tag are meaningful. */
typedef struct TarnMessage {
    uint16_t tag;
    uint32_t session_id;
    uint8_t sender_slot;
    uint16_t resync_epoch; /* INPUT, INPUT_CONFIRM, or the epoch tag of rollback control messages */

    uint8_t hello_slot_count;
    uint8_t hello_delay;
    uint8_t hello_version;
    uint32_t start_tick;

    uint32_t tip_ack;
    uint8_t frame_count;
    TarnInputSample frames[TARN_PROTO_MAX_FRAMES];
    uint8_t through_count; /* 0 when the INPUT carried no received-through block */
    uint32_t through[TARN_PROTO_MAX_THROUGH];

    uint8_t delay_sync_delay;
    uint32_t delay_sync_tick;
    uint32_t confirm_tick;
    uint32_t confirm_digest;

    uint8_t state_kind;
    uint8_t state_arg;
    uint8_t probe_mask;
    uint8_t probe_match;
    uint32_t transfer_id;
    uint32_t state_size;
    uint32_t state_digest;
    uint32_t chunk_offset;
    uint32_t acked_bytes;
    uint16_t chunk_length;
    uint8_t chunk[TARN_PROTO_MAX_CHUNK];

    uint8_t sio_byte;
    uint32_t sio_word;
    uint16_t sio_half0;
    uint16_t sio_half1;

    uint8_t rb_op;
    uint8_t rb_slot_arg;
    uint8_t rb_flags;
    uint32_t rb_epoch;
    uint32_t rb_words[3];
    uint8_t rows_slot;
    uint16_t row_count;
    uint32_t rb_load_tick;   /* RB_SEAL_ROWS, RB_BASELINE */
    uint32_t rb_target_tick; /* RB_SEAL_ROWS, RB_POST */
    uint32_t rows_offset;
    TarnProtoSealRow rows[TARN_PROTO_MAX_SEAL_ROWS];
    uint32_t baseline[4];
    uint8_t post_flag;
    uint32_t post_digest;
    uint32_t post_extra;
    uint32_t commit_tick;
    uint32_t commit_digest;
    uint32_t resolved_tick;

    uint16_t text_length; /* MODSET, MODSET_ACK */
    char modset_text[TARN_PROTO_MAX_MODSET_TEXT + 1];
    uint8_t ack_verdict;
    char ack_text[TARN_PROTO_MAX_MODSET_ACK_TEXT + 1];
} TarnMessage;

/* FNV-1a-32 over a byte range; every message ends in this hash of the bytes before it. */
uint32_t tarn_proto_checksum(const void* data, size_t length);
uint32_t tarn_checksum(const void* data, size_t length);

/* The digest INPUT_CONFIRM carries: the tick, then per slot in order its length (capped at 32),
 * a zero byte and its bytes. Callers pass empty samples for slots that take no part. */
uint32_t tarn_proto_input_digest(uint32_t tick, const TarnInputSample* rows, int slot_count);

/* Encoders: (buffer, capacity, key, session id, fields in header order) -> length, or -1. */
int tarn_proto_encode_hello(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                            uint8_t slot_count, uint8_t input_delay);
int tarn_proto_encode_ready(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot);
int tarn_proto_encode_start(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint32_t start_tick);
int tarn_proto_encode_input(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                            uint16_t resync_epoch, uint32_t tip_ack, const TarnInputSample* frames, int frame_count);
int tarn_proto_encode_input_acks(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                 uint16_t resync_epoch, uint32_t tip_ack, const TarnInputSample* frames,
                                 int frame_count, const uint32_t* through, int through_count);
int tarn_proto_encode_delay_sync(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id,
                                 uint8_t input_delay, uint32_t from_tick);
int tarn_proto_encode_input_confirm(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                    uint16_t resync_epoch, uint32_t tick, uint32_t digest);
int tarn_proto_encode_bye(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot);
int tarn_proto_encode_state_begin(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint8_t kind, uint8_t kind_arg, uint32_t transfer_id, uint32_t total_size,
                                  uint32_t digest);
int tarn_proto_encode_state_chunk(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint32_t transfer_id, uint32_t offset, const uint8_t* data, size_t length);
int tarn_proto_encode_state_ack(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                uint32_t transfer_id, uint32_t acked_bytes);
int tarn_proto_encode_state_probe(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint8_t kind, uint8_t kind_arg, uint32_t size, uint32_t digest);
int tarn_proto_encode_state_probe_ex(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                     uint8_t kind, uint8_t kind_arg, uint8_t replied_mask, uint32_t size,
                                     uint32_t digest);
int tarn_proto_encode_state_probe_reply(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id,
                                        uint8_t slot, uint8_t kind, uint8_t kind_arg, uint8_t match, uint32_t size,
                                        uint32_t digest);
int tarn_proto_encode_state_probe_done(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id,
                                       uint8_t slot, uint8_t kind, uint8_t kind_arg, uint32_t size, uint32_t digest);
int tarn_proto_encode_sio_multi_xfer(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                     uint8_t byte_value, uint32_t word_value, uint16_t half0, uint16_t half1);
int tarn_proto_encode_rb_sync(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                              uint8_t slot_arg, uint8_t op, uint8_t flags, uint32_t epoch, uint32_t word0,
                              uint32_t word1, uint32_t word2);
int tarn_proto_encode_rb_seal_rows(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                   uint8_t rows_slot, int row_count, uint32_t epoch, uint32_t load_tick,
                                   uint32_t target_tick, uint32_t first_row_offset, const TarnProtoSealRow* rows);
int tarn_proto_encode_rb_baseline(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint32_t epoch, uint32_t load_tick, const uint32_t digests[4]);
int tarn_proto_encode_rb_post(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                              uint8_t flag, uint32_t epoch, uint32_t target_tick, uint32_t digest, uint32_t extra);
int tarn_proto_encode_rb_frame_commit(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id,
                                      uint8_t slot, uint32_t tick, uint32_t digest);
int tarn_proto_encode_rb_resolved(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                  uint32_t tick);
/* Texts are NUL-terminated and cut to 1023 (MODSET) or 95 (MODSET_ACK) bytes; null is empty. */
int tarn_proto_encode_modset(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                             const char* text);
int tarn_proto_encode_modset_ack(uint8_t* out, size_t capacity, uint32_t key, uint32_t session_id, uint8_t slot,
                                 uint8_t verdict, const char* reason);

/* Appends the session's resync epoch to a rollback control message: new length, or -1. */
int tarn_proto_tag_rb_epoch(uint8_t* buffer, size_t length, size_t capacity, uint16_t epoch);
int tarn_proto_is_rb_control(int tag);

/* 0 when the datagram is a valid message of the expected key (out filled), else -1. Never reads
 * past datagram + length. */
int tarn_proto_decode(const uint8_t* datagram, size_t length, uint32_t expected_key, TarnMessage* out);

#ifdef __cplusplus
}
#endif

#endif
