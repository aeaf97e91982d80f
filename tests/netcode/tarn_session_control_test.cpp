// The rollback control queues: a scripted host sends crafted, epoch-tagged messages to a running
// joiner session, which queues them by their duplicate and overflow rules.
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"

#include "scripted_peer.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using netcode_test::ScriptedPeer;
using netcode_test::SessionPeer;

// Brings a joiner session to running against a scripted host, then lets a test send it single
// control messages. The constructor uses EXPECT_TRUE because the ASSERT macros return from the
// function, which a constructor does not allow.
struct ControlFixture {
    SessionPeer joiner{1, 2, 4};
    ScriptedPeer host{0};
    ControlFixture() { EXPECT_TRUE(run_joiner_with_scripted_host(joiner, host)); }

    // Encodes a message and, if byte 4 marks it as a rollback control message, adds the epoch tag
    // within the same buffer of capacity c. Other messages, such as the mod-set text, go out as
    // encoded. The default epoch 0 is the one the session holds until a hard resync.
    template <typename Encode>
    void send_tagged(Encode encode, uint16_t epoch = 0) {
        host.send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            int n = encode(b, c, k, id);
            return tarn_proto_is_rb_control(b[4]) ? tarn_proto_tag_rb_epoch(b, static_cast<size_t>(n), c, epoch) : n;
        });
    }
    // Datagrams arrive in their own time, so one pump may miss some; twenty rounds of pump and
    // short wait let the session take in what was sent. Tests call this before they look at a
    // queue or a counter.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            tarn_session_pump(joiner.session);
            tarn_session_wait_recv(joiner.session, 1);
        }
    }
    // Only the epoch, the word and the sender vary, so two calls with the same three values make a
    // duplicate.
    void sync(uint32_t epoch, uint32_t word, uint8_t from = 0) {
        send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_sync(b, c, k, id, from, 0, 1, 0, epoch, word, 0, 0);
        });
    }
    void post(uint32_t epoch, uint32_t target, uint32_t digest) {
        send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_post(b, c, k, id, 0, 1, epoch, target, digest, 0);
        });
    }
};

// Counts by taking, so the queue is empty afterwards and a second call would return 0.
int count_sync(TarnSession* s) {
    int n = 0;
    while (tarn_session_take_rb_sync(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) ++n;
    return n;
}

TEST(TarnSessionControl, RbSyncQueueDropsWhenFullAndLogs) {
    ControlFixture f;
    // The drop lines are written while the session is pumped, so the capture has to start before
    // the first settle.
    testing::internal::CaptureStderr();
    // The queue holds 32 entries: words 0 to 31 fill it and word 32 is the one drop.
    for (uint32_t i = 0; i < 33; ++i) f.sync(1, i);
    f.sync(1, 0); // a duplicate of a queued entry is not queued again nor counted
    f.settle();
    EXPECT_EQ(tarn_session_rb_ctrl_dropped(f.joiner.session), 1u);
    // 63 more distinct words meet a queue that is still full, which takes the drop count from 1 to
    // 64.
    for (uint32_t i = 100; i < 163; ++i) f.sync(1, i);
    f.settle();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tarn_session_rb_ctrl_dropped(f.joiner.session), 64u);
    size_t lines = 0;
    // Each search starts one past the last hit, so every line is counted once. Two lines for 64
    // drops show that the log is thinned, not written per drop.
    for (size_t at = log.find("RB_SYNC dropped"); at != std::string::npos; at = log.find("RB_SYNC dropped", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u);
    // The first 32 entries are still there: a full RB_SYNC queue refuses new entries and does not
    // evict old ones.
    EXPECT_EQ(count_sync(f.joiner.session), 32);
    EXPECT_EQ(tarn_session_rb_last_take_from(f.joiner.session), 0);
}

TEST(TarnSessionControl, QueueRules) {
    {
        SCOPED_TRACE("a second RB_BASELINE of the same sender, epoch and load replaces the digests");
        ControlFixture f;
        // Sender 0, epoch 3 and load 40 are the same both times; only the digests differ, 1 and
        // then 2.
        for (uint32_t d : {1u, 2u}) {
            const uint32_t digests[4] = {d, d, d, d};
            f.send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_rb_baseline(b, c, k, id, 0, 3, 40, digests);
            });
        }
        f.settle();
        uint32_t d0 = 0;
        EXPECT_EQ(tarn_session_take_rb_baseline(f.joiner.session, nullptr, nullptr, &d0, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(d0, 2u);
        // An empty queue after one take shows that the second message overwrote the first entry
        // and was not added beside it.
        EXPECT_EQ(tarn_session_take_rb_baseline(f.joiner.session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }
    {
        SCOPED_TRACE("RB_POST of a newer epoch evicts older heads; an older one is dropped");
        ControlFixture f;
        // Targets 0 to 31 of epoch 5 fill the queue, so the next two posts both meet it full.
        for (uint32_t t = 0; t < 32; ++t) f.post(5, t, t);
        f.settle();
        // Epoch 6 is newer than the head, so it pushes out target 0 and goes in at the end. Epoch
        // 4 is older than what is queued and is turned away. The drop counter rises by only one
        // for the pair.
        f.post(6, 100, 1);
        f.post(4, 200, 1);
        f.settle();
        EXPECT_EQ(tarn_session_rb_ctrl_dropped(f.joiner.session), 1u);
        uint32_t epoch = 0, target = 0;
        ASSERT_EQ(tarn_session_take_rb_post(f.joiner.session, &epoch, &target, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(target, 1u); // the oldest epoch-5 entry went
        // Starts at 1 for the entry taken just above. The loop then takes targets 2 to 31 of epoch
        // 5 and the epoch 6 post, 31 more, for 32 in all. The last call finds nothing and has to
        // leave epoch as it was, so that the final check sees the last entry taken.
        int rest = 1;
        while (tarn_session_take_rb_post(f.joiner.session, &epoch, &target, nullptr, nullptr, nullptr)) ++rest;
        EXPECT_EQ(rest, 32);
        EXPECT_EQ(epoch, 6u);
    }
    {
        SCOPED_TRACE("two RB_RESOLVED of one sender leave the larger tick; 300 commits leave the newest 256");
        ControlFixture f;
        // 90 replaces 70, and 80, though it arrives last, does not lower it.
        for (uint32_t t : {70u, 90u, 80u})
            f.send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_rb_resolved(b, c, k, id, 0, t);
            });
        for (uint32_t t = 0; t < 300; ++t) {
            f.send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
                return tarn_proto_encode_rb_frame_commit(b, c, k, id, 0, t, t * 3);
            });
            // Pumping every 50 messages keeps the datagrams from piling up in the socket's receive
            // buffer, where the system would drop the excess before the queue rules ever saw it.
            if (t % 50 == 0) f.settle();
        }
        f.settle();
        uint32_t tick = 0;
        ASSERT_EQ(tarn_session_take_rb_resolved(f.joiner.session, &tick), 1);
        EXPECT_EQ(tick, 90u);
        EXPECT_EQ(tarn_session_take_rb_resolved(f.joiner.session, &tick), 0);
        int commits = 0;
        uint32_t first = 0;
        while (tarn_session_take_rb_frame_commit(f.joiner.session, &tick, nullptr)) {
            // Only the first take sets this: the oldest commit left is tick 300 - 256 = 44.
            if (commits++ == 0) first = tick;
        }
        EXPECT_EQ(commits, 256);
        EXPECT_EQ(first, 44u);
    }
    {
        SCOPED_TRACE("a mod-set text too long for the buffer is lost");
        ControlFixture f;
        f.send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_modset(b, c, k, id, 0, "mods: one two three");
        });
        f.settle();
        // The text has 19 characters and needs 20 bytes with its end, so 8 are too few. The failed
        // take still removes the text, which is why the larger buffer below gets nothing.
        char small[8];
        EXPECT_EQ(tarn_session_take_modset(f.joiner.session, small, sizeof small), 0);
        char big[64];
        EXPECT_EQ(tarn_session_take_modset(f.joiner.session, big, sizeof big), 0);
    }
    {
        SCOPED_TRACE("with a rollback peer slot set, RB_BASELINE from another slot is ignored, RB_SEAL_ROWS queued");
        ControlFixture f;
        // Both messages below come from slot 2, not from the peer slot 0 set here, so the filter
        // alone explains any difference in how they are treated.
        tarn_session_set_rb_peer_slot(f.joiner.session, 0);
        const uint32_t digests[4] = {1, 2, 3, 4};
        TarnProtoSealRow rows[2] = {{5, 0, 1, 0, 1, 2, 3}, {6, 0, 0, 1, 1, 0, 0}};
        f.send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_baseline(b, c, k, id, 2, 3, 40, digests);
        });
        f.send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_seal_rows(b, c, k, id, 2, 0, 2, 3, 40, 50, 24, rows);
        });
        f.settle();
        EXPECT_EQ(tarn_session_take_rb_baseline(f.joiner.session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        // The take is told no array size, so the array must have room for as many rows as a
        // message can bring.
        TarnRbFrame got[24];
        int count = 0;
        uint32_t offset = 0;
        ASSERT_EQ(tarn_session_take_rb_seal_rows(f.joiner.session, nullptr, nullptr, nullptr, nullptr, &offset, got, &count), 1);
        EXPECT_EQ(count, 2);
        // Rows carry no tick of their own on the wire; the tick is the message's offset plus the
        // row's index, here 24 + 1.
        EXPECT_EQ(got[1].tick, 25u);
        EXPECT_EQ(got[0].buttons, 5);
        EXPECT_EQ(got[0].aux2, 3);
        EXPECT_EQ(got[1].invented, 1);
        // This reports the sender of the message last taken, slot 2, and not the configured peer
        // slot.
        EXPECT_EQ(tarn_session_rb_last_take_from(f.joiner.session), 2);
    }
    {
        SCOPED_TRACE("control messages of another resync epoch never reach a queue");
        ControlFixture f;
        // The session is still at epoch 0, so a message tagged 1 is discarded on arrival and is
        // not kept for later.
        f.send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_resolved(b, c, k, id, 0, 7);
        }, 1);
        f.settle();
        EXPECT_EQ(tarn_session_take_rb_resolved(f.joiner.session, nullptr), 0);
        // The hard resync moves the session to epoch 1 and resets the last sender to -1. The same
        // message, sent again with tag 1, is now accepted.
        tarn_session_hard_resync(f.joiner.session);
        EXPECT_EQ(tarn_session_rb_last_take_from(f.joiner.session), -1);
        f.send_tagged([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_rb_resolved(b, c, k, id, 0, 7);
        }, 1);
        f.settle();
        EXPECT_EQ(tarn_session_take_rb_resolved(f.joiner.session, nullptr), 1);
    }
}

TEST(TarnSessionControl, SendsNeedARunningSession) {
    // This session was never started, so even well-formed sends return -1.
    SessionPeer idle(0, 2, 4);
    const TarnRbFrame rows[1] = {};
    EXPECT_EQ(tarn_session_send_rb_resolved(idle.session, 1), -1);
    EXPECT_EQ(tarn_session_send_rb_seal_rows(idle.session, 0, 0, 0, 0, 0, rows, 1), -1);
    ControlFixture f;
    // On a running session the arguments decide: null rows with a count of 1 and a null mod-set
    // text are refused, while the plain resolved message goes out.
    EXPECT_EQ(tarn_session_send_rb_seal_rows(f.joiner.session, 0, 0, 0, 0, 0, nullptr, 1), -1);
    EXPECT_EQ(tarn_session_send_rb_resolved(f.joiner.session, 1), 0);
    EXPECT_EQ(tarn_session_send_modset(f.joiner.session, nullptr), -1);
}

}  // namespace

namespace {

// The mismatch line is written once per process: ctest runs this case in a process of its own.
TEST(TarnSessionDelayMismatch, LoggedOnceAfterRunningAndNotAdopted) {
    netcode_test::SessionPeer joiner(1, 2, 4);
    netcode_test::ScriptedPeer host(0);
    ASSERT_TRUE(run_joiner_with_scripted_host(joiner, host));
    tarn_session_set_sim_tick(joiner.session, 10);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        // The scripted host announces a delay of 6 to a session already running with 4. Each HELLO
        // gets its own pump rounds, so the session handles three separate mismatches and still has
        // to log one line.
        host.hello(2, 6);
        for (int j = 0; j < 10; ++j) {
            tarn_session_pump(joiner.session);
            tarn_session_wait_recv(joiner.session, 1);
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "tarn: HELLO delay mismatch local=4 peer=6 after RUNNING";
    const size_t first = log.find(line);
    // This must stop the test on failure: npos + 1 wraps to 0, and the search below would then
    // start from the beginning.
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
    // The running delay stays at 4, because inputs are already scheduled with it.
    EXPECT_EQ(tarn_session_committed_delay(joiner.session), 4);
}

}  // namespace

namespace {

struct InputCase {
    const char* what;
    // sim is the joiner's own tick when the frame arrives, and tick is the one the frame carries.
    // With a delay of 4, sim 10 gives a limit of 10 + 4 + 12 = 26, so the second row sits exactly
    // on the edge and is stored.
    uint32_t sim, tick;
    bool stored;
};

// Extra window 4: M = 12, so at sim S a frame beyond S + D + 12 is too far ahead.
constexpr InputCase kInputWindow[] = {
    {"100 ticks ahead is ignored", 10, 110, false},
    {"within D + M ahead is stored", 10, 26, true},
    {"70 behind at sim 200 is ignored", 200, 130, false},
    {"20 behind, above the highest stored, is stored", 200, 180, true},
};

// Sends one valid one-byte frame from slot 0. tip_ack is the highest of the joiner's ticks that
// the host claims to hold, and its default 0 also stands for holding none.
void send_frame(netcode_test::ScriptedPeer& host, uint32_t tick, uint16_t epoch, uint8_t value = 0,
                uint32_t tip_ack = 0) {
    TarnInputSample f{};
    f.tick = tick;
    f.length = 1;
    f.data[0] = value;
    f.valid = 1;
    host.send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_input(b, c, k, id, 0, epoch, tip_ack, &f, 1);
    });
}

void settle(TarnSession* s) {
    for (int i = 0; i < 20; ++i) {
        tarn_session_pump(s);
        tarn_session_wait_recv(s, 1);
    }
}

TEST(TarnSessionInputs, FramesOutsideTheWindowAreIgnored) {
    for (const InputCase& c : kInputWindow) {
        SCOPED_TRACE(c.what);
        // Each row gets a new session, since a frame stored by an earlier row would change the
        // highest stored tick.
        netcode_test::SessionPeer joiner(1, 2, 4);
        netcode_test::ScriptedPeer host(0);
        ASSERT_TRUE(run_joiner_with_scripted_host(joiner, host));
        // The window is measured from the sim tick, so it has to be set before the frame arrives.
        tarn_session_set_sim_tick(joiner.session, c.sim);
        send_frame(host, c.tick, 0);
        settle(joiner.session);
        EXPECT_EQ(tarn_session_peek_remote_input(joiner.session, 0, c.tick, nullptr), c.stored ? 1 : 0);
    }
}

TEST(TarnSessionInputs, AnotherDigestStallsWithDesyncUntilAHardResync) {
    netcode_test::SessionPeer joiner(1, 2, 4);
    netcode_test::ScriptedPeer host(0);
    ASSERT_TRUE(run_joiner_with_scripted_host(joiner, host));
    for (uint32_t t = 0; t < 6; ++t) send_frame(host, t, 0);
    settle(joiner.session);
    EXPECT_EQ(tarn_session_try_admit(joiner.session, 0), 0); // inputs in, no confirmation yet
    // Confirms tick 0 with a digest that does not match the joiner's own. Admission still returns
    // 0, but now because of a desync and not because a confirmation is awaited.
    host.send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
        return tarn_proto_encode_input_confirm(b, c, k, id, 0, 0, 0, 0xDEAD);
    });
    settle(joiner.session);
    EXPECT_EQ(tarn_session_try_admit(joiner.session, 0), 0);
    // Starts at 99, so the 0 checked below must have been written by the call.
    uint32_t tick = 99, local = 0, peer = 0;
    ASSERT_EQ(tarn_session_input_desync(joiner.session, &tick, &local, &peer), 1);
    EXPECT_EQ(tick, 0u);
    EXPECT_EQ(peer, 0xDEADu);
    EXPECT_NE(local, 0xDEADu);
    TarnSessionStats st{};
    tarn_session_get_stats(joiner.session, &st);
    EXPECT_STREQ(tarn_admit_stall_name(static_cast<int>(st.stall_code)), "desync");
    // Clears the desync and moves the session from epoch 0 to 1, so frames are now judged against
    // the new epoch.
    tarn_session_hard_resync(joiner.session);
    EXPECT_EQ(tarn_session_input_desync(joiner.session, nullptr, nullptr, nullptr), 0);
    send_frame(host, 1, 0); // the old epoch
    send_frame(host, 2, 1); // the new one
    settle(joiner.session);
    // Tick 1 was also among the frames stored before the resync, so its absence shows two things:
    // the resync emptied the store, and the late epoch 0 frame did not refill it.
    EXPECT_EQ(tarn_session_peek_remote_input(joiner.session, 0, 1, nullptr), 0);
    EXPECT_EQ(tarn_session_peek_remote_input(joiner.session, 0, 2, nullptr), 1);
}

// A rollback joiner at sim 7 (D 2, a bundle of four ticks: 6..9) whose first bundles were lost.
// The peer acknowledges the highest of our ticks it holds, and one holding none sends 0 too: tick 0
// must go again until a later tick is acknowledged, or the peer never gets it.
TEST(TarnSessionInputs, BundlesCarryTickZeroUntilThePeerAcknowledgesALaterTick) {
    struct AckCase {
        const char* what;
        bool acked;
        uint32_t tip;
        uint32_t first;
    };
    const AckCase cases[] = {
        {"nothing heard", false, 0, 0},
        {"a peer holding none of our ticks", true, 0, 0},
        {"tick 2 held", true, 2, 3},
        {"the head held", true, 9, 6},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.what);
        netcode_test::SessionPeer joiner(1, 2, 2);
        netcode_test::ScriptedPeer host(0);
        ASSERT_TRUE(run_joiner_with_scripted_host(joiner, host));
        // After sim tick 7 with a delay of 2 the newest local tick is 9. A bundle starts just
        // after the acknowledged tick but covers at least the last four: an acknowledgement of 2
        // gives 3 to 9, while one of 9 still gives 6 to 9.
        for (uint32_t t = 0; t <= 7; ++t) {
            tarn_session_set_sim_tick(joiner.session, t);
            tarn_session_prepare_local_tip(joiner.session, t);
        }
        if (c.acked) send_frame(host, 0, 0, 0, c.tip);
        settle(joiner.session);
        // Throws away bundles sent before the acknowledgement was handled, which would still begin
        // at the old tick.
        host.drain();
        uint32_t first = ~0u, last = 0;
        ASSERT_TRUE(host.pump_until(joiner.session, [&](const TarnMessage& m) {
            // Other messages and INPUTs without frames are passed over until a bundle with ticks
            // arrives.
            if (m.tag != TARN_MSG_INPUT || m.frame_count == 0) return false;
            first = m.frames[0].tick;
            last = m.frames[m.frame_count - 1].tick;
            return true;
        }));
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, 9u);
    }
}

TEST(TarnSessionInputs, ARunningHostAnswersReadyWithStart) {
    netcode_test::SessionPeer host(0, 2, 4);
    netcode_test::ScriptedPeer joiner(1);
    ASSERT_TRUE(run_host_with_scripted_joiner(host, joiner));
    // Removes any START left from the handshake, so the one awaited below can only answer the new
    // READY.
    joiner.drain();
    joiner.ready();
    EXPECT_TRUE(joiner.pump_until(host.session, [](const TarnMessage& m) { return m.tag == TARN_MSG_START; }, 500));
    joiner.start(); // a START at a running session changes nothing
    settle(host.session);
    EXPECT_EQ(tarn_session_is_running(host.session), 1);
    EXPECT_EQ(tarn_session_sim_tick(host.session), 0u);
}

}  // namespace
