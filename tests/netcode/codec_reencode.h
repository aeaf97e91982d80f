// Builds a datagram back from a decoded record with the library's encoders, so that tests can
// check decode -> encode -> decode. Bytes the encoders fix (the wire version, flags written as
// 0/1) are put back as the record holds them, with the checksum mended.
#pragma once

#include "netcode/tarn_proto.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace codec_test {

// Turns a decoded record into datagram bytes again. reencode takes a buffer of the largest
// datagram size, lets encode_record pick the encoder by the record's tag, and cuts the buffer to
// the length that comes back. Messages that tarn_proto_is_rb_control accepts then grow by two
// bytes if their resync epoch is nonzero, and three message kinds get one byte overwritten through
// patch_byte. These patches come last, because patch_byte finds the checksum by counting back from
// the end of the vector, so the size must be final by then.
inline void patch_byte(std::vector<uint8_t>& d, size_t at, uint8_t value) {
    d[at] = value;
    // The checksum covers the bytes before the last four and is stored in those four, low byte
    // first: 0x11223344 ends the datagram as 44 33 22 11. The vector must hold at least four
    // bytes, and the patched offset must lie before them, or the sum would overwrite the patch.
    uint32_t sum = tarn_proto_checksum(d.data(), d.size() - 4);
    for (int i = 0; i < 4; ++i) d[d.size() - 4 + i] = static_cast<uint8_t>(sum >> (8 * i));
}

// Returns what the chosen encoder returns: the length to cut the buffer to, or a negative number
// for a refusal. The START and DELAY_SYNC encoders take no sender slot, so the record's slot is
// not passed on for them.
inline int encode_record(const TarnMessage& m, uint32_t key, uint8_t* out, size_t cap) {
    const uint32_t sid = m.session_id;
    const uint8_t s = m.sender_slot;
    switch (m.tag) {
    case TARN_MSG_HELLO: return tarn_proto_encode_hello(out, cap, key, sid, s, m.hello_slot_count, m.hello_delay);
    case TARN_MSG_READY: return tarn_proto_encode_ready(out, cap, key, sid, s);
    case TARN_MSG_START: return tarn_proto_encode_start(out, cap, key, sid, m.start_tick);
    case TARN_MSG_INPUT:
        // One tag has two encoders. A record with a through_count of 0 goes to the plain one, so
        // the second is called with a nonzero count.
        if (m.through_count == 0)
            return tarn_proto_encode_input(out, cap, key, sid, s, m.resync_epoch, m.tip_ack, m.frames, m.frame_count);
        return tarn_proto_encode_input_acks(out, cap, key, sid, s, m.resync_epoch, m.tip_ack, m.frames,
                                            m.frame_count, m.through, m.through_count);
    case TARN_MSG_DELAY_SYNC: return tarn_proto_encode_delay_sync(out, cap, key, sid, m.delay_sync_delay, m.delay_sync_tick);
    case TARN_MSG_INPUT_CONFIRM:
        return tarn_proto_encode_input_confirm(out, cap, key, sid, s, m.resync_epoch, m.confirm_tick, m.confirm_digest);
    case TARN_MSG_BYE: return tarn_proto_encode_bye(out, cap, key, sid, s);
    case TARN_MSG_STATE_BEGIN:
        return tarn_proto_encode_state_begin(out, cap, key, sid, s, m.state_kind, m.state_arg, m.transfer_id,
                                             m.state_size, m.state_digest);
    case TARN_MSG_STATE_CHUNK:
        return tarn_proto_encode_state_chunk(out, cap, key, sid, s, m.transfer_id, m.chunk_offset, m.chunk,
                                             m.chunk_length);
    case TARN_MSG_STATE_ACK: return tarn_proto_encode_state_ack(out, cap, key, sid, s, m.transfer_id, m.acked_bytes);
    case TARN_MSG_STATE_PROBE:
        return tarn_proto_encode_state_probe_ex(out, cap, key, sid, s, m.state_kind, m.state_arg, m.probe_mask,
                                                m.state_size, m.state_digest);
    case TARN_MSG_STATE_PROBE_REPLY:
        return tarn_proto_encode_state_probe_reply(out, cap, key, sid, s, m.state_kind, m.state_arg, m.probe_match,
                                                   m.state_size, m.state_digest);
    case TARN_MSG_SIO_MULTI_XFER:
        return tarn_proto_encode_sio_multi_xfer(out, cap, key, sid, s, m.sio_byte, m.sio_word, m.sio_half0, m.sio_half1);
    case TARN_MSG_STATE_PROBE_DONE:
        return tarn_proto_encode_state_probe_done(out, cap, key, sid, s, m.state_kind, m.state_arg, m.state_size,
                                                  m.state_digest);
    case TARN_MSG_RB_SYNC:
        return tarn_proto_encode_rb_sync(out, cap, key, sid, s, m.rb_slot_arg, m.rb_op, m.rb_flags, m.rb_epoch,
                                         m.rb_words[0], m.rb_words[1], m.rb_words[2]);
    case TARN_MSG_RB_SEAL_ROWS:
        return tarn_proto_encode_rb_seal_rows(out, cap, key, sid, s, m.rows_slot, m.row_count, m.rb_epoch,
                                              m.rb_load_tick, m.rb_target_tick, m.rows_offset, m.rows);
    case TARN_MSG_RB_BASELINE:
        return tarn_proto_encode_rb_baseline(out, cap, key, sid, s, m.rb_epoch, m.rb_load_tick, m.baseline);
    case TARN_MSG_RB_POST:
        return tarn_proto_encode_rb_post(out, cap, key, sid, s, m.post_flag, m.rb_epoch, m.rb_target_tick,
                                         m.post_digest, m.post_extra);
    case TARN_MSG_RB_FRAME_COMMIT:
        return tarn_proto_encode_rb_frame_commit(out, cap, key, sid, s, m.commit_tick, m.commit_digest);
    case TARN_MSG_RB_RESOLVED: return tarn_proto_encode_rb_resolved(out, cap, key, sid, s, m.resolved_tick);
    case TARN_MSG_MODSET: return tarn_proto_encode_modset(out, cap, key, sid, s, m.modset_text);
    case TARN_MSG_MODSET_ACK: return tarn_proto_encode_modset_ack(out, cap, key, sid, s, m.ack_verdict, m.ack_text);
    // An unknown tag gives a negative result like a refused encode, so reencode needs a single
    // check for both.
    default: return -1;
    }
}

// The datagram of a decoded record; empty when an encoder refuses it.
inline std::vector<uint8_t> reencode(const TarnMessage& m, uint32_t key) {
    std::vector<uint8_t> d(TARN_PROTO_MAX_DATAGRAM);
    int n = encode_record(m, key, d.data(), d.size());
    // Must come before the cast below: -1 turned into a size_t is a huge length, and resize would
    // throw.
    if (n < 0) return {};
    d.resize(static_cast<size_t>(n));
    // The RB encoders above take no resync epoch, so it is added here. Epoch 0 leaves the datagram
    // untagged.
    if (tarn_proto_is_rb_control(m.tag) && m.resync_epoch != 0) {
        // Room first, then the tag: a 40-byte message becomes a 42-byte vector, and the call gets
        // 40 as the current length and 42 as the capacity.
        d.resize(d.size() + 2);
        if (tarn_proto_tag_rb_epoch(d.data(), d.size() - 2, d.size(), m.resync_epoch) < 0) return {};
    }
    if (m.tag == TARN_MSG_HELLO) patch_byte(d, 13, m.hello_version);
    if (m.tag == TARN_MSG_RB_POST) patch_byte(d, 11, m.post_flag);
    if (m.tag == TARN_MSG_STATE_PROBE_REPLY) patch_byte(d, 13, m.probe_match);
    return d;
}

}  // namespace codec_test
