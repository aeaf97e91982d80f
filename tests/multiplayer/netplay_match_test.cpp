// The netplay match over loopback: the constructor's rules, the final tick planned from a
// request, delay-mode pairs in this process (start-up, a save-and-leave agreement, BYE when a
// match goes), and rollback pairs in two processes (one started rollback driver per process):
// a save-and-leave agreement, and the divergence latch ending both matches.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "multiplayer/netplay_match.h"
#include "netplay_fixture.h"
#include "support/expect_message.h"

namespace {

using namespace netplay_test;
using vantle::GbaNetplayMatch;
using vantle::GbaNetplayMatchOptions;

GbaNetplayMatchOptions options(int seat, u32 seats = 2, bool rollback = false) {
    GbaNetplayMatchOptions o;
    o.session.slot_count = static_cast<u8>(seats);
    o.session.local_slot = static_cast<u8>(seat);
    o.session.input_delay = 2;
    o.session.extra_input_window = 3;
    o.session.session_id = 77;
    o.session.key = 0x5441524E;
    // One bit per seat from bit 0: two seats give (1 << 2) - 1 = 3, four give 15.
    o.session.expected_mask = (1u << seats) - 1u;
    o.identity = "gba-cable/1:qel-test";
    o.identity_number = 1234;
    o.rtc_seed = 1700000000;
    o.prediction = 6;
    o.rollback = rollback;
    return o;
}

// One peer: its multiplayer session and its match.
std::unique_ptr<vantle::GbaMultiplayerSession> sram_session() {
    auto s = halted_session();
    // Every console gets 32 KiB of save memory before a match is built on the session.
    for (const auto& i : s->instances()) i->bus->save.configure_sram(32768);
    return s;
}

// The match is built on a reference to the session, so the session must stay declared first:
// members are constructed in declaration order and destroyed in reverse, which makes the match go
// before the session it uses.
struct Peer {
    std::unique_ptr<vantle::GbaMultiplayerSession> session = sram_session();
    std::unique_ptr<GbaNetplayMatch> match;
    explicit Peer(GbaNetplayMatchOptions o) : match(std::make_unique<GbaNetplayMatch>(*session, std::move(o))) {}
    // Transports are started on port 0, which lets the system pick one, so this gives a usable
    // address only after start_transport has succeeded.
    std::string address() const { return "127.0.0.1:" + std::to_string(tarn_session_local_port(match->netplay())); }
};

// Polls every live match (advance on) until `done` or 20 s.
bool drive(const std::vector<Peer*>& peers, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        // The condition is tested before the first poll and once per round after that, so callers
        // can also put work into it. On a timeout it runs once more for the return value.
        if (done()) return true;
        for (Peer* p : peers)
            if (p->match) p->match->poll(true);
        // Waits on a single session to keep the loop from spinning: the first peer's, or the last
        // one's when the first match has been reset. The list must not be empty, and one of those
        // two must still hold a match.
        tarn_session_wait_recv(peers.front()->match ? peers.front()->match->netplay() : peers.back()->match->netplay(), 1);
    }
    return done();
}

bool both_in(const Peer& a, const Peer& b, int state) { return a.match->state() == state && b.match->state() == state; }

// A file that cannot be opened reads as empty, so two missing files would compare equal. Callers
// must first establish that both files were stored.
std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using NetplayMatch = NetplayTest;

TEST_F(NetplayMatch, ConstructorRefusals) {
    struct Case {
        const char* name;
        std::function<void(GbaNetplayMatchOptions&)> change;
    };
    // Each case breaks one field of otherwise valid options. Mask 1 leaves out seat 1 and mask 7
    // names a third seat; delays 1 and 21 and predictions 5 and 17 lie one step outside the
    // accepted ranges of 2 to 20 and 6 to 16.
    const std::vector<Case> cases = {
        {"slot count 3 for two consoles", [](auto& o) { o.session.slot_count = 3; }},
        {"local slot 2", [](auto& o) { o.session.local_slot = 2; }},
        {"observer parameter 1", [](auto& o) { o.session.observer_param = 1; }},
        {"expected mask 1", [](auto& o) { o.session.expected_mask = 1; }},
        {"expected mask 7", [](auto& o) { o.session.expected_mask = 7; }},
        {"session id 0", [](auto& o) { o.session.session_id = 0; }},
        {"input delay 1", [](auto& o) { o.session.input_delay = 1; }},
        {"input delay 21", [](auto& o) { o.session.input_delay = 21; }},
        {"prediction 5", [](auto& o) { o.prediction = 5; }},
        {"prediction 17", [](auto& o) { o.prediction = 17; }},
        {"identity number 0", [](auto& o) { o.identity_number = 0; }},
        {"empty identity", [](auto& o) { o.identity.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session for each case, so that the refusal comes from the changed option and not
        // from a session that has already run.
        auto session = halted_session();
        GbaNetplayMatchOptions o = options(0);
        c.change(o);
        expect_message<std::invalid_argument>([&] { GbaNetplayMatch m(*session, o); },
                                              "invalid GBA cable match configuration");
    }
    // The edges that are accepted: three and four seats, an expected mask of 0, delay 2 and 20,
    // prediction 6 and 16.
    for (u32 seats : {3u, 4u}) {
        auto session = halted_session(seats);
        // The last seat is the local one, so slot 2, refused above for two consoles, is accepted
        // here for three.
        GbaNetplayMatchOptions o = options(static_cast<int>(seats) - 1, seats);
        o.session.expected_mask = 0;
        o.session.input_delay = 20;
        o.prediction = 16;
        EXPECT_NO_THROW(GbaNetplayMatch(*session, o)) << seats << " seats";
    }
    auto session = halted_session();
    // One frame is enough to count as advanced. The same session is then refused without the
    // paired flag and accepted with it, so the flag alone decides.
    session->run_frame(std::vector<u16>{0, 0});
    expect_message<std::invalid_argument>([&] { GbaNetplayMatch m(*session, options(0)); },
                                          "an advanced session requires paired checkpoint startup");
    GbaNetplayMatchOptions paired = options(0);
    paired.paired = true;
    EXPECT_NO_THROW(GbaNetplayMatch(*session, paired));
}

TEST_F(NetplayMatch, FinalTickFromARequestAndFromAFrameLimit) {
    // The final tick is the request plus 64. 0xFFFFFFBF + 0x40 is exactly 0xFFFFFFFF, the last
    // tick that fits in 32 bits; one more would wrap to 0 and must throw instead.
    EXPECT_EQ(vantle::gba_netplay_final_tick(1000), 1064u);
    EXPECT_EQ(vantle::gba_netplay_final_tick(0xFFFFFFBFu), 0xFFFFFFFFu);
    expect_message<std::runtime_error>([] { vantle::gba_netplay_final_tick(0xFFFFFFC0u); }, "checkpoint tick overflow");

    auto session = halted_session();
    GbaNetplayMatchOptions o = options(1);
    o.frame_limit = 300;
    GbaNetplayMatch m(*session, o);
    EXPECT_EQ(m.target(), 300u);
    // The frame limit has already fixed the target at 300, so a second, different final tick is
    // refused.
    expect_message<std::invalid_argument>([&] { m.finish_at(400); }, "checkpoint requires one agreed future input boundary");
    GbaNetplayMatch fresh(*halted_session(), options(0));
    expect_message<std::invalid_argument>([&] { fresh.finish_at(0); }, "checkpoint requires one agreed future input boundary");
    // Nothing is agreed while starting: no output, no checkpoint, a request ignored.
    vantle::GbaNetplayOutput out;
    EXPECT_FALSE(fresh.take_output(out));
    fresh.request_checkpoint();
    EXPECT_FALSE(fresh.requested());
    std::string error;
    // The error speaks of the agreement, not of the unusable path, so the agreement is checked
    // before the file is touched.
    EXPECT_FALSE(fresh.store_checkpoint("/nonexistent/x.paired", &error));
    EXPECT_EQ(error, "GBA checkpoint has not been agreed");
    expect_message<std::logic_error>([&] { (void)fresh.checkpoint(); }, "GBA checkpoint has not been agreed");
}

TEST_F(NetplayMatch, DelayModePairAgreesSixtyFourTicksAfterARequest) {
    Peer host(options(0));
    Peer joiner(options(1));
    ASSERT_EQ(host.match->start_transport("127.0.0.1:0", "", false), 0);
    ASSERT_EQ(joiner.match->start_transport("127.0.0.1:0", host.address(), false), 0);
    // Gets the match well under way first, so that the request falls in the middle of play and its
    // tick can be checked to be 30 or later.
    ASSERT_TRUE(drive({&host, &joiner}, [&] { return joiner.match->host().sim_tick() >= 30; }))
        << host.match->error() << " / " << joiner.match->error();
    // Only the joiner asks. The host has to learn the request tick over the link, which is why
    // both sides' values are compared below.
    joiner.match->request_checkpoint();
    EXPECT_TRUE(joiner.match->requested());
    ASSERT_TRUE(drive({&host, &joiner}, [&] { return both_in(host, joiner, GbaNetplayMatch::ended); }))
        << host.match->error() << " / " << joiner.match->error();
    const u32 request = host.match->host().request_tick();
    EXPECT_EQ(request, joiner.match->host().request_tick());
    EXPECT_GE(request, 30u);
    // A request at tick 34, for example, ends both matches at tick 98.
    EXPECT_EQ(host.match->target(), request + 64);
    EXPECT_EQ(joiner.match->target(), request + 64);
    EXPECT_EQ(host.match->checkpoint().tick, request + 64);
    EXPECT_EQ(host.match->checkpoint().state, joiner.match->checkpoint().state);
    // Delay mode waits for the other seat's input instead of predicting it, so there is nothing to
    // replay.
    EXPECT_EQ(host.match->replay_ticks(), 0u);

    // The process id keeps test processes running at the same time out of each other's folder.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("match_pair_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(host.match->store_checkpoint((dir / "a.paired").string()));
    ASSERT_TRUE(joiner.match->store_checkpoint((dir / "b.paired").string()));
    // The whole files must match, so nothing specific to a seat may go into a stored checkpoint.
    EXPECT_EQ(file_bytes(dir / "a.paired"), file_bytes(dir / "b.paired"));
    std::filesystem::remove_all(dir);
}

// An environment setting for as long as it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    // Removes the variable instead of restoring an earlier value, so two scopes for the same name
    // must not overlap.
    ~ScopedEnv() { unsetenv(name_); }
    // A copy would unset the variable when it died, while the original still relied on it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the uses here pass string
    // literals.
    const char* name_;
};

// The link simulator of every session that receives while it lives, from its own seed.
struct LossyLink {
    LossyLink(const char* percent, u32 seed) : loss("TARN_SIM_LOSS_PCT", percent), seed_("TARN_SIM_SEED", std::to_string(seed)) {}
    ScopedEnv loss;
    ScopedEnv seed_;
};

// The first peer at the final tick stops admitting ticks; the other may still wait for that
// peer's last confirmation, lost on the way, which only a resend brings.
TEST_F(NetplayMatch, DelayModePairsOverALossyLinkBothReachTheFrameLimit) {
    for (u32 seed = 1; seed <= 6; ++seed) {
        // Declared before the peers and so destroyed after them: the loss applies from their start
        // until they are gone.
        const LossyLink lossy("30", seed);
        GbaNetplayMatchOptions a = options(0);
        GbaNetplayMatchOptions b = options(1);
        // With the same limit on both sides, the matches end at tick 24 without a request from
        // either.
        a.frame_limit = b.frame_limit = 24;
        Peer host(std::move(a));
        Peer joiner(std::move(b));
        ASSERT_EQ(host.match->start_transport("127.0.0.1:0", "", false), 0);
        ASSERT_EQ(joiner.match->start_transport("127.0.0.1:0", host.address(), false), 0);
        ASSERT_TRUE(drive({&host, &joiner}, [&] { return both_in(host, joiner, GbaNetplayMatch::ended); }))
            << "seed " << seed << ": " << host.match->host().sim_tick() << " " << host.match->error() << " / "
            << joiner.match->host().sim_tick() << " " << joiner.match->error();
        EXPECT_EQ(host.match->checkpoint().tick, 24u);
        EXPECT_EQ(host.match->checkpoint().state, joiner.match->checkpoint().state) << "seed " << seed;
    }
}

// A peer that stalls (a long frame, a debugger) takes everything sent to it meanwhile at once when
// it comes back; the delay-mode peer waiting for it must not have filled its receive queue. A
// 400 ms stall is enough: retrying every 32 ms overflows the 256-entry queue by over 100, while at
// the silent pace it peaks near 200, which leaves room on a busy machine too.
TEST_F(NetplayMatch, ADelayModePeerWaitingForAStalledOneLeavesItsQueueRoom) {
    const ScopedEnv delayed("TARN_SIM_LATENCY_MS", "100");
    Peer host(options(0));
    Peer joiner(options(1));
    ASSERT_EQ(host.match->start_transport("127.0.0.1:0", "", false), 0);
    ASSERT_EQ(joiner.match->start_transport("127.0.0.1:0", host.address(), false), 0);
    ASSERT_TRUE(drive({&host, &joiner}, [&] { return joiner.match->host().sim_tick() >= 30; }));
    const auto stall_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Only the host is polled, which is what makes the joiner stall. The result is ignored because
    // the condition is just the clock.
    drive({&host}, [&] { return std::chrono::steady_clock::now() >= stall_end; });
    // The joiner takes its backlog once it is polled again, so capturing from here catches an
    // overflow message from that moment.
    testing::internal::CaptureStderr();
    const u32 resumed = joiner.match->host().sim_tick();
    // The result is kept and checked after the capture has ended, so that stderr is back to normal
    // before any check can report.
    const bool caught_up = drive({&host, &joiner}, [&] { return joiner.match->host().sim_tick() >= resumed + 30; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(caught_up) << host.match->error() << " / " << joiner.match->error();
    EXPECT_EQ(log.find("LINK SIMULATOR OVERFLOW"), std::string::npos) << log;
}

TEST_F(NetplayMatch, ADestroyedMatchSaysByeAndItsPeerEndsWithLeft) {
    Peer host(options(0));
    Peer joiner(options(1));
    ASSERT_EQ(host.match->start_transport("127.0.0.1:0", "", false), 0);
    ASSERT_EQ(joiner.match->start_transport("127.0.0.1:0", host.address(), false), 0);
    ASSERT_TRUE(drive({&host, &joiner}, [&] { return both_in(host, joiner, GbaNetplayMatch::running); }));
    const auto before = std::chrono::steady_clock::now();
    // Destroys the match but not its session. From here on drive gets the host alone.
    joiner.match.reset();
    ASSERT_TRUE(drive({&host}, [&] { return host.match->state() == GbaNetplayMatch::failed; }));
    // Players are counted from 1 in messages, so slot 1 appears as player 2.
    EXPECT_EQ(host.match->error(), "GBA match peer unavailable: player 2 left");
    // Told, not timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(NetplayMatch, AMatchWhoseTransportNeverStartedLeavesItsPeerWaiting) {
    // A bare session in place of a match, so that the test can pump it and read its counters
    // directly.
    NetPeer peer(0, 2);
    ASSERT_EQ(tarn_session_start_lan(peer.session, "127.0.0.1:0", nullptr), 0);
    {
        // Constructed and destroyed within this block without start_transport, so its destructor
        // has no link to say BYE on.
        Peer never(options(1));
    }
    // Fifty rounds with a wait in each give a stray datagram time to arrive before the counter is
    // read.
    for (int i = 0; i < 50; ++i) {
        tarn_session_pump(peer.session);
        tarn_session_wait_recv(peer.session, 2);
    }
    TarnSessionStats stats{};
    tarn_session_get_stats(peer.session, &stats);
    EXPECT_EQ(stats.datagrams_received, 0u);
    EXPECT_EQ(tarn_session_peer_gone_mask(peer.session), 0u);
}

TEST_F(NetplayMatch, ABindAddressInUseDoesNotStart) {
    NetPeer squatter(0, 2);
    // The squatter keeps its port bound until the end of the test. The failure must come back as a
    // non-zero result, not as an exception.
    ASSERT_EQ(tarn_session_start_lan(squatter.session, "127.0.0.1:0", nullptr), 0);
    Peer late(options(0));
    EXPECT_NE(late.match->start_transport(squatter.address(), "", false), 0);
}

// Seat 0 here, seat 1 in a child process; `child_act` runs on every child poll and the child
// exits 0 when `child_ok` holds at its end. Returns the child's exit status.
int run_forked_rollback_pair(Peer& host, const std::function<void(Peer&)>& host_act,
                             const std::function<bool(Peer&)>& host_done,
                             const std::function<void(Peer&)>& child_act,
                             const std::function<bool(Peer&)>& child_done) {
    // Read before the fork, so the host's transport must already be started when this function is
    // called.
    const std::string address = host.address();
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Exit codes: 3 when the child's transport did not start, 1 when its condition did not
        // hold in time, 0 on success. Checks that fail inside the child do not reach the parent's
        // test result, so this code has to carry the outcome.
        int code = 3;
        {
            Peer joiner(options(1, 2, true));
            if (joiner.match->start_transport("127.0.0.1:0", address, false) == 0) {
                const bool done = drive({&joiner}, [&] {
                    // Acts before testing, in every round, including the one before the first
                    // poll.
                    child_act(joiner);
                    return child_done(joiner);
                });
                code = done ? 0 : 1;
                if (!done) std::fprintf(stderr, "child: %s\n", joiner.match->error().c_str());
                // Linger so the last acknowledgements reach the host.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (std::chrono::steady_clock::now() < end) {
                    // Polls with advancing off: the link is still served, but the match is not
                    // asked to play on.
                    joiner.match->poll(false);
                    tarn_session_wait_recv(joiner.match->netplay(), 1);
                }
            }
        }
        std::fflush(nullptr);
        // The joiner has been destroyed by the closing brace above. _exit then ends the child
        // without returning into the test, where the inherited copy of the host would be destroyed
        // as well.
        _exit(code);
    }
    EXPECT_GT(pid, 0);
    const bool done = drive({&host}, [&] {
        host_act(host);
        return host_done(host);
    });
    EXPECT_TRUE(done) << host.match->error();
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and gives -1, which no test here accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NetplayMatch, RollbackPairInTwoProcessesAgreesAfterARequest) {
    Peer host(options(0, 2, true));
    ASSERT_EQ(host.match->start_transport("127.0.0.1:0", "", false), 0);
    // Named and created before the fork, so both processes use the same folder although their
    // process ids differ.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("match_rb_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Also true for a failed match, so the wait stops early and the check on the state below can
    // print the error.
    const auto ended = [](Peer& p) { return p.match->state() >= GbaNetplayMatch::ended; };
    const int child = run_forked_rollback_pair(
        host, [](Peer&) {}, ended,
        [](Peer& p) {
            // Called again on every poll from tick 40 on, so repeated requests must do no harm.
            if (p.match->host().sim_tick() >= 40) p.match->request_checkpoint();
        },
        [&](Peer& p) {
            // The file is written only once the match has ended, and a successful write ends the
            // loop. Exit status 0 therefore also means that b.paired is complete.
            return p.match->state() == GbaNetplayMatch::ended && p.match->store_checkpoint((dir / "b.paired").string());
        });
    EXPECT_EQ(child, 0);
    ASSERT_EQ(host.match->state(), GbaNetplayMatch::ended) << host.match->error();
    ASSERT_TRUE(host.match->store_checkpoint((dir / "a.paired").string()));
    EXPECT_EQ(host.match->target(), host.match->host().request_tick() + 64);
    EXPECT_GE(host.match->host().request_tick(), 40u);
    EXPECT_EQ(file_bytes(dir / "a.paired"), file_bytes(dir / "b.paired"));
    std::filesystem::remove_all(dir);
}

TEST_F(NetplayMatch, RollbackPeersThatDivergeFailNamingTheTick) {
    Peer host(options(0, 2, true));
    ASSERT_EQ(host.match->start_transport("127.0.0.1:0", "", false), 0);
    const auto diverged = [](Peer& p) {
        // A prefix test, because the tick that follows in the message varies from run to run.
        return p.match->state() == GbaNetplayMatch::failed &&
               p.match->error().rfind("netplay peers diverged at tick ", 0) == 0;
    };
    // The child changes its own copy of this flag; the parent's stays false.
    bool poked = false;
    const int child = run_forked_rollback_pair(
        host, [](Peer&) {}, [](Peer& p) { return p.match->state() >= GbaNetplayMatch::ended; },
        [&](Peer& p) {
            // A byte only this side has: every later digest differs.
            if (!poked && p.match->host().sim_tick() >= 30) {
                // XOR with a non-zero value changes the byte whatever it held. A second pass would
                // undo it (0x00 becomes 0x5A, then 0x00 again), hence the flag.
                p.session->machine(10).bus->ewram[0x100] ^= 0x5A;
                poked = true;
            }
        },
        diverged);
    // Status 0 means the child saw the divergence message itself; the host is checked separately,
    // since both sides must stop.
    EXPECT_EQ(child, 0);
    EXPECT_TRUE(diverged(host)) << host.match->error();
}

}  // namespace
