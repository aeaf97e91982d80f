// Netplay sessions on loopback in one process: configuration, handshake, lockstep admission,
// delay changes, liveness, profiles and crafted datagrams.
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"

#include "session_fixture.h"
#include "udp_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace {

using netcode_test::kSessionId;
using netcode_test::kSessionKey;
using netcode_test::run_until;
using netcode_test::SessionPeer;
using netcode_test::start_pair;
using netcode_test::UdpSocket;

// Runs pairs of sessions against each other over loopback and checks that both ends agree. A test
// builds one SessionPeer per slot, lets the host listen, points the joiner at the host's port and
// steps them through run_until until a condition holds. Agreement is judged by comparing the two
// peers' digests. Strangers are separate sockets that send datagrams built with the protocol's own
// encoders, and silence is produced by shifting the monotonic clock instead of waiting.
bool running_pair(SessionPeer& a, SessionPeer& b) {
    return run_until({&a, &b}, [&] { return tarn_session_is_running(a.session) && tarn_session_is_running(b.session); },
                     0);
}

// `observer` is compared just for a session that was created, so it has no effect in a row with
// `accepted` false.
struct ConfigCase {
    const char* what;
    uint8_t slots, local, observer_param;
    bool accepted, observer;
};

// The local slot may equal the count but not exceed it: with 2 slots, 2 observes and 3 is refused.
// An observer's wire id must not be one of the other players' slots: with 4 slots, 2 is refused
// and 6 accepted. An id of 0 still passes in the two-slot row.
constexpr ConfigCase kConfigs[] = {
    {"one slot", 1, 0, 0, false, false},
    {"nine slots", 9, 0, 0, false, false},
    {"local slot beyond the count", 2, 3, 0, false, false},
    {"local slot equal to the count observes", 2, 2, 0, true, true},
    {"observer wire id inside the player slots", 4, 4, 2, false, true},
    {"observer wire id past the players", 4, 4, 6, true, true},
    {"host of eight", 8, 0, 0, true, false},
};

void sample_nothing(uint32_t, TarnInputSample*, void*) {}
void deliver_nothing(uint32_t, const TarnInputSample*, int, void*) {}

TEST(TarnSession, ConfigurationsAreCheckedAtCreate) {
    for (const ConfigCase& c : kConfigs) {
        SCOPED_TRACE(c.what);
        TarnSessionConfig config{};
        config.slot_count = c.slots;
        config.local_slot = c.local;
        config.observer_param = c.observer_param;
        TarnSessionCallbacks cb{};
        cb.sample = &sample_nothing;
        cb.deliver = &deliver_nothing;
        TarnSession* s = tarn_session_create(&config, &cb);
        EXPECT_EQ(s != nullptr, c.accepted);
        if (s != nullptr) {
            EXPECT_EQ(tarn_session_is_observer(s), c.observer ? 1 : 0);
        }
        tarn_session_destroy(s);
    }
    // Two slots with local slot 0 would make a valid host, so the refusal comes from the absent
    // sample callback.
    TarnSessionConfig config{};
    config.slot_count = 2;
    TarnSessionCallbacks no_sampler{};
    no_sampler.deliver = &deliver_nothing;
    EXPECT_EQ(tarn_session_create(&config, &no_sampler), nullptr);
    EXPECT_STREQ(tarn_admit_stall_name(9), "unknown");
    EXPECT_STREQ(tarn_admit_stall_name(6), "wait_remote_input");
}

TEST(TarnSession, JoinerAdoptsTheHostDelayAndThePairRunsInLockstep) {
    // The requested delays differ on purpose: had both sides asked for 6, the check below could
    // not tell adoption from the joiner's own setting.
    SessionPeer host(0, 2, 6), joiner(1, 2, 4);
    ASSERT_TRUE(start_pair(host, joiner));
    ASSERT_TRUE(running_pair(host, joiner));
    EXPECT_EQ(tarn_session_committed_delay(joiner.session), 6);
    // With a delay of 6, input sampled at tick 0 is due at tick 6. Ticks 0 to 5 therefore have no
    // sampled input and must already hold empty ones, or lockstep could not admit the first tick.
    for (uint32_t t = 0; t < 6; ++t) {
        TarnInputSample s{};
        ASSERT_EQ(tarn_session_peek_input(joiner.session, 1, t, &s), 1) << t;
        EXPECT_EQ(s.length, 0);
    }
    // 300 is both the goal and the limit; the stats below expect exactly 300 admitted ticks, so
    // neither side may run past it.
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 300 && joiner.delivered >= 300; }, 300));
    EXPECT_EQ(host.digests, joiner.digests);
    TarnSessionStats stats{};
    tarn_session_get_stats(host.session, &stats);
    EXPECT_EQ(stats.running, 1u);
    EXPECT_EQ(stats.admitted_ticks, 300u);
    EXPECT_STREQ(stats.transport_name, "lan");
    EXPECT_EQ(stats.desync, 0u);
}

TEST(TarnSession, DelayChangeAppliesOnBothAtTheAgreedTick) {
    SessionPeer host(0, 2, 6), joiner(1, 2, 6);
    ASSERT_TRUE(start_pair(host, joiner));
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 40 && joiner.delivered >= 40; }, 40));
    const uint32_t sim = tarn_session_sim_tick(joiner.session);
    ASSERT_EQ(tarn_session_request_delay_change(joiner.session, 9), 1);
    // Twice the current delay plus 8 ticks of lead, counted from the tick at which the joiner
    // asks: a request at tick 40 applies at 40 + 12 + 8 = 60.
    const uint32_t apply_at = sim + 2 * 6 + 8;
    // The condition is an equality, so the limit of apply_at - 1 matters: a host that stepped
    // beyond that tick would no longer meet it.
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return tarn_session_sim_tick(host.session) == apply_at - 1; },
                          apply_at - 1));
    // The host may get there first, so the joiner is run alone up to the same tick before the two
    // delays are read.
    ASSERT_TRUE(run_until({&joiner}, [&] { return tarn_session_sim_tick(joiner.session) == apply_at - 1; },
                          apply_at - 1));
    EXPECT_EQ(tarn_session_committed_delay(host.session), 6);
    EXPECT_EQ(tarn_session_committed_delay(joiner.session), 6);
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 200 && joiner.delivered >= 200; }, 200));
    EXPECT_EQ(tarn_session_committed_delay(host.session), 9);
    EXPECT_EQ(tarn_session_committed_delay(joiner.session), 9);
    EXPECT_EQ(host.digests, joiner.digests);
    EXPECT_EQ(tarn_session_request_delay_change(joiner.session, 9), 0); // nothing changes
    EXPECT_EQ(tarn_session_request_delay_change(joiner.session, 25), 1); // clamped to 20
    tarn_session_pump(joiner.session);
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 300 && joiner.delivered >= 300; }, 300));
    EXPECT_EQ(tarn_session_committed_delay(host.session), 20);
    EXPECT_EQ(host.digests, joiner.digests);
}

TEST(TarnSession, LivenessReadsTheMonotonicClock) {
    SessionPeer host(0, 2, 4), joiner(1, 2, 4);
    ASSERT_EQ(tarn_session_start_lan(host.session, "127.0.0.1:0", nullptr), 0);
    // Never heard: 60 x 2000 ms = 120 s of grace, not 90 s.
    tarn_os_test_shift_monotonic_ms(119000);
    EXPECT_EQ(tarn_session_peer_disconnected(host.session, 2000), 0);
    EXPECT_EQ(tarn_session_peer_disconnected(host.session, 1000), 1); // max(90 s, 60 s)
    // The silence now totals 121 s, just past the 120 s that a 2000 ms timeout grants.
    tarn_os_test_shift_monotonic_ms(2000);
    EXPECT_EQ(tarn_session_peer_disconnected(host.session, 2000), 1);
    EXPECT_EQ(tarn_session_peer_disconnected(host.session, 0), 0);
    ASSERT_EQ(tarn_session_start_lan(joiner.session, "127.0.0.1:0", host.address().c_str()), 0);
    ASSERT_TRUE(running_pair(host, joiner));
    EXPECT_EQ(tarn_session_peer_disconnected(host.session, 2000), 0);
    EXPECT_EQ(tarn_session_peer_slot_disconnected(host.session, 1, 2000), 0);
    EXPECT_GE(tarn_session_peer_rx_age_ms(host.session, 1), 0);
    EXPECT_EQ(tarn_session_peer_rx_age_ms(host.session, 0), -1);
    // The peer has been heard by now, so the plain timeout applies instead of the 60-fold grace:
    // 2500 ms of silence exceeds 2000 ms.
    tarn_os_test_shift_monotonic_ms(2500);
    EXPECT_EQ(tarn_session_peer_disconnected(host.session, 2000), 1);
    EXPECT_EQ(tarn_session_disconnected_peers(host.session, 2000), 0x2u);
    EXPECT_GE(tarn_session_peer_rx_age_ms(host.session, 1), 2500);
    tarn_session_touch_peer_liveness(host.session);
    EXPECT_EQ(tarn_session_peer_disconnected(host.session, 2000), 0);
    ASSERT_EQ(tarn_session_send_bye(joiner.session), 0);
    ASSERT_TRUE(run_until({&host}, [&] { return tarn_session_peer_gone(host.session, 1) == 1; }, 0));
    EXPECT_EQ(tarn_session_peer_gone_mask(host.session), 0x2u);
    // A peer that said goodbye counts as disconnected even with a timeout of 0, which gave 0 above
    // for mere silence.
    EXPECT_EQ(tarn_session_peer_disconnected(host.session, 0), 1);
}

TEST(TarnSession, ProfileRoundAgreesOnLevelAndValue) {
    SessionPeer host(0, 2, 4), joiner(1, 2, 4);
    // Element 2 is a bit set of levels: 0b1011 and 0b0011 share bits 0 and 1, and the higher one,
    // 1, is the level expected below. Bit 3 is set by the host alone, so it cannot be agreed on.
    const uint32_t host_profile[4] = {1, 2, 0b1011, 7};
    const uint32_t joiner_profile[4] = {1, 3, 0b0011, 9};
    ASSERT_EQ(tarn_session_profiles_begin(host.session, 5, host_profile), 0);
    ASSERT_EQ(tarn_session_profiles_begin(joiner.session, 5, joiner_profile), 0);
    EXPECT_EQ(tarn_session_profiles_begin(joiner.session, 5, joiner_profile), -1); // one round at a time
    ASSERT_TRUE(start_pair(host, joiner));
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 20 && joiner.delivered >= 20; }, 20));
    uint32_t level_a = 0, level_b = 0, value_a = 0, value_b = 0;
    EXPECT_EQ(tarn_session_profiles_status(host.session, &level_a, &value_a), 1);
    EXPECT_EQ(tarn_session_profiles_status(joiner.session, &level_b, &value_b), 1);
    EXPECT_EQ(level_a, 1u);
    EXPECT_EQ(level_a, level_b);
    EXPECT_EQ(value_a, value_b);
    uint32_t seen[4] = {};
    EXPECT_EQ(tarn_session_profiles_peer(host.session, 1, seen), 1);
    EXPECT_EQ(seen[3], 9u);
}

TEST(TarnSession, FailedProfileRoundStaysNotRunning) {
    SessionPeer host(0, 2, 4), joiner(1, 2, 4);
    // The two sets still share bit 0, so it is the differing kind, 5 against 6, that keeps the
    // round from settling, not a lack of common levels.
    const uint32_t levels_one[4] = {0, 0, 0b011, 0};
    const uint32_t levels_two[4] = {0, 0, 0b101, 0};
    ASSERT_EQ(tarn_session_profiles_begin(host.session, 5, levels_one), 0);
    ASSERT_EQ(tarn_session_profiles_begin(joiner.session, 6, levels_two), 0); // another kind: never agrees
    ASSERT_TRUE(start_pair(host, joiner));
    ASSERT_TRUE(running_pair(host, joiner));
    // A condition that is never true makes the run use up its time, so its result is ignored. The
    // handshake is already complete here; zero delivered ticks means that the unsettled round
    // holds back admission.
    run_until({&host, &joiner}, [] { return false; }, 10, 400);
    EXPECT_EQ(host.delivered, 0u);
    TarnSessionStats stats{};
    tarn_session_get_stats(host.session, &stats);
    EXPECT_STREQ(tarn_admit_stall_name(static_cast<int>(stats.stall_code)), "not_running");
    EXPECT_NE(tarn_session_profiles_status(host.session, nullptr, nullptr), 1);
}

// Crafted datagrams with the right key and session and a good checksum.
struct Crafted {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(TARN_PROTO_MAX_DATAGRAM);
    template <typename F>
    explicit Crafted(F encode) {
        // The encoder gets the full capacity, because its arguments are evaluated before resize
        // runs; the vector then shrinks to the returned length.
        bytes.resize(static_cast<size_t>(encode(bytes.data(), bytes.size(), kSessionKey, kSessionId)));
    }
};

TEST(TarnSession, StrangersBeforeTheJoinerAreNeitherAdoptedNorHandled) {
    SessionPeer host(0, 2, 6), joiner(1, 2, 6);
    ASSERT_EQ(tarn_session_start_lan(host.session, "127.0.0.1:0", nullptr), 0);
    UdpSocket stranger("127.0.0.2");
    const TarnSockAddr to = netcode_test::loopback("127.0.0.1", tarn_session_local_port(host.session));
    // The three HELLOs fail on their content: a count of 3 where the host has 2, slot 0, which is
    // the host's own, and slot 2, which is past the last player. READY, BYE and the input name the
    // right slot 1 but come from an address that has sent no acceptable HELLO.
    const std::vector<Crafted> crafted = {
        Crafted([](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_hello(b, c, k, id, 1, 3, 6); }),
        Crafted([](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_hello(b, c, k, id, 0, 2, 6); }),
        Crafted([](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_hello(b, c, k, id, 2, 2, 6); }),
        Crafted([](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_ready(b, c, k, id, 1); }),
        Crafted([](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_bye(b, c, k, id, 1); }),
        Crafted([](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            TarnInputSample f{};
            f.tick = 0;
            f.valid = 1;
            return tarn_proto_encode_input(b, c, k, id, 1, 0, 0, &f, 1);
        }),
    };
    for (const Crafted& d : crafted) stranger.send_to(to, d.bytes.data(), d.bytes.size());
    run_until({&host}, [] { return false; }, 0, 100);
    TarnSessionStats stats{};
    tarn_session_get_stats(host.session, &stats);
    // This counter leaves out datagrams that were read but refused, so it stays at 0 after six
    // arrivals.
    EXPECT_EQ(stats.datagrams_received, 0u);
    EXPECT_EQ(stats.bye_received, 0u);
    EXPECT_EQ(tarn_session_is_running(host.session), 0);
    // Had a stranger been adopted as the peer, the joiner would be shut out and the 100 ticks
    // would not come.
    ASSERT_EQ(tarn_session_start_lan(joiner.session, "127.0.0.1:0", host.address().c_str()), 0);
    ASSERT_TRUE(run_until({&host, &joiner}, [&] { return host.delivered >= 100 && joiner.delivered >= 100; }, 100));
    EXPECT_EQ(host.digests, joiner.digests);
}

// Garbage, foreign sessions and HELLOs of another session id or slot count from a third socket.
void flood(const UdpSocket& from, const TarnSockAddr& to, int count, uint32_t seed) {
    uint8_t d[TARN_PROTO_MAX_DATAGRAM];
    for (int i = 0; i < count; ++i) {
        int n = 0;
        switch ((static_cast<uint32_t>(i) + seed) % 4) {
        case 0:
            n = 40 + i % 200;
            for (int j = 0; j < n; ++j) d[j] = static_cast<uint8_t>(j * 17 + i + seed);
            break;
        case 1: n = tarn_proto_encode_ready(d, sizeof d, kSessionKey, kSessionId + 1, 1); break;
        case 2: n = tarn_proto_encode_hello(d, sizeof d, kSessionKey, kSessionId + 7, 1, 2, 4); break;
        default: n = tarn_proto_encode_hello(d, sizeof d, kSessionKey, kSessionId, 1, 3, 4); break;
        }
        from.send_to(to, d, static_cast<size_t>(n));
    }
}

TEST(TarnSession, AFloodNeitherHoldsAPumpNorKeepsThePeerOut) {
    SessionPeer host(0, 2, 4), joiner(1, 2, 4);
    ASSERT_EQ(tarn_session_start_lan(host.session, "127.0.0.1:0", nullptr), 0);
    UdpSocket third("127.0.0.2");
    const TarnSockAddr to = netcode_test::loopback("127.0.0.1", tarn_session_local_port(host.session));
    uint64_t widest = 0;
    auto pump_host = [&] {
        const uint64_t before = tarn_session_test_datagrams_read(host.session);
        const int admitted = host.step();
        widest = std::max(widest, tarn_session_test_datagrams_read(host.session) - before);
        return admitted;
    };
    flood(third, to, 3000, 0);
    ASSERT_EQ(tarn_session_start_lan(joiner.session, "127.0.0.1:0", host.address().c_str()), 0);
    int sent = 3000;
    const uint64_t end = tarn_os_monotonic_ms() + 20000;
    while ((host.delivered < 300 || joiner.delivered < 300) && tarn_os_monotonic_ms() < end) {
        // Going from 3000 to 10000 takes 70 passes of 100, so the flood goes on while the peers
        // connect and play.
        if (sent < 10000) {
            flood(third, to, 100, static_cast<uint32_t>(sent));
            sent += 100;
        }
        // A side that has its 300 ticks is pumped but no longer stepped: its count stays exact,
        // while it goes on serving the connection for a side that is still behind.
        if (host.delivered < 300) pump_host();
        else tarn_session_pump(host.session);
        if (joiner.delivered < 300) joiner.step();
        else tarn_session_pump(joiner.session);
        tarn_session_wait_recv(joiner.session, 1);
    }
    EXPECT_EQ(sent, 10000);
    // One step may read at most 64 datagrams however many are queued; without a bound, a steady
    // flood could keep it from returning.
    EXPECT_LE(widest, 64u);
    ASSERT_EQ(host.delivered, 300u);
    EXPECT_EQ(host.digests, joiner.digests);
}

TEST(TarnSession, DelaySyncOutsideTwoToTwentyIsDropped) {
    // The test holds the host's socket and speaks for it.
    UdpSocket host;
    SessionPeer joiner(1, 2, 6);
    ASSERT_EQ(tarn_session_start_lan(joiner.session, "127.0.0.1:0", host.text().c_str()), 0);
    const TarnSockAddr to = netcode_test::loopback("127.0.0.1", tarn_session_local_port(joiner.session));
    Crafted start([](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_start(b, c, k, id, 0); });
    tarn_session_pump(joiner.session);
    host.send_to(to, start.bytes.data(), start.bytes.size());
    ASSERT_TRUE(run_until({&joiner}, [&] { return tarn_session_is_running(joiner.session) == 1; }, 0));
    // `expect` is the delay after the message. A 6, the joiner's starting delay, means that the
    // message was dropped.
    struct Case {
        uint8_t delay;
        int expect;
    };
    for (const Case c : {Case{0, 6}, Case{1, 6}, Case{21, 6}, Case{255, 6}, Case{8, 8}, Case{2, 2}, Case{20, 20}}) {
        SCOPED_TRACE(static_cast<int>(c.delay));
        Crafted d([&](uint8_t* b, size_t cap, uint32_t k, uint32_t id) {
            return tarn_proto_encode_delay_sync(b, cap, k, id, c.delay, 0);
        });
        host.send_to(to, d.bytes.data(), d.bytes.size());
        run_until({&joiner}, [] { return false; }, 0, 30);
        EXPECT_EQ(tarn_session_committed_delay(joiner.session), c.expect);
        // Returns to 6 after an accepted value, so that cases do not depend on their order: a
        // message dropped right after the 8 would otherwise leave 8 and not 6.
        if (c.expect != 6) {
            Crafted back([&](uint8_t* b, size_t cap, uint32_t k, uint32_t id) {
                return tarn_proto_encode_delay_sync(b, cap, k, id, 6, 0);
            });
            host.send_to(to, back.bytes.data(), back.bytes.size());
            run_until({&joiner}, [] { return false; }, 0, 30);
        }
    }
}

}  // namespace
