// The decoder's checks, in order; the first that fails refuses the datagram (-1):
//   1 a null datagram or record, or 9 bytes or fewer   2 (the record is cleared)
//   3 another key   4 (tag and session id are kept) a checksum that is not the FNV-1a-32 of the
//   bytes before it   5 an unused tag (0, 15..19, above 27)   6 shorter than its type's fixed size
//   7 the type's own rules: INPUT frames and received-through block, STATE_CHUNK 1..1120 bytes
//     present, RB_SEAL_ROWS at most 24 rows present, MODSET/MODSET_ACK texts below 1024/96 present
//   8 rollback control messages end at the checksum or two bytes later (the resync epoch)
// Other types ignore bytes between their last field and the checksum. Every read is bounded by
// the datagram's length: the decoder only ever reads the "body" span before the checksum.
#include "netcode/tarn_proto.h"

#include "netcode/tarn_proto_wire.h"

#include <cstring>

using tarn_wire::get_u16;
using tarn_wire::get_u32;
using tarn_wire::kChecksumBytes;

namespace {

// The fixed size of each tag (header, fields and checksum), 0 for unused tags.
constexpr size_t kFixedSize[28] = {
    0,  18, 18, 18, 22, 22, 26, 18, 30, 30, 26, 26, 26, 24,  // 0..13
    26, 0,  0,  0,  0,  0,  34, 34, 40, 32, 24, 20, 18, 18,  // 14..27
};

bool decode_input(const uint8_t* d, size_t body_end, TarnMessage* m) {
    m->sender_slot = d[10];
    m->frame_count = d[11];
    m->resync_epoch = get_u16(d + 12);
    m->tip_ack = get_u32(d + 14);
    if (m->frame_count < 1 || m->frame_count > TARN_PROTO_MAX_FRAMES) return false;
    size_t pos = 18;
    for (int i = 0; i < m->frame_count; ++i) {
        if (pos + 6 > body_end) return false;
        TarnInputSample& f = m->frames[i];
        f.tick = get_u32(d + pos);
        f.length = get_u16(d + pos + 4);
        pos += 6;
        if (f.length > TARN_INPUT_MAX_BYTES || pos + f.length > body_end) return false;
        std::memcpy(f.data, d + pos, f.length);
        f.valid = 1;
        pos += f.length;
    }
    if (pos == body_end) return true;
    uint8_t n = d[pos];
    if (n < 3 || n > TARN_PROTO_MAX_THROUGH || pos + 1 + 4u * n != body_end) return false;
    m->through_count = n;
    for (int i = 0; i < n; ++i) m->through[i] = get_u32(d + pos + 1 + 4 * i);
    return true;
}

bool decode_text(const uint8_t* d, size_t length, size_t limit, char* text, TarnMessage* m) {
    m->text_length = get_u16(d + 12);
    if (m->text_length >= limit || length < 18u + m->text_length) return false;
    std::memcpy(text, d + 14, m->text_length);
    text[m->text_length] = '\0';
    return true;
}

bool decode_seal_rows(const uint8_t* d, size_t length, TarnMessage* m) {
    m->rows_slot = d[11];
    m->row_count = get_u16(d + 12);
    m->rb_epoch = get_u32(d + 14);
    m->rb_load_tick = get_u32(d + 18);
    m->rb_target_tick = get_u32(d + 22);
    m->rows_offset = get_u32(d + 26);
    if (m->row_count > TARN_PROTO_MAX_SEAL_ROWS || length < 34u + TARN_PROTO_SEAL_ROW_BYTES * m->row_count)
        return false;
    for (int i = 0; i < m->row_count; ++i) {
        const uint8_t* r = d + 30 + TARN_PROTO_SEAL_ROW_BYTES * i;
        TarnProtoSealRow& row = m->rows[i];
        row.buttons = get_u16(r);
        row.stick = get_u16(r + 2);
        row.aux0 = r[4];
        row.invented = r[5];
        row.present = r[6];
        row.aux1 = r[7];
        row.aux2 = r[8];
    }
    return true;
}

// The probe family: kind, argument, byte 13, size and digest.
void decode_probe_like(const uint8_t* d, TarnMessage* m) {
    m->state_kind = d[11];
    m->state_arg = d[12];
    m->state_size = get_u32(d + 14);
    m->state_digest = get_u32(d + 18);
}

// The fields of every type but INPUT, the texts and the sealed rows.
void decode_fixed_fields(const uint8_t* d, TarnMessage* m) {
    switch (m->tag) {
    case TARN_MSG_HELLO:
        m->hello_slot_count = d[11];
        m->hello_delay = d[12];
        m->hello_version = d[13];
        break;
    case TARN_MSG_START: m->start_tick = get_u32(d + 10); break;
    case TARN_MSG_DELAY_SYNC:
        m->delay_sync_delay = d[10];
        m->delay_sync_tick = get_u32(d + 14);
        break;
    case TARN_MSG_INPUT_CONFIRM:
        m->resync_epoch = get_u16(d + 11);
        m->confirm_tick = get_u32(d + 14);
        m->confirm_digest = get_u32(d + 18);
        break;
    case TARN_MSG_STATE_BEGIN:
        m->state_kind = d[11];
        m->state_arg = d[12];
        m->transfer_id = get_u32(d + 14);
        m->state_size = get_u32(d + 18);
        m->state_digest = get_u32(d + 22);
        break;
    case TARN_MSG_STATE_ACK:
        m->transfer_id = get_u32(d + 14);
        m->acked_bytes = get_u32(d + 18);
        break;
    case TARN_MSG_STATE_PROBE:
        decode_probe_like(d, m);
        m->probe_mask = d[13];
        break;
    case TARN_MSG_STATE_PROBE_REPLY:
        decode_probe_like(d, m);
        m->probe_match = d[13];
        break;
    case TARN_MSG_STATE_PROBE_DONE: decode_probe_like(d, m); break;
    case TARN_MSG_SIO_MULTI_XFER:
        m->sio_byte = d[11];
        m->sio_word = get_u32(d + 12);
        m->sio_half0 = get_u16(d + 16);
        m->sio_half1 = get_u16(d + 18);
        break;
    case TARN_MSG_RB_SYNC:
        m->rb_slot_arg = d[11];
        m->rb_op = d[12];
        m->rb_flags = d[13];
        m->rb_epoch = get_u32(d + 14);
        for (int i = 0; i < 3; ++i) m->rb_words[i] = get_u32(d + 18 + 4 * i);
        break;
    case TARN_MSG_RB_BASELINE:
        m->rb_epoch = get_u32(d + 12);
        m->rb_load_tick = get_u32(d + 16);
        for (int i = 0; i < 4; ++i) m->baseline[i] = get_u32(d + 20 + 4 * i);
        break;
    case TARN_MSG_RB_POST:
        m->post_flag = d[11];
        m->rb_epoch = get_u32(d + 12);
        m->rb_target_tick = get_u32(d + 16);
        m->post_digest = get_u32(d + 20);
        m->post_extra = get_u32(d + 24);
        break;
    case TARN_MSG_RB_FRAME_COMMIT:
        m->commit_tick = get_u32(d + 12);
        m->commit_digest = get_u32(d + 16);
        break;
    case TARN_MSG_RB_RESOLVED: m->resolved_tick = get_u32(d + 12); break;
    default: break;
    }
}

// Reads the type's fields; false when its own rules refuse it. Returns the end of the fields
// through *fields_end for the rollback-control remainder rule.
bool decode_body(const uint8_t* d, size_t length, TarnMessage* m, size_t* fields_end) {
    size_t body_end = length - kChecksumBytes;
    *fields_end = kFixedSize[m->tag] - kChecksumBytes;
    if (m->tag != TARN_MSG_START && m->tag != TARN_MSG_DELAY_SYNC) m->sender_slot = d[10];
    switch (m->tag) {
    case TARN_MSG_INPUT: return decode_input(d, body_end, m);
    case TARN_MSG_STATE_CHUNK:
        m->transfer_id = get_u32(d + 14);
        m->chunk_offset = get_u32(d + 18);
        m->chunk_length = get_u16(d + 22);
        if (m->chunk_length < 1 || m->chunk_length > TARN_PROTO_MAX_CHUNK || length < 30u + m->chunk_length)
            return false;
        std::memcpy(m->chunk, d + 26, m->chunk_length);
        return true;
    case TARN_MSG_RB_SEAL_ROWS:
        if (!decode_seal_rows(d, length, m)) return false;
        *fields_end = 30 + TARN_PROTO_SEAL_ROW_BYTES * static_cast<size_t>(m->row_count);
        return true;
    case TARN_MSG_MODSET:
        return decode_text(d, length, TARN_PROTO_MAX_MODSET_TEXT + 1, m->modset_text, m);
    case TARN_MSG_MODSET_ACK:
        m->ack_verdict = d[11];
        return decode_text(d, length, TARN_PROTO_MAX_MODSET_ACK_TEXT + 1, m->ack_text, m);
    default: decode_fixed_fields(d, m); return true;
    }
}

}  // namespace

extern "C" int tarn_proto_decode(const uint8_t* datagram, size_t length, uint32_t expected_key, TarnMessage* out) {
    if (datagram == nullptr || out == nullptr || length <= 9) return -1;
    std::memset(out, 0, sizeof *out);
    if (get_u32(datagram) != expected_key) return -1;
    out->tag = get_u16(datagram + 4);
    out->session_id = get_u32(datagram + 6);
    if (tarn_proto_checksum(datagram, length - kChecksumBytes) != get_u32(datagram + length - kChecksumBytes))
        return -1;
    if (out->tag >= sizeof kFixedSize / sizeof kFixedSize[0] || kFixedSize[out->tag] == 0) return -1;
    if (length < kFixedSize[out->tag]) return -1;
    size_t fields_end = 0;
    if (!decode_body(datagram, length, out, &fields_end)) return -1;
    if (tarn_proto_is_rb_control(out->tag)) {
        size_t rest = length - kChecksumBytes - fields_end;
        if (rest == 2)
            out->resync_epoch = get_u16(datagram + fields_end);
        else if (rest != 0)
            return -1;
    }
    return 0;
}
