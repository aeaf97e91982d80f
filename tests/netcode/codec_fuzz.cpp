// Seeded mutation fuzzing of the wire decoder: valid datagrams of every type, built with random
// fields, get bit flips, cuts, rewritten length and count fields and added bytes, mostly with the
// checksum mended so the later checks are reached. Each lands in a heap block of exactly its size
// so that the sanitizers see any read past the end. Every accepted datagram must re-encode to one
// that decodes to the same record.
//   tarn_codec_fuzz [count=1000000] [seed=1]
#include "netcode/tarn_proto.h"

#include "codec_reencode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kKey = 0x5441524E;
using Bytes = std::vector<uint8_t>;

struct Fuzzer {
    std::mt19937_64 rng;

    uint32_t u32() { return static_cast<uint32_t>(rng()); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
    uint8_t u8() { return static_cast<uint8_t>(rng()); }

    // A valid datagram of a random type with random fields.
    Bytes valid_datagram() {
        static const int kTags[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24, 25, 26, 27};
        TarnMessage m{};
        m.tag = static_cast<uint16_t>(kTags[below(sizeof kTags / sizeof kTags[0])]);
        m.session_id = below(4) == 0 ? u32() : 5;
        m.sender_slot = static_cast<uint8_t>(below(9));
        m.hello_slot_count = u8();
        m.hello_delay = u8();
        m.hello_version = 2;
        m.start_tick = u32();
        m.tip_ack = u32();
        m.frame_count = static_cast<uint8_t>(1 + below(TARN_PROTO_MAX_FRAMES));
        for (int i = 0; i < m.frame_count; ++i) {
            m.frames[i].tick = u32();
            m.frames[i].length = static_cast<uint16_t>(below(33));
            for (int b = 0; b < m.frames[i].length; ++b) m.frames[i].data[b] = u8();
        }
        m.through_count = below(2) ? 0 : static_cast<uint8_t>(3 + below(6));
        for (auto& t : m.through) t = u32();
        m.resync_epoch = below(2) ? 0 : static_cast<uint16_t>(u32());
        m.delay_sync_delay = u8();
        m.delay_sync_tick = m.confirm_tick = u32();
        m.confirm_digest = m.state_digest = u32();
        m.state_kind = u8();
        m.state_arg = u8();
        m.probe_mask = u8();
        m.probe_match = static_cast<uint8_t>(below(2));
        m.transfer_id = m.state_size = u32();
        m.chunk_offset = m.acked_bytes = u32();
        m.chunk_length = static_cast<uint16_t>(1 + below(below(8) == 0 ? TARN_PROTO_MAX_CHUNK : 40));
        for (int i = 0; i < m.chunk_length; ++i) m.chunk[i] = u8();
        m.sio_byte = u8();
        m.sio_word = u32();
        m.sio_half0 = static_cast<uint16_t>(u32());
        m.sio_half1 = static_cast<uint16_t>(u32());
        m.rb_op = u8();
        m.rb_slot_arg = u8();
        m.rb_flags = u8();
        m.rb_epoch = u32();
        for (auto& w : m.rb_words) w = u32();
        m.rows_slot = u8();
        m.row_count = static_cast<uint16_t>(below(TARN_PROTO_MAX_SEAL_ROWS + 1));
        m.rb_load_tick = u32();
        m.rb_target_tick = u32();
        m.rows_offset = u32();
        for (auto& r : m.rows) r = {static_cast<uint16_t>(u32()), static_cast<uint16_t>(u32()), u8(), u8(), u8(), u8(), u8()};
        for (auto& d : m.baseline) d = u32();
        m.post_flag = static_cast<uint8_t>(below(2));
        m.post_digest = u32();
        m.post_extra = u32();
        m.commit_tick = u32();
        m.commit_digest = u32();
        m.resolved_tick = u32();
        size_t text = below(below(8) == 0 ? 1100 : 20);
        for (size_t i = 0; i < text && i < TARN_PROTO_MAX_MODSET_TEXT; ++i) m.modset_text[i] = static_cast<char>('a' + below(26));
        m.ack_verdict = u8();
        for (size_t i = 0; i < text && i < TARN_PROTO_MAX_MODSET_ACK_TEXT; ++i) m.ack_text[i] = static_cast<char>('A' + below(26));
        return codec_test::reencode(m, kKey);
    }

    void mend(Bytes& d) {
        if (d.size() < 4) return;
        uint32_t sum = tarn_proto_checksum(d.data(), d.size() - 4);
        for (int i = 0; i < 4; ++i) d[d.size() - 4 + i] = static_cast<uint8_t>(sum >> (8 * i));
    }

    void mutate(Bytes& d) {
        int rounds = 1 + static_cast<int>(below(4));
        for (int r = 0; r < rounds; ++r) {
            switch (below(6)) {
            case 0:  // a bit flip anywhere
                if (!d.empty()) d[below(static_cast<uint32_t>(d.size()))] ^= static_cast<uint8_t>(1u << below(8));
                break;
            case 1:  // a cut
                d.resize(below(static_cast<uint32_t>(d.size()) + 1));
                break;
            case 2: {  // a count or length field of some type rewritten
                static const size_t kFields[] = {11, 12, 13, 22, 23, 18, 19, 24, 25};
                size_t at = kFields[below(sizeof kFields / sizeof kFields[0])];
                if (at < d.size()) d[at] = below(3) == 0 ? u8() : static_cast<uint8_t>(d[at] + below(5) - 2);
                break;
            }
            case 3: {  // bytes added at the end or inside
                size_t n = 1 + below(below(4) == 0 ? 64 : 4);
                size_t at = below(static_cast<uint32_t>(d.size()) + 1);
                for (size_t i = 0; i < n; ++i) d.insert(d.begin() + static_cast<long>(at), u8());
                break;
            }
            case 4:  // the tag changed
                if (d.size() > 5) d[4] = static_cast<uint8_t>(below(30));
                break;
            default:  // a frame's length or a text length near the limits
                if (d.size() > 24) d[18 + below(7)] = static_cast<uint8_t>(below(40));
                break;
            }
        }
        if (below(10) != 0) mend(d);
    }
};

// Texts are C strings to every user of the record (the encoders take them so); a NUL inside a
// received text ends it, and the bytes after it are not part of the message.
void as_c_strings(TarnMessage& m) {
    char* text = m.tag == TARN_MSG_MODSET ? m.modset_text : m.tag == TARN_MSG_MODSET_ACK ? m.ack_text : nullptr;
    if (text == nullptr) return;
    size_t n = std::strlen(text);
    std::memset(text + n, 0, m.text_length - n);
    m.text_length = static_cast<uint16_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
    Fuzzer f{std::mt19937_64(seed)};
    long accepted = 0;
    long failures = 0;
    for (long i = 0; i < count; ++i) {
        Bytes d = f.valid_datagram();
        if (d.empty()) {
            std::fprintf(stderr, "iteration %ld: no valid datagram was built\n", i);
            return 1;
        }
        if (f.below(16) != 0) f.mutate(d);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size() + (d.empty() ? 1 : 0)]);
        if (!d.empty()) std::memcpy(exact.get(), d.data(), d.size());
        TarnMessage first;
        if (tarn_proto_decode(exact.get(), d.size(), kKey, &first) != 0) continue;
        ++accepted;
        as_c_strings(first);
        Bytes again = codec_test::reencode(first, kKey);
        TarnMessage second;
        if (again.empty() || tarn_proto_decode(again.data(), again.size(), kKey, &second) != 0 ||
            std::memcmp(&first, &second, sizeof first) != 0) {
            if (++failures <= 5)
                std::fprintf(stderr, "iteration %ld: tag %u accepted but does not survive re-encoding\n", i, first.tag);
        }
    }
    std::printf("decoded %ld datagrams (seed %lu): %ld accepted, %ld failed the re-encoding\n", count, seed, accepted,
                failures);
    return failures == 0 ? 0 : 1;
}
