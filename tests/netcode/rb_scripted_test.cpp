// The rollback driver against a scripted peer: a test-played host (slot 0) that handshakes, feeds
// its inputs and sends crafted rollback messages to an honest driver (slot 1) on a toy host with a
// hand-moved clock. One table of episode cases, then the agreements, digest requests and the
// divergence latch.
#include "netcode/tarn_proto.h"
#include "netcode/tarn_rb_driver.h"
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"

#include "rb_toy_host.h"
#include "scripted_peer.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using netcode_test::RbToyHost;
using netcode_test::ScriptedPeer;
using netcode_test::SessionPeer;

constexpr uint32_t kSlot0 = 0;

uint32_t epoch_of(uint32_t slot, uint32_t counter) { return slot | counter << 3; }

// The scripted host's input at a tick: one button word.
uint16_t scripted_buttons(uint32_t tick) { return static_cast<uint16_t>(tick * 37u & 0x3FF); }

struct Match {
    SessionPeer honest{1, 2, 2};
    ScriptedPeer script{0};
    RbToyHost toy;
    TarnRbDriver* driver = tarn_rb_driver_create();
    uint32_t inputs_through = 0; // scripted inputs sent for ticks below this
    bool feed = true;            // keep the scripted inputs a few ticks ahead of the honest sim
    std::vector<std::unique_ptr<TarnMessage>> got;
    bool echo_digests = true;      // answer each frame commit with the same digest
    std::function<bool(uint32_t)> skip_echo = [](uint32_t) { return false; };
    std::function<uint32_t(uint32_t, uint32_t)> echo_digest = [](uint32_t, uint32_t d) { return d; };

    explicit Match(int shape = TARN_RB_REPLAY_INCREMENTAL) {
        EXPECT_TRUE(run_joiner_with_scripted_host(honest, script));
        toy.session = honest.session;
        toy.slot = 1;
        toy.config.replay_shape = shape;
        EXPECT_EQ(tarn_rb_driver_start(driver, &toy.config, &toy.table), 1);
    }
    ~Match() { tarn_rb_driver_destroy(driver); }

    template <typename Encode>
    void send(Encode encode) {
        script.send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            const int n = encode(b, c, k, id);
            return n > 0 && tarn_proto_is_rb_control(b[4]) ? tarn_proto_tag_rb_epoch(b, static_cast<size_t>(n), c, 0)
                                                           : n;
        });
    }
    void inputs(uint32_t through) {
        for (; inputs_through <= through; ++inputs_through) {
            TarnInputSample f{};
            f.tick = inputs_through;
            f.length = 2;
            f.data[0] = static_cast<uint8_t>(scripted_buttons(inputs_through));
            f.data[1] = static_cast<uint8_t>(scripted_buttons(inputs_through) >> 8);
            f.valid = 1;
            send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_input(b, c, k, id, 0, 0, 0, &f, 1);
            });
        }
    }
    void sync(uint8_t op, uint32_t epoch, uint32_t w1, uint32_t w2, uint32_t w3, uint8_t slot = 0, uint8_t flags = 0) {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_sync(b, c, k, id, 0, slot, op, flags, epoch, w1, w2, w3);
        });
    }
    void begin(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t flags = 0) {
        sync(1, epoch, mismatch, load, target, 0, flags);
    }
    // Slot `row_slot`'s rows of load..target from the scripted inputs, in 24-row chunks.
    void seal(uint32_t epoch, uint32_t load, uint32_t target, uint8_t row_slot = 0, uint32_t only_offset = ~0u) {
        for (uint32_t offset = 0; offset <= target - load; offset += 24) {
            if (only_offset != ~0u && offset != only_offset) continue;
            TarnProtoSealRow rows[24] = {};
            const uint32_t n = std::min<uint32_t>(24, target - load + 1 - offset);
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t buttons = scripted_buttons(load + offset + i);
                rows[i].buttons = buttons;
                rows[i].present = 1;
            }
            send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_rb_seal_rows(b, c, k, id, 0, row_slot, static_cast<int>(n), epoch, load,
                                                      target, offset, rows);
            });
        }
    }
    void baseline(uint32_t epoch, uint32_t load, uint32_t digest) {
        const uint32_t d[4] = {digest, 0, 0, 0};
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_baseline(b, c, k, id, 0, epoch, load, d);
        });
    }
    void post(uint32_t epoch, uint32_t target, uint32_t digest) {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_post(b, c, k, id, 0, 0, epoch, target, digest, 0);
        });
    }
    void frame_commit(uint32_t tick, uint32_t digest) {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_frame_commit(b, c, k, id, 0, tick, digest);
        });
    }

    // One host iteration: pump, poll, run and finish; the scripted side reads what came back.
    void step() {
        if (feed) inputs(sim() + 4);
        tarn_session_pump(honest.session);
        const int r = tarn_rb_driver_poll_admit(driver);
        if (r != TARN_RB_POLL_NONE) tarn_rb_driver_finish_frame(driver);
        for (auto& m : script.drain()) {
            if (m->tag == TARN_MSG_RB_FRAME_COMMIT && echo_digests && !skip_echo(m->commit_tick))
                frame_commit(m->commit_tick, echo_digest(m->commit_tick, m->commit_digest));
            got.push_back(std::move(m));
        }
        tarn_session_wait_recv(honest.session, 0);
    }
    // Steps with the clock moving `ms_per_step` until done() or the step budget runs out.
    bool run(const std::function<bool()>& done, int steps = 4000, uint32_t ms_per_step = 1) {
        for (int i = 0; i < steps; ++i) {
            if (done()) return true;
            step();
            toy.clock_ms += ms_per_step;
            if (i % 8 == 0) usleep(200);
        }
        return done();
    }
    uint32_t sim() const { return tarn_rb_driver_sim_tick(driver); }
    // Plays to `tick` with every scripted input sent ahead.
    bool play_to(uint32_t tick) {
        return run([&] { return sim() >= tick; });
    }
    int count_sync(uint8_t op, uint32_t epoch) const {
        int n = 0;
        for (const auto& m : got)
            if (m->tag == TARN_MSG_RB_SYNC && m->rb_op == op && m->rb_epoch == epoch) ++n;
        return n;
    }
    const TarnMessage* last_sync(uint8_t op) const {
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if ((*it)->tag == TARN_MSG_RB_SYNC && (*it)->rb_op == op) return it->get();
        return nullptr;
    }
};

}  // namespace

namespace {

TEST(TarnRbScripted, PlaysOnTheScriptedInputs) {
    Match m;
    ASSERT_TRUE(m.play_to(60));
    EXPECT_TRUE(m.toy.logged("RB boot digest agreed"));
    EXPECT_GE(tarn_rb_driver_confirmed_through(m.driver), 40u);
}

TEST(TarnRbScripted, SpanOf65RowsIsRefusedAnd64Followed) {
    Match m;
    ASSERT_TRUE(m.play_to(100));
    m.begin(epoch_of(kSlot0, 1), 20, 20, 84);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB episode refused — span 20..84 exceeds the 64-row seal mask"); }));
    m.begin(epoch_of(kSlot0, 2), 20, 20, 83);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("rbe: RESIM episode #1 follower slot=0 mismatch=20 load=20 target=83"); }));
}

TEST(TarnRbScripted, MessagesAheadOfTheirBeginAreHeldThenTaken) {
    Match m;
    ASSERT_TRUE(m.play_to(60));
    const uint32_t e = epoch_of(kSlot0, 3);
    m.seal(e, 40, 50);
    m.baseline(e, 40, 0x1234);
    m.post(e, 50, 0x5678);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB POST epoch=24 arrived before its BEGIN — held for it"); }));
    EXPECT_TRUE(m.toy.logged("RB BASELINE epoch=24 arrived before its BEGIN — held for it"));
    m.begin(e, 40, 40, 50);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB SEAL_ROWS epoch=24: 1 chunk(s) taken from the early buffer"); }));
    EXPECT_TRUE(m.toy.logged("RB POST epoch=24 taken from the early buffer"));
    EXPECT_TRUE(m.toy.logged("RB BASELINE epoch=24 taken from the early buffer"));
    // The held baseline disagrees with ours: it was compared as soon as ours existed.
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB BASELINE FORK tick=40"); }));
}

TEST(TarnRbScripted, SeventeenthEarlyChunkDropsTheOldest) {
    Match m;
    ASSERT_TRUE(m.play_to(40));
    for (uint32_t i = 0; i < 17; ++i) m.seal(epoch_of(kSlot0, 10 + i), 10, 12);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("held early, but the buffer is full"); }));
    EXPECT_TRUE(m.toy.logged("RB SEAL_ROWS epoch=208 held early, but the buffer is full (16 chunks) — the oldest "
                             "(epoch=80) is dropped\n"));
}

TEST(TarnRbScripted, BeginAheadOfOurSimIsDeferredThenNackedAfterHalfTheTimeout) {
    setenv("TARN_RB_EPISODE_TIMEOUT_MS", "50", 1); // out of range: the default 2000 stands
    Match m;
    unsetenv("TARN_RB_EPISODE_TIMEOUT_MS");
    ASSERT_TRUE(m.play_to(40));
    m.feed = false; // our sim stops short of the load tick
    const uint32_t e = epoch_of(kSlot0, 1);
    m.begin(e, 500, 500, 510);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB follow deferred epoch=8 span=500..510 — our sim="); }));
    const uint32_t deferred_at = m.toy.clock_ms;
    ASSERT_TRUE(m.run([&] { return m.count_sync(0, e) > 0; }, 4000, 5));
    EXPECT_GE(m.toy.clock_ms - deferred_at, 1000u);
    EXPECT_TRUE(m.toy.logged("did not reach it within 1000 ms; NACK at frontier="));
}

}  // namespace
