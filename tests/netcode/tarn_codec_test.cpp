// The wire codec against hand-written datagrams (checksums by a separate FNV-1a), the encoders'
// refusals and cuts, round trips at field extremes and the decoder's edge cases.
#include "netcode/tarn_proto.h"

#include "codec_reencode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kKey = 0x5441524E;  // "TARN"
constexpr uint32_t kSession = 5;

// FNV-1a-32 written out from its definition, apart from the library's.
uint32_t reference_fnv1a(const Bytes& bytes) {
    // The hash is held in 64 bits so that a 32-bit value times the 25-bit prime cannot overflow;
    // the mask then cuts the product back to 32 bits.
    uint64_t hash = 2166136261u;
    for (uint8_t b : bytes) hash = ((hash ^ b) * 16777619u) & 0xFFFFFFFFu;
    return static_cast<uint32_t>(hash);
}

// Takes the body by value and sums it before appending, so the checksum covers the bytes in front
// of it and not itself. It is written lowest byte first.
Bytes sealed(Bytes body) {
    uint32_t sum = reference_fnv1a(body);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    return body;
}

// Header of key "TARN", the tag and session 5, then the body bytes, then the checksum.
Bytes datagram(uint16_t tag, std::initializer_list<uint8_t> body) {
    // Numbers are little-endian. The key takes bytes 0 to 3, the tag 4 and 5, the session id 6 to
    // 9, and the body starts at 10. A body index plus 10 is therefore the datagram offset used by
    // the tests that change single bytes.
    Bytes d{0x4e, 0x52, 0x41, 0x54, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), 5, 0, 0, 0};
    d.insert(d.end(), body);
    return sealed(d);
}

using Encode = std::function<int(uint8_t*, size_t)>;

// Gives the encoder a heap buffer of exactly the stated capacity, so a write past it is visible to
// a sanitizer. A refusal comes back as an empty vector, which no successful encode produces, as a
// datagram has at least a header and a checksum.
Bytes run(const Encode& encode, size_t capacity = TARN_PROTO_MAX_DATAGRAM) {
    Bytes out(capacity);
    int n = encode(out.data(), out.size());
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

// The bytes are copied without a bound check, so the list must fit the sample's data array. The
// rest of the sample stays zero.
TarnInputSample sample(uint32_t tick, std::initializer_list<uint8_t> bytes) {
    TarnInputSample s{};
    s.tick = tick;
    s.length = static_cast<uint16_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), s.data);
    s.valid = 1;
    return s;
}

// The second frame is empty on purpose: it still takes 6 bytes on the wire, 4 for the tick and 2
// for the length.
const TarnInputSample kTwoFrames[] = {sample(7, {0x34, 0x12}), sample(8, {})};
const uint32_t kThrough[] = {1, 2, 0xFFFFFFFF};
// On the wire a row is 9 bytes: two 16-bit values, then five single bytes. The values 5, 6 and 7
// differ, so a swap among those three would show.
const TarnProtoSealRow kRow = {0x0401, 0, 5, 1, 1, 6, 7};
const uint32_t kDigests[4] = {1, 2, 3, 4};
const uint8_t kChunk[] = {0xaa, 0xbb, 0xcc};

struct GoldenCase {
    const char* what;
    Encode encode;
    Bytes expect;
};

// Other tests pick rows by position, for example [4] for INPUT with received-through ticks, [17]
// for RB_SEAL_ROWS and [20] for RB_FRAME_COMMIT. New rows belong at the end; one put in between
// shifts those indices and makes the tests check other messages. The table is built once, on the
// first call.
const std::vector<GoldenCase>& golden_cases() {
    static const std::vector<GoldenCase> cases = {
        {"HELLO", [](uint8_t* o, size_t c) { return tarn_proto_encode_hello(o, c, kKey, kSession, 1, 2, 6); },
         datagram(1, {1, 2, 6, 2})},
        {"READY", [](uint8_t* o, size_t c) { return tarn_proto_encode_ready(o, c, kKey, kSession, 1); },
         datagram(2, {1, 0, 0, 0})},
        {"START", [](uint8_t* o, size_t c) { return tarn_proto_encode_start(o, c, kKey, kSession, 0x01020304); },
         datagram(3, {4, 3, 2, 1})},
        {"INPUT",
         [](uint8_t* o, size_t c) {
             // The body is the slot, the frame count, the 16-bit epoch and the 32-bit tip ack, 8
             // bytes in all, followed by the frames packed without padding. The digits of
             // 0x0A0B0C0D differ, so a wrong byte order cannot go unnoticed.
             return tarn_proto_encode_input(o, c, kKey, kSession, 1, 0x0102, 0x0A0B0C0D, kTwoFrames, 2);
         },
         datagram(4, {1, 2, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 7, 0, 0, 0, 2, 0, 0x34, 0x12, 8, 0, 0, 0, 0, 0})},
        {"INPUT with received-through ticks",
         [](uint8_t* o, size_t c) {
             // The same tag as plain INPUT. After the last frame comes a count byte, here 3, and
             // then that many 32-bit ticks; a decoder recognises the block by the bytes left
             // before the checksum.
             return tarn_proto_encode_input_acks(o, c, kKey, kSession, 1, 0x0102, 0x0A0B0C0D, kTwoFrames, 2,
                                                 kThrough, 3);
         },
         datagram(4, {1, 2, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 7, 0, 0, 0, 2, 0, 0x34, 0x12, 8, 0, 0, 0, 0, 0, 3, 1, 0,
                      0, 0, 2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
        {"DELAY_SYNC", [](uint8_t* o, size_t c) { return tarn_proto_encode_delay_sync(o, c, kKey, kSession, 4, 0x100); },
         datagram(5, {4, 0, 0, 0, 0, 1, 0, 0})},
        {"INPUT_CONFIRM",
         [](uint8_t* o, size_t c) {
             // The 16-bit value 0x0203 follows the slot byte directly, at the odd offset 11, and a
             // zero byte then pads the body to a multiple of four.
             return tarn_proto_encode_input_confirm(o, c, kKey, kSession, 1, 0x0203, 9, 0xAABBCCDD);
         },
         datagram(6, {1, 3, 2, 0, 9, 0, 0, 0, 0xdd, 0xcc, 0xbb, 0xaa})},
        {"BYE", [](uint8_t* o, size_t c) { return tarn_proto_encode_bye(o, c, kKey, kSession, 1); },
         datagram(7, {1, 0, 0, 0})},
        {"STATE_BEGIN",
         [](uint8_t* o, size_t c) {
             return tarn_proto_encode_state_begin(o, c, kKey, kSession, 1, 2, 3, 0x11, 0x2000, 0xDEADBEEF);
         },
         datagram(8, {1, 2, 3, 0, 0x11, 0, 0, 0, 0, 0x20, 0, 0, 0xef, 0xbe, 0xad, 0xde})},
        {"STATE_CHUNK",
         [](uint8_t* o, size_t c) {
             // The length sits at datagram offset 22, after the slot with three zero bytes and two
             // 32-bit values. The chunk's own bytes start at 26.
             return tarn_proto_encode_state_chunk(o, c, kKey, kSession, 1, 0x11, 0x400, kChunk, 3);
         },
         datagram(9, {1, 0, 0, 0, 0x11, 0, 0, 0, 0, 4, 0, 0, 3, 0, 0, 0, 0xaa, 0xbb, 0xcc})},
        {"STATE_ACK", [](uint8_t* o, size_t c) { return tarn_proto_encode_state_ack(o, c, kKey, kSession, 1, 0x11, 0x400); },
         datagram(10, {1, 0, 0, 0, 0x11, 0, 0, 0, 0, 4, 0, 0})},
        {"STATE_PROBE",
         [](uint8_t* o, size_t c) { return tarn_proto_encode_state_probe(o, c, kKey, kSession, 1, 2, 3, 0x10, 0x20); },
         datagram(11, {1, 2, 3, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0})},
        {"STATE_PROBE with the replied mask",
         [](uint8_t* o, size_t c) {
             // Uses tag 11 like the plain probe, whose fourth body byte is 0; here that byte
             // carries the mask 5.
             return tarn_proto_encode_state_probe_ex(o, c, kKey, kSession, 1, 2, 3, 5, 0x10, 0x20);
         },
         datagram(11, {1, 2, 3, 5, 0x10, 0, 0, 0, 0x20, 0, 0, 0})},
        {"STATE_PROBE_REPLY writes a match flag of 7 as 1",
         [](uint8_t* o, size_t c) {
             return tarn_proto_encode_state_probe_reply(o, c, kKey, kSession, 1, 2, 3, 7, 0x10, 0x20);
         },
         datagram(12, {1, 2, 3, 1, 0x10, 0, 0, 0, 0x20, 0, 0, 0})},
        {"SIO_MULTI_XFER",
         [](uint8_t* o, size_t c) {
             // No padding is inserted: the 32-bit value starts right after two single bytes, at
             // offset 12.
             return tarn_proto_encode_sio_multi_xfer(o, c, kKey, kSession, 1, 0x7F, 0x12345678, 0xBEEF, 0xCAFE);
         },
         datagram(13, {1, 0x7f, 0x78, 0x56, 0x34, 0x12, 0xef, 0xbe, 0xfe, 0xca})},
        {"STATE_PROBE_DONE",
         [](uint8_t* o, size_t c) {
             return tarn_proto_encode_state_probe_done(o, c, kKey, kSession, 1, 2, 3, 0x10, 0x20);
         },
         datagram(14, {1, 2, 3, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0})},
        {"RB_SYNC",
         [](uint8_t* o, size_t c) { return tarn_proto_encode_rb_sync(o, c, kKey, kSession, 1, 0, 1, 2, 3, 10, 11, 12); },
         datagram(20, {1, 0, 1, 2, 3, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0})},
        {"RB_SEAL_ROWS",
         [](uint8_t* o, size_t c) {
             // The row count is the third body byte, at offset 12, which the decoder cases
             // overwrite to claim more rows than are there. Without rows the message is 10 + 20 +
             // 4 = 34 bytes, so one row makes 43.
             return tarn_proto_encode_rb_seal_rows(o, c, kKey, kSession, 1, 0, 1, 3, 10, 12, 0, &kRow);
         },
         datagram(21, {1, 0, 1, 0, 3, 0, 0, 0, 10, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x04, 0, 0, 5, 1, 1, 6, 7})},
        {"RB_BASELINE",
         [](uint8_t* o, size_t c) { return tarn_proto_encode_rb_baseline(o, c, kKey, kSession, 1, 3, 10, kDigests); },
         datagram(22, {1, 0, 3, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0})},
        {"RB_POST writes a flag of 9 as 1",
         [](uint8_t* o, size_t c) { return tarn_proto_encode_rb_post(o, c, kKey, kSession, 1, 9, 3, 12, 0x55, 0); },
         datagram(23, {1, 1, 3, 0, 0, 0, 12, 0, 0, 0, 0x55, 0, 0, 0, 0, 0, 0, 0})},
        {"RB_FRAME_COMMIT",
         [](uint8_t* o, size_t c) { return tarn_proto_encode_rb_frame_commit(o, c, kKey, kSession, 1, 12, 0x66); },
         datagram(24, {1, 0, 12, 0, 0, 0, 0x66, 0, 0, 0})},
        {"RB_RESOLVED", [](uint8_t* o, size_t c) { return tarn_proto_encode_rb_resolved(o, c, kKey, kSession, 1, 12); },
         datagram(25, {1, 0, 12, 0, 0, 0})},
        {"MODSET", [](uint8_t* o, size_t c) { return tarn_proto_encode_modset(o, c, kKey, kSession, 1, "ab"); },
         datagram(26, {1, 0, 2, 0, 'a', 'b'})},
        {"MODSET_ACK", [](uint8_t* o, size_t c) { return tarn_proto_encode_modset_ack(o, c, kKey, kSession, 1, 1, "no"); },
         datagram(27, {1, 1, 2, 0, 'n', 'o'})},
    };
    return cases;
}

TEST(tarn_codec, HelloGoldenFromTheProtocol) {
    // Written out as literals, checksum included, so it relies on neither the library nor the
    // helpers above.
    const Bytes expect = {0x4e, 0x52, 0x41, 0x54, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                          0x02, 0x06, 0x02, 0xbe, 0x0c, 0x53, 0xed};
    EXPECT_EQ(run([](uint8_t* o, size_t c) { return tarn_proto_encode_hello(o, c, kKey, kSession, 0, 2, 6); }), expect);
    Bytes body(expect.begin(), expect.end() - 4);
    // Checks the helper itself. The other expected datagrams are sealed by it, so an error in the
    // reference checksum would otherwise look like an encoder error throughout the table.
    EXPECT_EQ(sealed(body), expect) << "the independent checksum disagrees with the golden";
}

TEST(tarn_codec, EveryTypeEncodesToItsBytesAndDecodesBack) {
    for (const auto& c : golden_cases()) {
        SCOPED_TRACE(c.what);
        Bytes got = run(c.encode);
        EXPECT_EQ(got, c.expect);
        TarnMessage m;
        ASSERT_EQ(tarn_proto_decode(got.data(), got.size(), kKey, &m), 0);
        // Comparing with the low tag byte alone is enough, because the tags in the table are all
        // below 256.
        EXPECT_EQ(m.tag, got[4]);
        EXPECT_EQ(m.session_id, kSession);
        // Encodes the decoded message again. Equal bytes mean that decoding lost nothing the
        // datagram carried.
        EXPECT_EQ(codec_test::reencode(m, kKey), got);
    }
}

// A round trip also succeeds when decoding and re-encoding mix up the same two fields. Comparing
// named fields with the numbers of the golden rows rules that out.
TEST(tarn_codec, DecodedFieldsLandWhereTheLayoutSays) {
    TarnMessage m;
    // Row 4 is the INPUT with received-through ticks, so frames and ticks are both covered by one
    // decode.
    Bytes input = golden_cases()[4].expect;
    ASSERT_EQ(tarn_proto_decode(input.data(), input.size(), kKey, &m), 0);
    EXPECT_EQ(m.sender_slot, 1);
    EXPECT_EQ(m.resync_epoch, 0x0102);
    EXPECT_EQ(m.tip_ack, 0x0A0B0C0Du);
    ASSERT_EQ(m.frame_count, 2);
    EXPECT_EQ(m.frames[0].tick, 7u);
    EXPECT_EQ(m.frames[0].length, 2);
    EXPECT_EQ(m.frames[0].data[1], 0x12);
    EXPECT_EQ(m.frames[1].tick, 8u);
    ASSERT_EQ(m.through_count, 3);
    EXPECT_EQ(m.through[2], 0xFFFFFFFFu);

    // Row 17 is RB_SEAL_ROWS. It is decoded into the message already used for the INPUT, so
    // decoding must work on a message that holds older data.
    Bytes rows = golden_cases()[17].expect;
    ASSERT_EQ(tarn_proto_decode(rows.data(), rows.size(), kKey, &m), 0);
    EXPECT_EQ(m.row_count, 1);
    EXPECT_EQ(m.rb_load_tick, 10u);
    EXPECT_EQ(m.rb_target_tick, 12u);
    EXPECT_EQ(m.rows[0].buttons, 0x0401);
    EXPECT_EQ(m.rows[0].aux0, 5);
    EXPECT_EQ(m.rows[0].invented, 1);
    EXPECT_EQ(m.rows[0].present, 1);
    EXPECT_EQ(m.rows[0].aux2, 7);
}

// Each encoder refuses a buffer one byte below its capacity figure and accepts that figure.
TEST(tarn_codec, EncodersNeedTheirCapacity) {
    struct CapacityCase {
        const char* what;
        size_t capacity;
        Encode encode;
    };
    // The figure is what the encoder demands, which can be more than it writes. HELLO writes 18
    // bytes but wants 20, and one empty INPUT frame gives 10 + 8 + 6 + 4 = 28 bytes but wants 32.
    // Two frames give 36 and want just that. Callers have to size buffers by these figures and not
    // by the datagram length.
    const CapacityCase cases[] = {
        {"HELLO", 20, golden_cases()[0].encode},       {"READY", 18, golden_cases()[1].encode},
        {"START", 20, golden_cases()[2].encode},
        {"INPUT of one empty frame (28 bytes)", 32,
         [](uint8_t* o, size_t c) { return tarn_proto_encode_input(o, c, kKey, kSession, 1, 0, 0, &kTwoFrames[1], 1); }},
        {"INPUT of two frames (36 bytes)", 36, golden_cases()[3].encode},
        {"DELAY_SYNC", 24, golden_cases()[5].encode},  {"INPUT_CONFIRM", 28, golden_cases()[6].encode},
        {"BYE", 18, golden_cases()[7].encode},         {"STATE_BEGIN", 32, golden_cases()[8].encode},
        {"STATE_CHUNK", 33, golden_cases()[9].encode}, {"STATE_ACK", 26, golden_cases()[10].encode},
        {"STATE_PROBE", 28, golden_cases()[11].encode}, {"PROBE_REPLY", 28, golden_cases()[13].encode},
        {"SIO_MULTI_XFER", 24, golden_cases()[14].encode}, {"PROBE_DONE", 28, golden_cases()[15].encode},
        {"RB_SYNC", 36, golden_cases()[16].encode},    {"RB_SEAL_ROWS", 43, golden_cases()[17].encode},
        {"RB_BASELINE", 40, golden_cases()[18].encode}, {"RB_POST", 32, golden_cases()[19].encode},
        {"RB_FRAME_COMMIT", 24, golden_cases()[20].encode}, {"RB_RESOLVED", 20, golden_cases()[21].encode},
        {"MODSET", 20, golden_cases()[22].encode},     {"MODSET_ACK", 20, golden_cases()[23].encode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer really is one byte short here, so an encoder that writes before checking
        // would also be caught by a sanitizer.
        EXPECT_TRUE(run(c.encode, c.capacity - 1).empty());
        EXPECT_FALSE(run(c.encode, c.capacity).empty());
    }
    EXPECT_EQ(tarn_proto_encode_bye(nullptr, 64, kKey, kSession, 1), -1);
}

// Two behaviours are kept apart: bad counts, lengths and pointers give -1, while too many seal
// rows and overlong texts are shortened and still encoded.
TEST(tarn_codec, EncodersRefuseOutOfRangeArgumentsAndCutLongOnes) {
    uint8_t out[TARN_PROTO_MAX_DATAGRAM];
    // 22 entries, one more than a datagram may carry, so that asking for 22 points at real memory
    // and the refusal rests on the count alone.
    TarnInputSample frames[22] = {};
    for (auto& f : frames) f.length = 32;
    EXPECT_EQ(tarn_proto_encode_input(out, sizeof out, kKey, kSession, 1, 0, 0, frames, 0), -1);
    EXPECT_EQ(tarn_proto_encode_input(out, sizeof out, kKey, kSession, 1, 0, 0, frames, 22), -1);
    EXPECT_EQ(tarn_proto_encode_input(out, sizeof out, kKey, kSession, 1, 0, 0, nullptr, 1), -1);
    // 18 is the 10-byte header plus 8 fixed body bytes, 38 is a 6-byte frame head plus 32 data
    // bytes, and 4 is the checksum: 820 bytes in all.
    EXPECT_EQ(tarn_proto_encode_input(out, sizeof out, kKey, kSession, 1, 0, 0, frames, 21), 18 + 21 * 38 + 4);
    // Only the second frame is too long, so a check of the first frame alone would not pass.
    frames[1].length = 33;
    EXPECT_EQ(tarn_proto_encode_input(out, sizeof out, kKey, kSession, 1, 0, 0, frames, 2), -1);
    // Restored because the following size checks count on 38-byte frames.
    frames[1].length = 32;
    // Two 38-byte frames need 18 + 76 + 4 = 98 bytes.
    EXPECT_EQ(tarn_proto_encode_input(out, 97, kKey, kSession, 1, 0, 0, frames, 2), -1);
    EXPECT_EQ(tarn_proto_encode_input(out, 98, kKey, kSession, 1, 0, 0, frames, 2), 98);

    const uint32_t through[9] = {};
    // Counts 2 and 9 lie just outside the accepted range of 3 to 8. The 17 bytes in the sum below
    // are the count byte plus four 4-byte ticks.
    EXPECT_EQ(tarn_proto_encode_input_acks(out, sizeof out, kKey, kSession, 1, 0, 0, frames, 1, through, 2), -1);
    EXPECT_EQ(tarn_proto_encode_input_acks(out, sizeof out, kKey, kSession, 1, 0, 0, frames, 1, through, 9), -1);
    EXPECT_EQ(tarn_proto_encode_input_acks(out, sizeof out, kKey, kSession, 1, 0, 0, frames, 1, nullptr, 3), -1);
    // One 38-byte frame and four ticks: 18 + 38 + 17 + 4 = 77.
    EXPECT_EQ(tarn_proto_encode_input_acks(out, 76, kKey, kSession, 1, 0, 0, frames, 1, through, 4), -1);
    EXPECT_EQ(tarn_proto_encode_input_acks(out, 77, kKey, kSession, 1, 0, 0, frames, 1, through, 4), 77);

    uint8_t chunk[1121] = {};
    EXPECT_EQ(tarn_proto_encode_state_chunk(out, sizeof out, kKey, kSession, 1, 1, 0, chunk, 0), -1);
    EXPECT_EQ(tarn_proto_encode_state_chunk(out, sizeof out, kKey, kSession, 1, 1, 0, chunk, 1121), -1);
    EXPECT_EQ(tarn_proto_encode_state_chunk(out, sizeof out, kKey, kSession, 1, 1, 0, nullptr, 4), -1);
    // 10 header bytes, 16 fixed body bytes, 1120 data bytes and 4 checksum bytes make 1150.
    EXPECT_EQ(tarn_proto_encode_state_chunk(out, sizeof out, kKey, kSession, 1, 1, 0, chunk, 1120), 1150);

    TarnProtoSealRow rows[30] = {};
    // Asked for 30 rows, the encoder writes 24, and the result is 34 + 216 = 250 bytes. A caller
    // with more rows has to split them, since the return value is a length and not an error.
    EXPECT_EQ(tarn_proto_encode_rb_seal_rows(out, sizeof out, kKey, kSession, 1, 0, 30, 1, 2, 3, 0, rows),
              34 + 9 * 24);
    EXPECT_EQ(tarn_proto_encode_rb_seal_rows(out, sizeof out, kKey, kSession, 1, 0, 1, 1, 2, 3, 0, nullptr), -1);
    // A null row pointer is accepted when the count is 0, as nothing is read through it.
    EXPECT_EQ(tarn_proto_encode_rb_seal_rows(out, sizeof out, kKey, kSession, 1, 0, 0, 1, 2, 3, 0, nullptr), 34);
    EXPECT_EQ(tarn_proto_encode_rb_baseline(out, sizeof out, kKey, kSession, 1, 0, 0, nullptr), -1);

    const std::string long_text(2000, 'm');
    // The 18 is 10 header bytes, 4 body bytes before the text and 4 checksum bytes. The 2000
    // characters are cut to 1023.
    ASSERT_EQ(tarn_proto_encode_modset(out, sizeof out, kKey, kSession, 1, long_text.c_str()), 18 + 1023);
    TarnMessage m;
    ASSERT_EQ(tarn_proto_decode(out, 18 + 1023, kKey, &m), 0);
    EXPECT_EQ(m.text_length, 1023);
    // Building a string from the field relies on a terminating zero, so this also shows that the
    // decoder ends the text after 1023 characters.
    EXPECT_EQ(std::string(m.modset_text), long_text.substr(0, 1023));
    ASSERT_EQ(tarn_proto_encode_modset_ack(out, sizeof out, kKey, kSession, 1, 2, long_text.c_str()), 18 + 95);
    ASSERT_EQ(tarn_proto_decode(out, 18 + 95, kKey, &m), 0);
    EXPECT_EQ(std::string(m.ack_text), long_text.substr(0, 95));
    // A null text is encoded like an empty one.
    EXPECT_EQ(tarn_proto_encode_modset(out, sizeof out, kKey, kSession, 1, nullptr), 18);
}

// Every type at its smallest and largest field values survives decode and encode unchanged.
TEST(tarn_codec, RoundTripsAtFieldExtremes) {
    const uint32_t m32 = 0xFFFFFFFF;
    const uint16_t m16 = 0xFFFF;
    const uint8_t m8 = 0xFF;
    // The largest INPUT: 21 frames of 32 bytes each. With eight received-through ticks it comes to
    // 18 + 798 + 33 + 4 = 853 bytes.
    static TarnInputSample full[21];
    for (auto& f : full) {
        f.tick = m32;
        f.length = 32;
        std::memset(f.data, 0xA5, 32);
    }
    // Largest values alternate with small ones, so ticks stored in the wrong order change the
    // bytes.
    const uint32_t through8[8] = {m32, 0, m32, 1, m32, 2, m32, 3};
    static uint8_t chunk[1120];
    std::memset(chunk, 0x5A, sizeof chunk);
    // Exactly the 24 rows that fit, so the encoder has nothing to cut.
    TarnProtoSealRow rows[24];
    for (auto& r : rows) r = {m16, m16, m8, m8, m8, m8, m8};
    // 1023 characters fill a MODSET. The same text handed to MODSET_ACK is cut to 95, so there the
    // round trip starts from the shortened datagram.
    const std::string text(1023, '~');
    const uint32_t digests[4] = {m32, m32, m32, m32};
    const TarnInputSample empty_frame = sample(0, {});

    const Encode cases[] = {
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_hello(o, c, kKey, m32, m8, m8, m8); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_start(o, c, kKey, 0, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_input(o, c, kKey, m32, m8, m16, m32, full, 21); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_input(o, c, kKey, 0, 0, 0, 0, &empty_frame, 1); },
        [&](uint8_t* o, size_t c) {
            return tarn_proto_encode_input_acks(o, c, kKey, m32, m8, m16, m32, full, 21, through8, 8);
        },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_delay_sync(o, c, kKey, m32, m8, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_input_confirm(o, c, kKey, m32, m8, m16, m32, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_state_begin(o, c, kKey, m32, m8, m8, m8, m32, m32, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_state_chunk(o, c, kKey, m32, m8, m32, m32, chunk, 1120); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_state_chunk(o, c, kKey, 0, 0, 0, 0, chunk, 1); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_state_ack(o, c, kKey, m32, m8, m32, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_state_probe_ex(o, c, kKey, m32, m8, m8, m8, m8, m32, m32); },
        [&](uint8_t* o, size_t c) {
            return tarn_proto_encode_state_probe_reply(o, c, kKey, m32, m8, m8, m8, 1, m32, m32);
        },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_state_probe_done(o, c, kKey, m32, m8, m8, m8, m32, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_sio_multi_xfer(o, c, kKey, m32, m8, m8, m32, m16, m16); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_rb_sync(o, c, kKey, m32, m8, m8, m8, m8, m32, m32, m32, m32); },
        [&](uint8_t* o, size_t c) {
            return tarn_proto_encode_rb_seal_rows(o, c, kKey, m32, m8, m8, 24, m32, m32, m32, m32, rows);
        },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_rb_seal_rows(o, c, kKey, 0, 0, 0, 0, 0, 0, 0, 0, nullptr); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_rb_baseline(o, c, kKey, m32, m8, m32, m32, digests); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_rb_post(o, c, kKey, m32, m8, 1, m32, m32, m32, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_rb_frame_commit(o, c, kKey, m32, m8, m32, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_rb_resolved(o, c, kKey, m32, m8, m32); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_modset(o, c, kKey, m32, m8, text.c_str()); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_modset(o, c, kKey, 0, 0, ""); },
        [&](uint8_t* o, size_t c) { return tarn_proto_encode_modset_ack(o, c, kKey, m32, m8, m8, text.c_str()); },
    };
    int index = 0;
    for (const auto& encode : cases) {
        // These cases have no names, so a failure is reported with the position in the array,
        // counted from 0.
        SCOPED_TRACE(index++);
        Bytes d = run(encode);
        ASSERT_FALSE(d.empty());
        TarnMessage m;
        ASSERT_EQ(tarn_proto_decode(d.data(), d.size(), kKey, &m), 0);
        EXPECT_EQ(codec_test::reencode(m, kKey), d);
    }
}

// A valid datagram of the golden table with bytes changed and the checksum mended, so that only
// the rule under test can refuse it.
Bytes mended(Bytes d, std::initializer_list<std::pair<size_t, uint8_t>> changes, int resize_by = 0) {
    // The order matters: the old checksum goes first, then bytes are changed, then the body grows
    // or shrinks, and the new checksum comes last. Offsets count from the start of the datagram
    // and must lie before the old checksum. Bytes added by resize_by are zero.
    d.resize(d.size() - 4);
    for (auto [at, value] : changes) d[at] = value;
    d.resize(static_cast<size_t>(static_cast<int>(d.size()) + resize_by));
    return sealed(d);
}

// Does the same as datagram() but takes a vector, so that bodies too long to write out can be
// built by a lambda. The high tag byte is fixed at 0.
Bytes body_plus(uint16_t tag, Bytes body) {
    Bytes d{0x4e, 0x52, 0x41, 0x54, static_cast<uint8_t>(tag), 0, 5, 0, 0, 0};
    d.insert(d.end(), body.begin(), body.end());
    return sealed(d);
}

TEST(tarn_codec, DecoderEdgeCases) {
    const Bytes hello = golden_cases()[0].expect;
    Bytes flipped = hello;
    // Byte 17 is the last of HELLO's 18 bytes, the top byte of the checksum, so the body stays
    // intact.
    flipped[17] ^= 0x01;
    // Offset 12 is the third body byte, changed from 6 to 7. Acceptance shows that the refusals in
    // the list come from the rule named and not from the mending.
    Bytes corrected = mended(hello, {{12, 7}});
    // INPUT with one 2-byte frame: 18 header bytes, frame at 18.
    Bytes one_frame = body_plus(4, {1, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0xaa, 0xbb});
    Bytes commit = golden_cases()[20].expect;

    struct EdgeCase {
        const char* what;
        Bytes datagram;
        bool accepted;
    };
    // In one_frame the count is at 11, the tick at 18 to 21 and the length at 22 and 23, so a 1 at
    // 23 turns length 2 into 258. Tags 0, 15, 19 and 28 border the known ranges 1 to 14 and 20 to
    // 27. RB_FRAME_COMMIT is valid with 24 bytes, or with 26 when a 16-bit epoch is appended, and
    // with no length in between.
    std::vector<EdgeCase> cases = {
        {"HELLO with one checksum bit wrong", flipped, false},
        {"the same bytes with a mended checksum", corrected, true},
        {"another key", mended(hello, {{0, 0x4f}}), false},
        {"tag 0", mended(hello, {{4, 0}}), false},
        {"tag 15", mended(hello, {{4, 15}}), false},
        {"tag 19", mended(hello, {{4, 19}}), false},
        {"tag 28", mended(hello, {{4, 28}}), false},
        {"tag 1 with a nonzero high byte", mended(hello, {{5, 1}}), false},
        {"INPUT with 0 frames", mended(one_frame, {{11, 0}}), false},
        {"INPUT with 22 frames", mended(one_frame, {{11, 22}}), false},
        {"INPUT frame of length 33", body_plus(4, [] {
             Bytes b = {1, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 33, 0};
             // All 33 claimed bytes are supplied, so the frame does not run past the end and the
             // limit of 32 alone refuses it.
             b.resize(b.size() + 33);
             return b;
         }()),
         false},
        {"INPUT frame length with a high byte", mended(one_frame, {{19 + 4, 1}}), false},
        {"INPUT second frame running into the checksum",
         body_plus(4, {1, 2, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0xaa, 8, 0, 0, 0, 4, 0, 1, 2, 3}), false},
        {"INPUT second frame header cut", body_plus(4, {1, 2, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1}),
         false},
        {"INPUT with a trailing block of n = 2",
         body_plus(4, {1, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 2, 0, 0, 0}), false},
        {"INPUT with n = 4 and 12 bytes of ticks",
         body_plus(4, {1, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), false},
        {"INPUT with n = 4 and 16 bytes of ticks",
         body_plus(4, {1, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}),
         true},
        {"INPUT with a stray byte after the frames", body_plus(4, {1, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 9}),
         false},
        {"RB_FRAME_COMMIT of 24 bytes", commit, true},
        {"RB_FRAME_COMMIT of 25 bytes", mended(commit, {}, 1), false},
        {"RB_FRAME_COMMIT of 26 bytes", mended(commit, {}, 2), true},
        {"RB_FRAME_COMMIT of 27 bytes", mended(commit, {}, 3), false},
        {"RB_SEAL_ROWS claiming 25 rows", mended(golden_cases()[17].expect, {{12, 25}}, 9 * 24), false},
        {"RB_SEAL_ROWS claiming 2 rows with 1 present", mended(golden_cases()[17].expect, {{12, 2}}), false},
        {"RB_SEAL_ROWS with one row byte too many", mended(golden_cases()[17].expect, {}, 1), false},
        {"a READY followed by ignored bytes", mended(golden_cases()[1].expect, {}, 5), true},
        {"STATE_CHUNK of 1120 bytes", body_plus(9, [] {
             // 0x60, 0x04 is 0x460, which is 1120, the longest chunk allowed.
             Bytes b = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x04, 0, 0};
             b.resize(b.size() + 1120);
             return b;
         }()),
         true},
        {"STATE_CHUNK claiming 1121 bytes", body_plus(9, [] {
             Bytes b = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x04, 0, 0};
             // The 1121 bytes are really there, so the refusal comes from the size limit and not
             // from a short datagram.
             b.resize(b.size() + 1121);
             return b;
         }()),
         false},
        {"STATE_CHUNK of length 0", body_plus(9, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"STATE_CHUNK longer than the datagram", mended(golden_cases()[9].expect, {{22, 4}}), false},
        {"MODSET claiming 1024 text bytes", body_plus(26, [] {
             Bytes b = {1, 0, 0x00, 0x04};
             // 0x00, 0x04 claims 1024 characters and 1024 are present, one above the 1023 that a
             // MODSET text may have.
             b.resize(b.size() + 1024, 'x');
             return b;
         }()),
         false},
        {"MODSET claiming more text than it has", mended(golden_cases()[22].expect, {{12, 3}}), false},
        {"MODSET_ACK claiming 96 text bytes", body_plus(27, [] {
             Bytes b = {1, 0, 96, 0};
             b.resize(b.size() + 96, 'x');
             return b;
         }()),
         false},
    };
    // 10 to 17 bytes with the right key and checksum, for every tag.
    for (uint16_t tag = 0; tag <= 30; ++tag) {
        for (size_t size = 10; size <= 17; ++size) {
            Bytes d{0x4e, 0x52, 0x41, 0x54, static_cast<uint8_t>(tag), 0, 5, 0, 0, 0};
            // Leaves room for the checksum: size 10 keeps only key and tag before it, and size 17
            // keeps the whole header and 3 body bytes. Known tags fail here too, since the
            // shortest valid datagram has 18 bytes.
            d.resize(size - 4);
            cases.push_back({"a short datagram", sealed(d), false});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size heap copy lets the sanitizer see any read past the end.
        std::vector<uint8_t> copy(c.datagram);
        TarnMessage m;
        EXPECT_EQ(tarn_proto_decode(copy.data(), copy.size(), kKey, &m), c.accepted ? 0 : -1);
    }
    TarnMessage m;
    EXPECT_EQ(tarn_proto_decode(nullptr, 18, kKey, &m), -1);
    EXPECT_EQ(tarn_proto_decode(hello.data(), hello.size(), kKey, nullptr), -1);
    // Nine bytes cannot hold even the 10-byte header, and the call has to answer before reading
    // that far.
    EXPECT_EQ(tarn_proto_decode(hello.data(), 9, kKey, &m), -1);
}

TEST(tarn_codec, EpochTagging) {
    uint8_t buffer[64];
    int n = tarn_proto_encode_rb_frame_commit(buffer, sizeof buffer, kKey, kSession, 1, 12, 0x66);
    ASSERT_EQ(n, 24);
    // Tagging puts 2 bytes in front of a new checksum, so 24 bytes become 26 and a capacity of 25
    // is refused. The buffer must be left as it was, because the next call tags the same datagram.
    EXPECT_EQ(tarn_proto_tag_rb_epoch(buffer, 24, 25, 0x1234), -1);
    ASSERT_EQ(tarn_proto_tag_rb_epoch(buffer, 24, 26, 0x1234), 26);
    Bytes expect = datagram(24, {1, 0, 12, 0, 0, 0, 0x66, 0, 0, 0, 0x34, 0x12});
    EXPECT_EQ(Bytes(buffer, buffer + 26), expect);
    TarnMessage m;
    ASSERT_EQ(tarn_proto_decode(buffer, 26, kKey, &m), 0);
    EXPECT_EQ(m.resync_epoch, 0x1234);
    EXPECT_EQ(m.commit_tick, 12u);
    // Cut to 24 bytes, the datagram now ends in the two epoch bytes and half of the new checksum,
    // which are read as the checksum and do not match.
    ASSERT_EQ(tarn_proto_decode(buffer, 24, kKey, &m), -1) << "the old checksum is gone";
    // The capacity is ample here, so the length of 13 is what gets refused.
    EXPECT_EQ(tarn_proto_tag_rb_epoch(buffer, 13, 64, 1), -1);
    EXPECT_EQ(tarn_proto_tag_rb_epoch(nullptr, 24, 64, 1), -1);

    for (int tag = 0; tag <= 30; ++tag)
        EXPECT_EQ(tarn_proto_is_rb_control(tag), tag >= 20 && tag <= 25 ? 1 : 0) << tag;
}

TEST(tarn_codec, InputDigestPacksEachSlot) {
    // Both samples carry tick 0 while the digest is asked for tick 9, so the packed bytes show
    // that the argument is hashed and not the sample's own tick.
    TarnInputSample rows[2] = {sample(0, {0x01, 0x02}), sample(0, {})};
    // Layout of the hashed bytes: the 32-bit tick once, then for each slot a 16-bit length and its
    // data. An empty slot still adds two zero bytes, which keeps the position of the slots part of
    // the digest.
    Bytes packed = {9, 0, 0, 0, 2, 0, 0x01, 0x02, 0, 0};
    EXPECT_EQ(tarn_proto_input_digest(9, rows, 2), reference_fnv1a(packed));
    rows[0].length = 40;  // capped at 32 bytes
    std::memset(rows[0].data, 3, 32);
    // The length is hashed as 32 and not as 40, so the cap applies to the length field as well as
    // to the data.
    Bytes capped = {9, 0, 0, 0, 32, 0};
    capped.insert(capped.end(), 32, 3);
    capped.insert(capped.end(), {0, 0});
    EXPECT_EQ(tarn_proto_input_digest(9, rows, 2), reference_fnv1a(capped));
}

}  // namespace
