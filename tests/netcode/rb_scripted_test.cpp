// The rollback driver against a scripted peer: a test-played host (slot 0) that handshakes, feeds
// its inputs and sends crafted rollback messages to an honest driver (slot 1) on a toy host with a
// hand-moved clock; some cases seat the honest driver as the host, or add a third seat relayed by
// the scripted host. One table of episode cases, then the agreements, digest requests and the
// divergence latch.
#include "netcode/tarn_hash_confirm.h"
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
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using netcode_test::RbToyHost;
using netcode_test::ScriptedPeer;
using netcode_test::SessionPeer;

constexpr uint32_t kSlot0 = 0;

uint32_t epoch_of(uint32_t slot, uint32_t counter) { return slot | counter << 3; }

// A scripted seat's input at a tick: one button word.
uint16_t scripted_buttons(uint32_t tick, uint32_t seat = 0) {
    return static_cast<uint16_t>((tick * 37u & 0x3FF) | seat << 12);
}

// Where the honest driver sits: slot 1 of two by default; slot 0 makes it the host of a scripted
// joiner; three slots add seat 2, whose messages the scripted host relays (it is the hub).
struct Seating {
    int honest = 1;
    int slots = 2;
    int delay = 2;
};

struct Match {
    Seating seating;
    SessionPeer honest;
    ScriptedPeer script;
    std::vector<uint8_t> seats; // the scripted seats
    uint8_t sender;             // the seat the next crafted message comes from
    RbToyHost toy;
    TarnRbDriver* driver = tarn_rb_driver_create();
    uint32_t inputs_through = 0; // scripted inputs sent for ticks below this
    bool feed = true;            // keep the scripted inputs `lead` ticks ahead of the honest sim
    int lead = 4;                // negative: the honest side predicts the last ticks
    uint32_t tip_ack = 0;        // the scripted inputs' acknowledgement of the honest side's ticks
    std::vector<std::unique_ptr<TarnMessage>> got;
    bool echo_digests = true;      // answer each frame commit with the same digest
    std::function<bool(uint32_t)> skip_echo = [](uint32_t) { return false; };
    std::function<uint32_t(uint32_t, uint32_t)> echo_digest = [](uint32_t, uint32_t d) { return d; };
    bool answer_requests = true;   // answer a digest request with the digest the honest side sent
    std::map<uint32_t, uint32_t> honest_digests;
    std::vector<std::pair<uint32_t, uint32_t>> requests; // (tick asked for, clock when it came)

    explicit Match(int shape = TARN_RB_REPLAY_INCREMENTAL, Seating where = {})
        : seating(where), honest(where.honest, where.slots, where.delay), script(where.honest == 0 ? 1 : 0),
          sender(script.slot) {
        for (int s = 0; s < where.slots; ++s)
            if (s != where.honest) seats.push_back(static_cast<uint8_t>(s));
        EXPECT_TRUE(where.honest == 0 ? run_host_with_scripted_joiner(honest, script)
                                      : run_joiner_with_scripted_host(honest, script));
        toy.session = honest.session;
        toy.slot = where.honest;
        toy.slots = where.slots;
        toy.delay = where.delay;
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
    // Runs `what` with every crafted message sent as from `seat`.
    void as(uint8_t seat, const std::function<void()>& what) {
        const uint8_t was = std::exchange(sender, seat);
        what();
        sender = was;
    }
    void inputs(uint32_t through) {
        for (; inputs_through <= through; ++inputs_through) input(inputs_through);
    }
    // Every scripted seat's input of the tick, carrying `tip_ack`.
    void input(uint32_t tick) {
        for (const uint8_t seat : seats) {
            TarnInputSample f{};
            f.tick = tick;
            f.length = 2;
            f.data[0] = static_cast<uint8_t>(scripted_buttons(tick, seat));
            f.data[1] = static_cast<uint8_t>(scripted_buttons(tick, seat) >> 8);
            f.valid = 1;
            send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_input(b, c, k, id, seat, 0, tip_ack, &f, 1);
            });
        }
    }
    void sync(uint8_t op, uint32_t epoch, uint32_t w1, uint32_t w2, uint32_t w3, uint8_t slot = 0, uint8_t flags = 0) {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_sync(b, c, k, id, sender, slot, op, flags, epoch, w1, w2, w3);
        });
    }
    void begin(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t flags = 0) {
        sync(1, epoch, mismatch, load, target, 0, flags);
    }
    // Slot `row_slot`'s rows of load..target, in 24-row chunks: the scripted inputs of that seat,
    // each button word XORed with `forge`.
    void seal(uint32_t epoch, uint32_t load, uint32_t target, uint8_t row_slot = 0, uint32_t only_offset = ~0u,
              uint16_t forge = 0) {
        for (uint32_t offset = 0; offset <= target - load; offset += 24) {
            if (only_offset != ~0u && offset != only_offset) continue;
            TarnProtoSealRow rows[24] = {};
            const uint32_t n = std::min<uint32_t>(24, target - load + 1 - offset);
            for (uint32_t i = 0; i < n; ++i) {
                rows[i].buttons = static_cast<uint16_t>(scripted_buttons(load + offset + i, row_slot) ^ forge);
                rows[i].present = 1;
            }
            send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_rb_seal_rows(b, c, k, id, sender, row_slot, static_cast<int>(n), epoch, load,
                                                      target, offset, rows);
            });
        }
    }
    void baseline(uint32_t epoch, uint32_t load, uint32_t digest) {
        const uint32_t d[4] = {digest, 0, 0, 0};
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_baseline(b, c, k, id, sender, epoch, load, d);
        });
    }
    void post(uint32_t epoch, uint32_t target, uint32_t digest) {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_post(b, c, k, id, sender, 0, epoch, target, digest, 0);
        });
    }
    void modset(const char* text) {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_modset(b, c, k, id, sender, text);
        });
    }
    void modset_ack(uint8_t verdict, const char* reason) {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_modset_ack(b, c, k, id, sender, verdict, reason);
        });
    }
    void frame_commit(uint32_t tick, uint32_t digest) {
        for (const uint8_t seat : seats)
            send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_rb_frame_commit(b, c, k, id, seat, tick, digest);
            });
    }
    // The honest side's POST of epoch e over a span ending at target, once it has sent one.
    const TarnMessage* honest_post(uint32_t e, uint32_t target) const {
        for (const auto& g : got)
            if (g->tag == TARN_MSG_RB_POST && g->rb_epoch == e && g->rb_target_tick == target) return g.get();
        return nullptr;
    }

    // One host iteration: pump, poll, run and finish; the scripted side reads what came back.
    void step() {
        if (feed && static_cast<int>(sim()) + lead >= 0) inputs(static_cast<uint32_t>(static_cast<int>(sim()) + lead));
        tarn_session_pump(honest.session);
        const int r = tarn_rb_driver_poll_admit(driver);
        if (r != TARN_RB_POLL_NONE) tarn_rb_driver_finish_frame(driver);
        for (auto& m : script.drain()) {
            if (m->tag == TARN_MSG_RB_FRAME_COMMIT) {
                honest_digests[m->commit_tick] = m->commit_digest;
                if (echo_digests && !skip_echo(m->commit_tick))
                    frame_commit(m->commit_tick, echo_digest(m->commit_tick, m->commit_digest));
            }
            if (m->tag == TARN_MSG_RB_SYNC && m->rb_op == 6) {
                const uint32_t t = m->rb_words[0];
                requests.emplace_back(t, toy.clock_ms);
                if (answer_requests && honest_digests.count(t) != 0) frame_commit(t, honest_digests[t]);
            }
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
    std::string stage() const {
        char line[512];
        tarn_rb_driver_debug_state(driver, line, sizeof line);
        return std::string(line).substr(0, std::string(line).find(' '));
    }
    // Follows the scripted episode e over load..target: BEGIN, our rows, then the replay.
    bool follow_to_verifying(uint32_t e, uint32_t load, uint32_t target) {
        begin(e, load, load, target);
        seal(e, load, target);
        return run([&] { return stage() == "stage=verifying"; });
    }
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
    const TarnMessage* first_sync_from_honest(uint8_t op, uint32_t epoch_slot) const {
        for (const auto& m : got)
            if (m->tag == TARN_MSG_RB_SYNC && m->rb_op == op && (m->rb_epoch & 7u) == epoch_slot) return m.get();
        return nullptr;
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

namespace {

TEST(TarnRbScripted, FifthTipExtendOfOneEpisodeIsRefused) {
    Match m;
    ASSERT_TRUE(m.play_to(90));
    const uint32_t e = epoch_of(kSlot0, 1);
    ASSERT_TRUE(m.follow_to_verifying(e, 40, 50));
    uint32_t target = 50;
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        target += 2;
        m.begin(e, target, 40, target, 2);
        ASSERT_TRUE(m.run([&] {
            return m.toy.logged("tip-extend epoch=8 " + std::to_string(target - 2) + "→" + std::to_string(target) +
                                " tick=" + std::to_string(target) + " slot=0 (#" + std::to_string(n) + ", from peer)");
        }));
        m.seal(e, 40, target);
        ASSERT_TRUE(m.run([&] { return m.stage() == "stage=verifying"; }));
    }
    m.begin(e, target + 2, 40, target + 2, 2);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB tip-extend refused epoch=8 tick=60 — 4 already spent"); }));
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB abort epoch=8 load=40 target=58 class=0 — cannot follow peer tip-extend"); }));
}

// The initiator repeats a tip-extend's BEGIN until our rows of the wider span reach it: a repeat of
// an extend we took, while we verify it or after the episode committed, widens nothing and is not
// declined.
TEST(TarnRbScripted, RepeatedTipExtendIsNeitherTakenAgainNorDeclined) {
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "after the commit" : "while verifying");
        Match m;
        ASSERT_TRUE(m.play_to(90));
        const uint32_t e = epoch_of(kSlot0, 1);
        ASSERT_TRUE(m.follow_to_verifying(e, 40, 50));
        m.begin(e, 52, 40, 52, 2);
        ASSERT_TRUE(m.run([&] { return m.toy.logged("tip-extend epoch=8 50→52 tick=52 slot=0 (#1, from peer)"); }));
        m.seal(e, 40, 52);
        ASSERT_TRUE(m.run([&] { return m.stage() == "stage=verifying"; }));
        if (committed) {
            const TarnMessage* ours = nullptr;
            ASSERT_TRUE(m.run([&] {
                for (const auto& g : m.got)
                    if (g->tag == TARN_MSG_RB_POST && g->rb_epoch == e && g->rb_target_tick == 52) ours = g.get();
                return ours != nullptr;
            }));
            m.post(e, 52, ours->post_digest);
            m.sync(3, e, 52, 40, 52);
            ASSERT_TRUE(m.run([&] { return m.stage() == "stage=idle"; }));
        }
        m.begin(e, 52, 40, 52, 2);
        m.run([] { return false; }, 200);
        EXPECT_FALSE(m.toy.logged("(#2, from peer)"));
        EXPECT_FALSE(m.toy.logged("RB tip-extend declined"));
        EXPECT_EQ(m.count_sync(0, e), 0) << "no NACK";
    }
}

// Following the scripted episode, in its tip-hold, a correction of our own widens it: the BEGIN
// of that tip-extend is repeated until the initiator answers, as the initiator repeats its own.
TEST(TarnRbScripted, FollowersOwnTipExtendIsRepeated) {
    Match m;
    ASSERT_TRUE(m.play_to(40));
    const uint32_t e = epoch_of(kSlot0, 1);
    m.begin(e, 38, 38, 41);
    m.seal(e, 38, 41);
    ASSERT_TRUE(m.run([&] { return m.honest_post(e, 41) != nullptr; }));
    m.post(e, 41, m.honest_post(e, 41)->post_digest);
    ASSERT_TRUE(m.run([&] { return m.stage() == "stage=tiphold"; }));
    m.lead = -3; // our next rows of the scripted seat are predictions, corrected three ticks late
    m.echo_digests = false;
    m.answer_requests = false;
    ASSERT_TRUE(m.run([&] { return m.toy.logged("(#1, local)"); }));
    auto extends_sent = [&] {
        int n = 0;
        for (const auto& g : m.got)
            if (g->tag == TARN_MSG_RB_SYNC && g->rb_op == 1 && g->rb_epoch == e && (g->rb_flags & 2u) != 0) ++n;
        return n;
    };
    EXPECT_TRUE(m.run([&] { return extends_sent() >= 3; }, 400, 5)) << extends_sent();
}

TEST(TarnRbScripted, SealRowsCountOnlyForTheSendersOwnSlot) {
    Match m;
    ASSERT_TRUE(m.play_to(30));
    m.feed = false; // from here the honest side predicts our rows, so a span past 34 needs them sealed
    ASSERT_TRUE(m.play_to(38));
    const uint32_t e = epoch_of(kSlot0, 1);
    m.begin(e, 30, 30, 37);
    m.seal(e, 30, 37, 1); // our slot: the sender cannot speak for it
    m.run([] { return false; }, 300);
    EXPECT_EQ(m.stage(), "stage=sealing");
    m.seal(e, 30, 37, 0);
    EXPECT_TRUE(m.run([&] { return m.stage() == "stage=verifying"; }));
    // The replay ran on the sender's rows of its own slot.
    bool replayed_real = false;
    for (const TarnRbFrame& r : m.toy.published)
        if (r.tick == 35 && r.buttons == scripted_buttons(35)) replayed_real = true;
    EXPECT_TRUE(replayed_real);
}

// A BEGIN overtaking the scripted inputs: we ran the ticks before its load on predicted rows, so our
// state there may not be the initiator's. The follow waits for the real rows; here they differ,
// so it is refused at the tick before the first wrong one.
TEST(TarnRbScripted, FollowWaitsForRealRowsBeforeItsLoad) {
    Match m;
    ASSERT_TRUE(m.play_to(30));
    m.feed = false;
    m.echo_digests = false; // agreeing with predicted states would confirm them past correction
    m.answer_requests = false;
    ASSERT_TRUE(m.play_to(40));
    uint32_t guessed = ~0u;
    for (const TarnRbFrame& r : m.toy.published)
        if (r.invented) guessed = std::min(guessed, r.tick);
    ASSERT_LT(guessed, 39u);
    const uint32_t e = epoch_of(kSlot0, 1);
    m.begin(e, 39, 39, 39);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB follow deferred epoch=8 span=39..39 — our row of seat 0"); }));
    EXPECT_TRUE(m.toy.logged("at tick=" + std::to_string(guessed) + " is still a prediction"));
    EXPECT_FALSE(m.toy.logged("rbe: RESIM episode #1 follower"));
    m.feed = true;
    ASSERT_TRUE(m.run([&] { return m.count_sync(0, e) > 0; }));
    EXPECT_EQ(m.last_sync(0)->rb_words[2], guessed - 1) << "the frontier is the tick before the wrong prediction";
    EXPECT_FALSE(m.toy.logged("rbe: RESIM episode #1 follower"));
}

// A forced late row is waiting for its tick when a follow rewinds us below it: the ticks run again
// are not late (their real rows are here) and keep them; a corrupted re-run tick would part us
// from the peer with nothing left to correct it.
TEST(TarnRbScripted, ForcedLateRowWaitingAcrossARewindIsDropped) {
    setenv("TARN_RB_FORCE_MISPREDICT", "30", 1);
    Match m;
    unsetenv("TARN_RB_FORCE_MISPREDICT");
    ASSERT_TRUE(m.run([&] { return m.toy.logged("rbe: forced late row slot=0 sim="); }));
    const uint32_t marked = m.sim();
    ASSERT_TRUE(m.toy.logged("rbe: forced late row slot=0 sim=" + std::to_string(marked) + " "));
    const uint32_t e = epoch_of(kSlot0, 1), load = marked - 5, target = marked - 3;
    m.begin(e, load, load, target);
    m.seal(e, load, target);
    ASSERT_TRUE(m.run([&] { return m.honest_post(e, target) != nullptr; }));
    const size_t from = m.toy.published.size();
    ASSERT_TRUE(m.play_to(marked));
    ASSERT_GT(m.toy.published.size(), from);
    for (size_t i = from; i + 1 < m.toy.published.size(); i += 2) {
        const TarnRbFrame& r = m.toy.published[i]; // slot 0's row of the tick
        SCOPED_TRACE(r.tick);
        EXPECT_EQ(r.buttons, scripted_buttons(r.tick));
        EXPECT_EQ(r.invented, 0);
    }
}

// A follow rewinds us from tick 62 to 55: the digests we sent of 55..61 are the old timeline's
// until those ticks run again. The peer's digests of them, or its resolved tick confirmed on them,
// coming in meanwhile, confirm nothing past the span: confirmed-through never passes our sim.
TEST(TarnRbScripted, PeerDigestsOfTicksARewindRunsAgainConfirmNothingYet) {
    for (const bool digests : {true, false}) {
        SCOPED_TRACE(digests ? "the peer's digests" : "the peer's resolved tick");
        Match m;
        m.skip_echo = [](uint32_t t) { return t >= 50; }; // the peer's digests from 50 on come late
        m.answer_requests = false;
        ASSERT_TRUE(m.play_to(62));
        const uint32_t e = epoch_of(kSlot0, 1);
        ASSERT_TRUE(m.follow_to_verifying(e, 52, 54));
        ASSERT_EQ(m.sim(), 55u);
        if (digests) {
            for (uint32_t t = 50; t < 62; ++t) m.frame_commit(t, m.honest_digests[t]);
        } else {
            m.send([](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_rb_resolved(b, c, k, id, 0, 61);
            });
        }
        m.run([] { return false; }, 50);
        ASSERT_EQ(m.stage(), "stage=verifying");
        EXPECT_LE(tarn_rb_driver_confirmed_through(m.driver), 54u);
        if (!digests) continue;
        // Once the episode commits and the ticks run again, their digests confirm them.
        m.post(e, 54, m.honest_post(e, 54)->post_digest);
        m.sync(3, e, 52, 52, 54);
        m.skip_echo = [](uint32_t) { return false; };
        ASSERT_TRUE(m.run([&] { return tarn_rb_driver_confirmed_through(m.driver) >= 61; }));
        EXPECT_GE(m.sim(), 62u);
    }
}

// Three seats, seat 2 relayed by the scripted host: seat 0's rows for seat 2 are not seat 2's, so
// the episode waits for seat 2's own and replays on those.
TEST(TarnRbScripted, SealRowsForAThirdSeatCountOnlyFromThatSeat) {
    Match m(TARN_RB_REPLAY_INCREMENTAL, Seating{1, 3});
    ASSERT_TRUE(m.play_to(30));
    m.feed = false; // from here the honest side predicts both scripted seats
    ASSERT_TRUE(m.play_to(38));
    const uint32_t e = epoch_of(kSlot0, 1);
    const uint16_t forged = 0x0800;
    m.begin(e, 30, 30, 37);
    m.seal(e, 30, 37, 0);
    m.seal(e, 30, 37, 2, ~0u, forged);
    m.run([] { return false; }, 300);
    EXPECT_EQ(m.stage(), "stage=sealing");
    m.as(2, [&] { m.seal(e, 30, 37, 2); });
    ASSERT_TRUE(m.run([&] { return m.stage() == "stage=verifying"; }));
    bool replayed_real = false, replayed_forged = false;
    for (const TarnRbFrame& r : m.toy.published) {
        if (r.tick == 35 && r.buttons == scripted_buttons(35, 2)) replayed_real = true;
        if (r.tick == 35 && r.buttons == (scripted_buttons(35, 2) ^ forged)) replayed_forged = true;
    }
    EXPECT_TRUE(replayed_real);
    EXPECT_FALSE(replayed_forged);
}

// The scripted inputs arrive a few ticks late, so the honest side predicts them (holding the last
// row, which the scripted input never repeats) and opens an episode as initiator for the first one
// that arrives; its span reaches rows still predicted, so it waits in sealing for ours.
struct Mispredicting {
    Match m;
    uint32_t mismatch = 0;
    uint32_t epoch = 0;
    explicit Mispredicting(Seating where = {}) : m(TARN_RB_REPLAY_INCREMENTAL, where) {
        m.play_to(30);
        m.lead = -3;
        m.echo_digests = false; // agreeing with predicted states would confirm them past correction
    }
    bool wait_begin() {
        const uint32_t ours = static_cast<uint32_t>(m.seating.honest);
        const bool ok = m.run([&] { return m.first_sync_from_honest(1, ours) != nullptr; }, 6000);
        if (ok) {
            mismatch = m.first_sync_from_honest(1, ours)->rb_words[0];
            epoch = m.first_sync_from_honest(1, ours)->rb_epoch;
        }
        return ok;
    }
};

TEST(TarnRbScripted, OwingACorrectionBeforeTheLoadNacksAtTheTickBeforeIt) {
    Mispredicting f;
    ASSERT_TRUE(f.wait_begin());
    // A lower seat opens an episode loading after the tick we owe: we yield, then refuse it.
    const uint32_t e = epoch_of(kSlot0, 1), load = f.mismatch + 2;
    ASSERT_TRUE(f.m.play_to(load + 3));
    f.m.begin(e, load, load, load + 1);
    ASSERT_TRUE(f.m.run([&] { return f.m.count_sync(0, e) > 0; }));
    EXPECT_EQ(f.m.last_sync(0)->rb_words[2], f.mismatch - 1) << "the frontier is the tick before the owed one";
    EXPECT_TRUE(f.m.toy.logged("we owe a correction at tick=" + std::to_string(f.mismatch) + " slot=0 before it"));
}

// Both sides open an episode at once: the lower seat's goes on. Seated above, the honest side
// yields, follows the lower seat's span and retries its own correction after that commit; seated
// below, it declines the other BEGIN ("busy in") with a NACK and keeps its own episode.
TEST(TarnRbScripted, BothPeersOpeningAtOnceTheLowerSeatWins) {
    {
        SCOPED_TRACE("the honest side in seat 1 yields");
        Mispredicting f;
        ASSERT_TRUE(f.wait_begin());
        ASSERT_EQ(f.m.stage(), "stage=sealing");
        const uint32_t e = epoch_of(kSlot0, 1), load = f.mismatch - 6, target = f.mismatch - 1;
        f.m.begin(e, load, load, target);
        f.m.seal(e, load, target);
        ASSERT_TRUE(f.m.run([&] { return f.m.honest_post(e, target) != nullptr; }));
        EXPECT_TRUE(f.m.toy.logged("rbe: RESIM episode #2 follower slot=0 mismatch=" + std::to_string(load)));
        EXPECT_EQ(f.m.count_sync(0, e), 0) << "the lower seat's BEGIN is not declined";
        f.m.post(e, target, f.m.honest_post(e, target)->post_digest);
        f.m.sync(3, e, load, load, target);
        ASSERT_TRUE(f.m.run([&] { return f.m.toy.logged("RB correction retried tick=" + std::to_string(f.mismatch)); }));
        ASSERT_TRUE(f.m.run([&] { return f.m.count_sync(1, epoch_of(1, 2)) > 0; }));
        EXPECT_EQ(f.m.last_sync(1)->rb_words[0], f.mismatch) << "its own correction opens again";
    }
    {
        SCOPED_TRACE("the honest side in seat 0 declines");
        Mispredicting f(Seating{0, 2});
        ASSERT_TRUE(f.wait_begin());
        ASSERT_EQ(f.epoch, epoch_of(kSlot0, 1));
        const uint32_t e = epoch_of(1, 1);
        f.m.begin(e, f.mismatch - 1, f.mismatch - 6, f.mismatch - 1);
        ASSERT_TRUE(f.m.run([&] { return f.m.count_sync(0, e) > 0; }));
        EXPECT_TRUE(f.m.toy.logged("RB follow refused epoch=9 — busy in sealing (ours epoch=8)"));
        f.m.run([] { return false; }, 100);
        EXPECT_EQ(f.m.stage(), "stage=sealing");
        EXPECT_FALSE(f.m.toy.logged("rbe: RESIM episode #2")) << "its own episode stays the only one";
    }
}

// Our episode is refused with a NACK at a frontier four ticks below its load. From a higher seat
// that says it owes a correction there and can follow only a span that covers it: we open again
// at once from the tick after the frontier, instead of cooling down and opening the same load it
// refuses again. From a lower seat it is mostly "busy" in an episode of its own that we are about
// to follow: we cool down as before.
TEST(TarnRbScripted, NackBelowOurLoadFromAHigherSeatOpensAgainFromItsFrontier) {
    for (const int honest : {0, 1}) {
        SCOPED_TRACE(honest == 0 ? "NACK from seat 1" : "NACK from seat 0");
        Mispredicting f(Seating{honest, 2});
        ASSERT_TRUE(f.wait_begin());
        const uint32_t ours = static_cast<uint32_t>(honest);
        const uint32_t load = f.m.first_sync_from_honest(1, ours)->rb_words[1], frontier = load - 4;
        const uint32_t nacked_at = f.m.sim();
        f.m.sync(0, f.epoch, f.mismatch, load, frontier);
        const auto again = [&]() -> const TarnMessage* {
            for (const auto& g : f.m.got)
                if (g->tag == TARN_MSG_RB_SYNC && g->rb_op == 1 && (g->rb_epoch & 7u) == ours && g->rb_epoch != f.epoch)
                    return g.get();
            return nullptr;
        };
        ASSERT_TRUE(f.m.run([&] { return again() != nullptr; }, 6000));
        if (honest == 0) {
            EXPECT_LE(again()->rb_words[1], frontier + 1) << "the span covers the peer's correction";
            EXPECT_LE(f.m.sim(), nacked_at + 2) << "with no cooldown";
            EXPECT_TRUE(f.m.toy.logged("below our load=" + std::to_string(load)));
        } else {
            EXPECT_GE(f.m.sim(), nacked_at + 30) << "after the cooldown";
            EXPECT_FALSE(f.m.toy.logged("opening again from"));
        }
    }
}

TEST(TarnRbScripted, PeerAbortOfClassZeroReopensAtOnceOthersAfterThirtyTicks) {
    for (uint32_t cls : {0u, 1u}) {
        SCOPED_TRACE(cls);
        Mispredicting f;
        ASSERT_TRUE(f.wait_begin());
        f.m.sync(2, f.epoch, cls, 0, 0);
        ASSERT_TRUE(f.m.run([&] { return f.m.toy.logged("(peer aborted)"); }));
        const uint32_t dropped_at = f.m.sim();
        ASSERT_TRUE(f.m.run([&] { return f.m.toy.logged("RB correction retried tick=" + std::to_string(f.mismatch)); },
                            8000));
        if (cls == 0) {
            EXPECT_LE(f.m.sim(), dropped_at + 2);
        } else {
            EXPECT_GE(f.m.sim(), dropped_at + 30);
        }
    }
}

// Tick 30's frame commit is lost, or first comes with another digest (a peer's pre-replay one whose
// replayed commit was lost): either way it is asked for, and the answer lets confirmation pass.
TEST(TarnRbScripted, ALostFrameCommitIsAskedForAndConfirmationPassesIt) {
    struct Case {
        bool hold, stale;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.hold ? "hold " : "") + (c.stale ? "stale" : "lost"));
        const bool hold = c.hold;
        Match m;
        bool skipped = false;
        if (c.stale)
            m.echo_digest = [&](uint32_t t, uint32_t d) { return t == 30 && !std::exchange(skipped, true) ? ~d : d; };
        else
            m.skip_echo = [&](uint32_t t) { return t == 30 && !std::exchange(skipped, true); };
        if (hold) tarn_rb_driver_set_hold(m.driver, 31);
        ASSERT_TRUE(m.play_to(31));
        const uint32_t passed_at = m.toy.clock_ms;
        ASSERT_TRUE(m.run([&] {
            for (const auto& [t, at] : m.requests)
                if (t == 30) return true;
            return false;
        }));
        for (const auto& [t, at] : m.requests)
            if (t == 30) {
                EXPECT_LE(at - passed_at, 60u) << "asked within about 50 ms";
            }
        EXPECT_TRUE(m.run([&] { return tarn_rb_driver_confirmed_through(m.driver) >= 30; }));
    }
}

TEST(TarnRbScripted, BootDigestThatNeverArrivesHoldsTickOneForFourSeconds) {
    Match m;
    m.skip_echo = [](uint32_t t) { return t == 0; };
    m.answer_requests = false;
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB boot digest wait — ours="); }));
    const uint32_t waited_from = m.toy.clock_ms;
    ASSERT_TRUE(m.run([&] { return m.sim() >= 2; }, 8000));
    EXPECT_GE(m.toy.clock_ms - waited_from, 4000u);
    EXPECT_TRUE(m.toy.logged("RB boot digest TIMED OUT after 4000 ms — starting UNVERIFIED (seats 1 never sent tick 0)"));
}

// Our first input bundles are lost (sent before the peer's resync, say), and the peer runs a tick
// only once it holds our input for it, acknowledging the highest of our ticks it holds. With D 3
// a bundle at sim 1 starts at tick 1 by its size alone: tick 0 must still reach the peer, and the
// boot digest be agreed without the four-second wait.
TEST(TarnRbScripted, BootDigestIsAgreedWhenOurFirstBundlesAreLost) {
    Match m(TARN_RB_REPLAY_INCREMENTAL, Seating{1, 2, 3});
    m.echo_digests = false;
    m.answer_requests = false;
    std::set<uint32_t> held;
    std::set<uint32_t> committed;
    size_t seen = 0;
    bool listening = false;
    const uint32_t from = m.toy.clock_ms;
    // The peer's side of each step: what it takes of ours, what it acknowledges, what it runs.
    const auto peer = [&] {
        for (; seen < m.got.size(); ++seen) {
            const TarnMessage& g = *m.got[seen];
            if (g.tag != TARN_MSG_INPUT || !listening) continue;
            for (int i = 0; i < g.frame_count; ++i) held.insert(g.frames[i].tick);
        }
        listening = m.sim() >= 1; // everything sent before we admitted tick 0 is lost
        if (!held.empty() && *held.rbegin() != m.tip_ack) {
            m.tip_ack = *held.rbegin();
            m.input(m.inputs_through - 1);
        }
        for (const auto& [t, digest] : m.honest_digests)
            if (held.count(t) != 0 && committed.insert(t).second) m.frame_commit(t, digest);
        return m.toy.logged("RB boot digest agreed") || m.toy.logged("RB boot digest TIMED OUT");
    };
    ASSERT_TRUE(m.run(peer, 6000));
    EXPECT_TRUE(m.toy.logged("RB boot digest agreed")) << "our tick 0 never reached the peer";
    EXPECT_LT(m.toy.clock_ms - from, 1000u);
    EXPECT_EQ(held.count(0), 1u);
}

struct ModsetCase {
    const char* what;
    bool host_sends;
    int verdict;
    const char* logged;
    const char* refusal;
};

int g_verdict = 0;

TEST(TarnRbScripted, ModSetAgreementOfAGuest) {
    const ModsetCase cases[] = {
        {"agreed", true, 0, "host mod set accepted:\nMODS A", nullptr},
        {"refused with the reason", true, 1,
         "MOD SET NOT AGREED — no such mod. Your settings were NOT changed; this build cannot run the host's set at "
         "all. Host wants:\nMODS A",
         "mod_set_not_agreed"},
        {"a silent host", false, 0, "MOD SET NOT AGREED — the host never published one (an older build does not send it)",
         "mod_set_not_agreed"},
    };
    for (const ModsetCase& c : cases) {
        SCOPED_TRACE(c.what);
        Match m;
        g_verdict = c.verdict;
        tarn_rb_driver_set_modset(
            m.driver, "MODS B",
            [](const char*, char* reason, int capacity) {
                if (g_verdict != 0) std::snprintf(reason, static_cast<size_t>(capacity), "no such mod");
                return g_verdict;
            },
            nullptr);
        ASSERT_EQ(tarn_rb_driver_start(m.driver, &m.toy.config, &m.toy.table), 1);
        if (c.host_sends) m.modset("MODS A");
        ASSERT_TRUE(m.run([&] { return m.toy.logged(c.logged); }, 6000));
        if (c.refusal != nullptr) {
            EXPECT_STREQ(tarn_rb_driver_refusal(m.driver), c.refusal);
            EXPECT_EQ(m.toy.lobby_calls, 1);
            const uint32_t at = m.sim();
            m.run([] { return false; }, 200);
            EXPECT_EQ(m.sim(), at) << "nothing is admitted after the refusal";
            EXPECT_STREQ(tarn_rb_driver_stall_tag(m.driver), "refused");
        } else {
            EXPECT_TRUE(m.play_to(20));
        }
    }
}

// The host publishes its set and waits for every guest's verdict.
TEST(TarnRbScripted, ModSetAgreementOfTheHost) {
    struct Case {
        const char* what;
        int ack; // -1: the guest never answers
        const char* logged;
        const char* refusal;
    };
    const Case cases[] = {
        {"agreed", 0, "peer confirmed the mod set (seat 1)", nullptr},
        {"refused with the reason", 1, "MOD SET NOT AGREED — peer (seat 1) reports: no such mod.",
         "mod_set_not_agreed"},
        {"a silent guest", -1,
         "MOD SET NOT AGREED — the peer never confirmed it (seats 0 of 2 answered; an older build cannot answer)",
         "mod_set_not_agreed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Match m(TARN_RB_REPLAY_INCREMENTAL, Seating{0, 2});
        tarn_rb_driver_set_modset(m.driver, "MODS A", nullptr, nullptr);
        ASSERT_EQ(tarn_rb_driver_start(m.driver, &m.toy.config, &m.toy.table), 1);
        const uint32_t started = m.toy.clock_ms;
        ASSERT_TRUE(m.run([&] {
            for (const auto& g : m.got)
                if (g->tag == TARN_MSG_MODSET) return std::string(g->modset_text) == "MODS A";
            return false;
        }));
        if (c.ack >= 0) m.modset_ack(static_cast<uint8_t>(c.ack), c.ack != 0 ? "no such mod" : "");
        ASSERT_TRUE(m.run([&] { return m.toy.logged(c.logged); }, 6000));
        if (c.refusal == nullptr) {
            EXPECT_EQ(tarn_rb_driver_refusal(m.driver), nullptr);
            EXPECT_TRUE(m.play_to(20));
            continue;
        }
        EXPECT_STREQ(tarn_rb_driver_refusal(m.driver), c.refusal);
        EXPECT_EQ(m.toy.lobby_calls, 1);
        if (c.ack < 0) {
            EXPECT_GE(m.toy.clock_ms - started, 4000u);
        }
        const uint32_t at = m.sim();
        m.run([] { return false; }, 200);
        EXPECT_EQ(m.sim(), at) << "nothing is admitted after the refusal";
    }
}

TEST(TarnRbScripted, StandingDigestMismatchWithOnePeerLatchesTheFirstTick) {
    Match m;
    m.echo_digest = [](uint32_t t, uint32_t d) { return t >= 20 && t < 40 ? d ^ 1u : d; };
    m.answer_requests = false;
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB chain stall tick=20 "); }, 8000, 10));
    EXPECT_TRUE(m.toy.logged("ADVISORY: not acted on."));
    EXPECT_EQ(tarn_rb_driver_diverged_at(m.driver), 20u);
}

// A host that runs far faster than the settle time: the mismatching tick leaves the digest window
// long before the settle is over. A mismatch that stands there is still the divergence; a single
// odd tick with every later one equal is a gap that heals.
TEST(TarnRbScripted, MismatchThatLeavesTheDigestWindowBeforeTheSettle) {
    struct Case {
        const char* name;
        uint32_t last_wrong;
        uint32_t diverged_at;
    };
    const Case cases[] = {
        {"every later tick differs", ~0u, 20},
        {"only that tick differs", 20, TARN_RB_NOT_DIVERGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Match m;
        m.echo_digest = [&](uint32_t t, uint32_t d) { return t >= 20 && t <= c.last_wrong ? d ^ 1u : d; };
        m.answer_requests = false;
        const uint32_t far = 20 + TARN_HC_WINDOW + 400; // the settle is 300 ms at 1 ms a tick
        ASSERT_TRUE(m.run([&] { return m.sim() >= far; }, 8000, 1));
        EXPECT_EQ(tarn_rb_driver_diverged_at(m.driver), c.diverged_at);
        EXPECT_EQ(m.toy.logged("RB chain stall tick=20 "), c.diverged_at == 20u);
    }
}

// A peer that aborts, on our NACK or on its own, cools down for 30 ticks before it opens again: a
// mismatch it is to repair stands here meanwhile and is no divergence until that is over.
TEST(TarnRbScripted, MismatchStandingWhileThePeerCoolsDownIsNoDivergence) {
    for (const bool nacked : {true, false}) {
        SCOPED_TRACE(nacked ? "our NACK" : "its abort");
        Match m;
        ASSERT_TRUE(m.play_to(40));
        const uint32_t e = epoch_of(kSlot0, 1);
        if (nacked) {
            m.begin(e, 35, 35, 80); // our rows past sim + D do not exist yet: refused
            ASSERT_TRUE(m.run([&] { return m.count_sync(0, e) > 0; }));
            ASSERT_TRUE(m.toy.logged("RB follow refused epoch=8 span=35..80 — no local row at tick="));
        } else {
            m.sync(2, e, 1, 40, 0); // an episode of its own we never saw
            m.run([] { return false; }, 2);
        }
        const uint32_t cooling_from = m.sim(), wrong = cooling_from + 1;
        m.echo_digest = [&](uint32_t t, uint32_t d) { return t >= wrong && t < wrong + 8 ? d ^ 1u : d; };
        m.answer_requests = false;
        ASSERT_TRUE(m.run([&] { return m.sim() >= cooling_from + 25; }, 4000, 40));
        EXPECT_FALSE(m.toy.logged("RB chain stall"));
        EXPECT_EQ(tarn_rb_driver_diverged_at(m.driver), TARN_RB_NOT_DIVERGED);
        // Nothing repairs it after the cooldown either: then it is one.
        ASSERT_TRUE(m.run([&] { return m.toy.logged("RB chain stall tick=" + std::to_string(wrong) + " "); }, 4000, 40));
        EXPECT_EQ(tarn_rb_driver_diverged_at(m.driver), wrong);
    }
}

// A mismatch that the peer is to repair after a cooldown, counted in its own ticks by a peer that
// may be behind ours by the input delay plus the prediction depth (2 + 6 here). Lost, its abort
// leaves us the tick: it found its correction at most a prediction depth after it. When its abort
// arrives (20 ticks on), its cooldown runs from there. Until then in our ticks a standing mismatch
// is no divergence; one that stands past it is.
TEST(TarnRbScripted, MismatchWhileALaggingPeerCoolsDownIsNoDivergence) {
    struct Case {
        const char* what;
        bool abort_arrives;
        uint32_t quiet_for; // ticks past the wrong one
    };
    const Case cases[] = {{"its abort is lost", false, 30 + 2 + 2 * 6 - 1}, {"its abort arrives", true, 20 + 30 + 8 - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Match m;
        ASSERT_TRUE(m.play_to(40));
        const uint32_t wrong = m.sim() + 1;
        m.echo_digest = [&](uint32_t t, uint32_t d) { return t >= wrong && t < wrong + 8 ? d ^ 1u : d; };
        m.answer_requests = false;
        // 60 ms a tick: the 300 ms settle is five ticks.
        ASSERT_TRUE(m.run([&] { return m.sim() >= wrong + 20; }, 4000, 60));
        if (c.abort_arrives) m.sync(2, epoch_of(kSlot0, 1), 1, wrong + 12, 0);
        ASSERT_TRUE(m.run([&] { return m.sim() >= wrong + c.quiet_for; }, 4000, 60));
        EXPECT_FALSE(m.toy.logged("RB chain stall"));
        ASSERT_TRUE(m.run([&] { return m.toy.logged("RB chain stall tick=" + std::to_string(wrong) + " "); }, 4000, 60));
        EXPECT_EQ(tarn_rb_driver_diverged_at(m.driver), wrong);
    }
}

TEST(TarnRbScripted, TipNotRestoredLatchesTheLiveTip) {
    Match m;
    ASSERT_TRUE(m.play_to(60));
    const uint32_t e = epoch_of(kSlot0, 1);
    m.baseline(e, 40, 0xBAD); // held, then compared right after our load: a fork, the episode aborts
    m.run([] { return false; }, 50);
    m.toy.loads_left = 1;     // the baseline load works, the live tip's does not
    m.begin(e, 40, 40, 50);
    m.seal(e, 40, 50);
    ASSERT_TRUE(m.run([&] { return m.toy.logged("RB tip NOT restored — no snapshot at tick "); }));
    EXPECT_NE(tarn_rb_driver_diverged_at(m.driver), TARN_RB_NOT_DIVERGED);
    EXPECT_GE(tarn_rb_driver_diverged_at(m.driver), 60u);
}

}  // namespace

namespace {

// A hostile peer: random well-formed RB_* messages of any epoch, operation, slot, tick, span and
// offset for TARN_RB_FUZZ_SECONDS (2 by default) against an honest driver. The sanitizers watch
// every access; the driver must keep playing or stand in one of its own refusals or aborts.
TEST(TarnRbScripted, HostilePeerFuzz) {
    const char* env = std::getenv("TARN_RB_FUZZ_SECONDS");
    const uint64_t seconds = env != nullptr ? std::strtoull(env, nullptr, 10) : 2;
    Match m;
    ASSERT_TRUE(m.play_to(20));
    uint64_t x = 0x243F6A8885A308D3ull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<uint32_t>(x >> 16);
    };
    auto tick = [&] {
        const uint32_t r = next();
        return r % 4 == 0 ? r : m.sim() + r % 160 - 80; // near our sim, or anywhere
    };
    const uint64_t end = tarn_os_monotonic_ms() + seconds * 1000;
    uint64_t sent = 0;
    while (tarn_os_monotonic_ms() < end) {
        const uint32_t epoch = next() % 3 == 0 ? next() : (next() % 8) | (next() % 40) << 3;
        const uint32_t load = tick(), span = next() % 80;
        switch (next() % 7) {
        case 0:
            m.sync(static_cast<uint8_t>(next() % 10), epoch, tick(), load, load + span, static_cast<uint8_t>(next() % 9),
                   static_cast<uint8_t>(next() % 4));
            break;
        case 1: m.begin(epoch, load + next() % 3, load, load + span); break;
        case 2: m.seal(epoch, load, load + span % 64, static_cast<uint8_t>(next() % 3), (next() % 4) * 24); break;
        case 3: m.baseline(epoch, load, next()); break;
        case 4: m.post(epoch, load + span, next()); break;
        case 5: m.frame_commit(tick(), next()); break;
        default:
            m.send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_rb_resolved(b, c, k, id, 0, tick());
            });
        }
        ++sent;
        for (int i = 0; i < 4; ++i) {
            m.step();
            m.toy.clock_ms += 3;
        }
        m.toy.published.clear();
        if (m.toy.lines.size() > 20000) m.toy.lines.clear();
    }
    EXPECT_GT(sent, 100u);
    // A forged identity refuses the match; anything else leaves the driver playing (a forged
    // BEGIN may rewind it, so progress is not measured in ticks).
    const std::string refusal = tarn_rb_driver_refusal(m.driver) != nullptr ? tarn_rb_driver_refusal(m.driver) : "";
    EXPECT_TRUE(refusal.empty() || refusal == "mod_set_mismatch" || refusal == "boot_digest_mismatch") << refusal;
    if (refusal.empty()) {
        const uint32_t before = m.sim();
        m.feed = true;
        m.run([&] { return m.sim() > before + 10; }, 4000, 3);
        EXPECT_GT(m.sim(), before) << "the honest side plays on";
    }
}

}  // namespace
