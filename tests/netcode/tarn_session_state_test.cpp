// State transfers and probes between sessions on loopback, and crafted chunks and STATE_BEGINs
// from a scripted peer.
#include "netcode/tarn_session.h"

#include "scripted_peer.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using netcode_test::run_until;
using netcode_test::ScriptedPeer;
using netcode_test::SessionPeer;

// The product repeats every 256 bytes, and 8 chunks of 1120 are exactly 35 * 256 bytes, so without
// the shift term chunks 0 and 8 would hold the same bytes and a mix-up would go unseen. The term
// changes every 2048 bytes, and the seed sets one blob apart from another.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 11));
    return v;
}

// The chunks a host session sends for one blob, as (offset, length), the scripted joiner acking
// each received prefix and, optionally, ignoring the first copy of one chunk.
struct ChunkLog {
    // The number of times tells how many copies of a chunk arrived, the ignored one included.
    std::map<uint32_t, std::vector<uint64_t>> arrivals; // offset -> times
    std::map<uint32_t, uint16_t> lengths;
};

// Returns once the session has no pending receiver left and reports the transfer ready on the
// sending side. A lose_offset of -1 matches no chunk, so nothing is lost.
ChunkLog send_to_scripted(const std::vector<uint8_t>& blob, int64_t lose_offset) {
    SessionPeer host(0, 2, 4);
    ScriptedPeer joiner(1);
    ChunkLog log;
    EXPECT_TRUE(run_host_with_scripted_joiner(host, joiner));
    EXPECT_EQ(tarn_session_state_begin(host.session, 2, 0, blob.data(), static_cast<uint32_t>(blob.size())), 0);
    uint32_t id = 0, prefix = 0;
    // Rounds up, so that a short last chunk gets its own entry: 1121 bytes give (1121 + 1119) /
    // 1120 = 2.
    std::vector<bool> have((blob.size() + 1119) / 1120);
    const bool done = joiner.pump_until(host.session, [&](const TarnMessage& m) {
        // Acknowledgements must name the transfer, so its id is kept from the STATE_BEGIN.
        if (m.tag == TARN_MSG_STATE_BEGIN) id = m.transfer_id;
        // A chunk always leads to false further down, so the end is only noticed on a message that
        // is not a chunk.
        if (m.tag != TARN_MSG_STATE_CHUNK) return tarn_session_state_pending_receivers(host.session) == 0;
        log.arrivals[m.chunk_offset].push_back(tarn_os_monotonic_ms());
        log.lengths[m.chunk_offset] = m.chunk_length;
        // The arrival is logged before this test, so a size of 1 means the first copy. It is
        // neither marked as held nor acknowledged.
        if (static_cast<int64_t>(m.chunk_offset) == lose_offset && log.arrivals[m.chunk_offset].size() == 1) return false;
        // The prefix only moves over chunks held without a gap. With chunk 3 lost it stays at
        // 3360, however many later chunks arrive, and jumps over them once the gap is filled. The
        // cap keeps a short last chunk from pushing it past the blob's size.
        have[m.chunk_offset / 1120] = true;
        while (prefix < blob.size() && have[prefix / 1120]) prefix = std::min<uint32_t>(prefix + 1120, static_cast<uint32_t>(blob.size()));
        joiner.send([&](uint8_t* b, size_t c, uint32_t k, uint32_t sid) {
            return tarn_proto_encode_state_ack(b, c, k, sid, 1, id, prefix);
        });
        return false;
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(tarn_session_state_take_ready(host.session, nullptr, nullptr, nullptr, nullptr), 1);
    return log;
}

TEST(TarnSessionState, BlobsTravelInChunksOf1120) {
    struct Case {
        size_t size;
        std::vector<uint16_t> lengths;
    };
    // One exact chunk, one byte over, and a remainder of 3000 - 2 * 1120 = 760.
    for (const Case& c : {Case{1120, {1120}}, Case{1121, {1120, 1}}, Case{3000, {1120, 1120, 760}}}) {
        SCOPED_TRACE(c.size);
        ChunkLog log = send_to_scripted(pattern(c.size, 1), -1);
        std::vector<uint16_t> lengths;
        // The map is ordered by offset, so the lengths come out in blob order whatever order the
        // chunks arrived in.
        for (const auto& [offset, length] : log.lengths) lengths.push_back(length);
        EXPECT_EQ(lengths, c.lengths);
    }
}

TEST(TarnSessionState, ALostChunkIsResentAfter40ms) {
    ChunkLog log = send_to_scripted(pattern(20 * 1120, 2), 3 * 1120);
    const auto& times = log.arrivals[3 * 1120];
    ASSERT_GE(times.size(), 2u);
    // times[0] is the ignored copy and times[1] the resend. Only the lower bound is fixed, since a
    // loaded machine can delay the resend further.
    EXPECT_GE(times[1] - times[0], 40u);
}

TEST(TarnSessionState, ProbeThenTransferThenMatchingProbe) {
    SessionPeer host(0, 2, 4), joiner(1, 2, 4);
    ASSERT_TRUE(netcode_test::start_pair(host, joiner));
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 10 && joiner.delivered >= 10; }, 10));
    const std::vector<uint8_t> blob = pattern(1 << 20, 3);
    const uint32_t digest = tarn_checksum(blob.data(), blob.size());
    EXPECT_EQ(tarn_session_state_probe(joiner.session, 2, 0, 1 << 20, digest), -1); // host only
    ASSERT_EQ(tarn_session_state_probe(host.session, 2, 0, 1 << 20, digest), 0);
    // Stands for the joiner's copy of the state. It is empty at first, so the first probe is
    // answered with no match.
    std::vector<uint8_t> held;
    int all = -1;
    // Plays both ends between pumps: the joiner compares its copy with the probed size and digest
    // and replies, then the host looks for the collected result. That result is 0 after a mismatch
    // and 1 when the receiver holds the same blob.
    auto answer = [&] {
        uint32_t size = 0, d = 0;
        if (tarn_session_state_probe_pending(joiner.session, nullptr, nullptr, &size, &d))
            tarn_session_state_probe_reply(joiner.session, held.size() == size && d == digest);
        return tarn_session_state_probe_take_reply(host.session, &all) == 1;
    };
    ASSERT_TRUE(run_until({&host, &joiner}, answer));
    EXPECT_EQ(all, 0);
    tarn_session_state_probe_finish(host.session);
    EXPECT_EQ(tarn_session_state_begin(joiner.session, 0, 0, blob.data(), 10), -1); // kind 0 is the host's
    EXPECT_EQ(tarn_session_state_begin(host.session, 5, 0, blob.data(), 10), -1);   // kind 5 is the joiners'
    EXPECT_EQ(tarn_session_state_begin(host.session, 7, 0, blob.data(), 10), -1);
    ASSERT_EQ(tarn_session_state_begin(host.session, 2, 0, blob.data(), 1 << 20), 0);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(run_until({&host, &joiner}, [&] {
        return tarn_session_state_take_ready(joiner.session, nullptr, nullptr, &data, &size) == 1;
    }));
    // The session owns the bytes behind data, so they are copied before the transfer is finished.
    held.assign(data, data + size);
    EXPECT_EQ(held, blob);
    tarn_session_state_finish(joiner.session, 0);
    // The sender has its own end to wait for and to finish, once the receiver's acknowledgement
    // has come in.
    ASSERT_TRUE(run_until({&host, &joiner}, [&] {
        return tarn_session_state_take_ready(host.session, nullptr, nullptr, nullptr, nullptr) == 1;
    }));
    tarn_session_state_finish(host.session, 0);
    // The same probe as before now finds the copy made above and is answered with a match.
    ASSERT_EQ(tarn_session_state_probe(host.session, 2, 0, 1 << 20, digest), 0);
    ASSERT_TRUE(run_until({&host, &joiner}, answer));
    EXPECT_EQ(all, 1);
    tarn_session_state_probe_finish(host.session);
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return tarn_session_state_busy(joiner.session) == 0; }));
    EXPECT_EQ(tarn_session_state_inbound_mask(joiner.session), 0u);
    // Counting from here shows that ticks are still delivered after the probes and the transfer.
    const uint32_t before = host.delivered;
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= before + 20; }));
    EXPECT_EQ(host.digests.back(), joiner.digests[host.digests.size() - 1]);
}

TEST(TarnSessionState, KindFiveIdsOrderAcrossThe24BitWrap) {
    SessionPeer host(0, 2, 4), joiner(1, 2, 4);
    ASSERT_TRUE(netcode_test::start_pair(host, joiner));
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 5 && joiner.delivered >= 5; }, 5));
    // By plain comparison id 0 would look older than 0xFFFFFF and the host could take the second
    // blob for a stale one; the ids have to be ordered across the wrap.
    tarn_session_test_set_transfer_counter(joiner.session, 0xFFFFFEu);
    for (uint8_t round = 0; round < 3; ++round) { // ids 0xFFFFFF, then 0 and 1 after the wrap
        SCOPED_TRACE(static_cast<int>(round));
        const std::vector<uint8_t> blob = pattern(5000, round);
        ASSERT_EQ(tarn_session_state_begin(joiner.session, 5, round, blob.data(), 5000), 0);
        const uint8_t* data = nullptr;
        // 0xFF is no round's number, so a match below means the call wrote it.
        uint8_t arg = 0xFF;
        ASSERT_TRUE(run_until({&host, &joiner}, [&] {
            return tarn_session_state_take_ready(host.session, nullptr, &arg, &data, nullptr) == 1;
        }));
        EXPECT_EQ(arg, round);
        EXPECT_EQ(std::vector<uint8_t>(data, data + 5000), blob);
        tarn_session_state_finish(host.session, 0);
        // The joiner's side has to be done and finished too before the next round begins another
        // transfer.
        ASSERT_TRUE(run_until({&host, &joiner}, [&] {
            return tarn_session_state_take_ready(joiner.session, nullptr, nullptr, nullptr, nullptr) == 1;
        }));
        tarn_session_state_finish(joiner.session, 0);
    }
}

TEST(TarnSessionState, HubSendsToTwoReceiversAndCountsThemDone) {
    SessionPeer hub(0, 3, 4), one(1, 3, 4), two(2, 3, 4);
    // Port 0 lets the system choose a free port, so the joiners must ask for the hub's real
    // address after it has started.
    ASSERT_EQ(tarn_session_start_lan_hub(hub.session, "127.0.0.1:0"), 0);
    ASSERT_EQ(tarn_session_start_lan(one.session, "127.0.0.1:0", hub.address().c_str()), 0);
    ASSERT_EQ(tarn_session_start_lan(two.session, "127.0.0.1:0", hub.address().c_str()), 0);
    ASSERT_TRUE(run_until({&hub, &one, &two}, [&] { return hub.delivered >= 10 && two.delivered >= 10; }, 10));
    EXPECT_EQ(hub.digests, std::vector<uint64_t>(one.digests.begin(), one.digests.begin() + 10));
    const std::vector<uint8_t> blob = pattern(1 << 20, 9);
    testing::internal::CaptureStderr();
    ASSERT_EQ(tarn_session_state_begin(hub.session, 3, 0, blob.data(), 1 << 20), 0);
    int round = 0;
    uint64_t one_done_at = 0;
    std::vector<uint8_t> got[2];
    // Only the hub and the first receiver are pumped by run_until; the second moves only when the
    // callback pumps it.
    const bool done = run_until({&hub, &one}, [&] {
        // The second receiver lags, and pauses once the first is done, so that a progress line
        // falls between the two.
        const bool paused = one_done_at != 0 && tarn_os_monotonic_ms() - one_done_at < 600;
        // The count goes up on every call, but the second receiver is pumped on each sixth one,
        // and not at all for 600 ms after the first has its blob.
        if (++round % 6 == 0 && !paused) tarn_session_pump(two.session);
        if (one_done_at == 0 && !got[0].empty()) one_done_at = tarn_os_monotonic_ms();
        for (int i = 0; i < 2; ++i) {
            TarnSession* s = i == 0 ? one.session : two.session;
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            // The empty check keeps a receiver that already has its blob from being asked again.
            if (got[i].empty() && tarn_session_state_take_ready(s, nullptr, nullptr, &data, &size) == 1) {
                got[i].assign(data, data + size);
                tarn_session_state_finish(s, 0);
            }
        }
        return tarn_session_state_pending_receivers(hub.session) == 0;
    }, 0, 20000);
    // Ends the capture before the assertion, so a timeout does not leave stderr redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_EQ(got[0], blob);
    EXPECT_EQ(got[1], blob);
    // Mask 0x06 has bits 1 and 2 set, the slots of the two receivers, and 1/2 says that one of
    // them is done.
    EXPECT_NE(log.find("rcv_done=1/2 mask=0x06"), std::string::npos) << log.substr(0, 2000);
}

// Crafted STATE_BEGIN and STATE_CHUNKs from the scripted host to a joiner session.
struct InboundFixture {
    SessionPeer joiner{1, 2, 4};
    ScriptedPeer host{0};
    // 3860 bytes make four chunks, the last one of 500, so the short final chunk is covered as
    // well.
    std::vector<uint8_t> blob = pattern(3 * 1120 + 500, 4);
    uint32_t id = 1;

    InboundFixture() { EXPECT_TRUE(run_joiner_with_scripted_host(joiner, host)); }
    // Announces the size and digest of the good blob, so changed chunk data can only fail at the
    // digest. Repeating the call reuses the same id and so repeats the same transfer.
    void begin(uint8_t from_slot = 0) {
        host.send([&](uint8_t* b, size_t c, uint32_t k, uint32_t sid) {
            return tarn_proto_encode_state_begin(b, c, k, sid, from_slot, 2, 0, id, static_cast<uint32_t>(blob.size()),
                                                 tarn_checksum(blob.data(), blob.size()));
        });
    }
    // Without data the bytes come from the blob, so offset + length must stay inside it; with data
    // a test can put other bytes at a valid offset.
    void chunk(uint32_t offset, size_t length, const uint8_t* data = nullptr) {
        host.send([&](uint8_t* b, size_t c, uint32_t k, uint32_t sid) {
            return tarn_proto_encode_state_chunk(b, c, k, sid, 0, id, offset, data ? data : blob.data() + offset, length);
        });
    }
    void all_chunks() {
        for (uint32_t off = 0; off < blob.size(); off += 1120) chunk(off, std::min<size_t>(1120, blob.size() - off));
    }
    // The highest acknowledgement the joiner sends within the time.
    uint32_t settle(int ms = 100) {
        uint32_t acked = 0;
        // The callback never returns true, so this runs for the whole time given. A result of 0
        // also covers the case that no acknowledgement came.
        host.pump_until(joiner.session, [&](const TarnMessage& m) {
            if (m.tag == TARN_MSG_STATE_ACK) acked = m.acked_bytes;
            return false;
        }, ms);
        return acked;
    }
    bool verified() {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        // data is only set when a transfer is ready; the && keeps the vector from being built from
        // a null pointer otherwise.
        return tarn_session_state_take_ready(joiner.session, nullptr, nullptr, &data, &size) == 1 &&
               std::vector<uint8_t>(data, data + size) == blob;
    }
};

TEST(TarnSessionState, CraftedChunksMeetTheirSafeForms) {
    {
        SCOPED_TRACE("unaligned and short chunks are ignored");
        InboundFixture f;
        f.begin();
        // Lets the joiner handle the STATE_BEGIN first, so the chunks below meet an open transfer.
        f.settle(30);
        f.chunk(100, 1020); // unaligned
        f.chunk(0, 100);    // short
        // The offset is aligned, but only the final chunk, at 3360, may be shorter than 1120.
        f.chunk(1120, 1000);
        EXPECT_EQ(f.settle(), 0u);
        f.all_chunks();
        EXPECT_EQ(f.settle(), f.blob.size());
        EXPECT_TRUE(f.verified());
    }
    {
        SCOPED_TRACE("a corrupted chunk fails the digest; the retry completes");
        InboundFixture f;
        f.begin();
        f.settle(30);
        // The change is made in a copy, so the blob still matches the announced digest and can be
        // sent again.
        std::vector<uint8_t> bad(f.blob.begin(), f.blob.begin() + 1120);
        bad[5] ^= 0xFF;
        f.chunk(0, 1120, bad.data());
        // The other chunks are good, so the transfer is complete in length and only the digest can
        // reject it.
        for (uint32_t off = 1120; off < f.blob.size(); off += 1120) f.chunk(off, std::min<size_t>(1120, f.blob.size() - off));
        EXPECT_EQ(f.settle(), 0u); // the prefix and the bitmap start again
        EXPECT_FALSE(f.verified());
        // Chunk 1 is held but chunk 0 is missing, so the prefix stays at 0.
        f.chunk(1120, 1120); // a later chunk alone does not complete anything
        EXPECT_EQ(f.settle(), 0u);
        f.all_chunks();
        EXPECT_EQ(f.settle(), f.blob.size());
        EXPECT_TRUE(f.verified());
    }
    {
        SCOPED_TRACE("STATE_BEGIN from a slot not taking part allocates nothing");
        InboundFixture f;
        // The session has two slots, so slot 5 cannot be a participant.
        f.begin(5);
        f.settle(30);
        EXPECT_EQ(tarn_session_state_inbound_mask(f.joiner.session), 0u);
        EXPECT_EQ(tarn_session_state_busy(f.joiner.session), 0);
    }
    {
        SCOPED_TRACE("a repeated STATE_BEGIN after completion is answered with the full size");
        InboundFixture f;
        f.begin();
        f.settle(30);
        f.all_chunks();
        f.settle(30);
        ASSERT_TRUE(f.verified());
        tarn_session_state_finish(f.joiner.session, 0);
        // This is what a sender does when the last acknowledgement was lost. The joiner remembers
        // the finished id and answers 3860 at once, without opening a new inbound transfer.
        f.begin();
        EXPECT_EQ(f.settle(), f.blob.size());
        EXPECT_EQ(tarn_session_state_inbound_mask(f.joiner.session), 0u);
    }
}

}  // namespace
