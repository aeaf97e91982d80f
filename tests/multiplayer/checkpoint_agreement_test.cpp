// The checkpoint agreement between two netplay sessions on loopback in this process, each
// peer with its own code-free session and host: a tick-0 agreement on equal states and on
// different ones, a rollback-mode peer that waits for its confirmation, and the proposal
// reader's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/checkpoint_agreement.h"
#include "multiplayer/checkpoint_archive.h"
#include "netplay_fixture.h"
#include "support/expect_message.h"

namespace {

using namespace netplay_test;
using Agreement = vantle::GbaNetplayCheckpointAgreement;
using vantle::kNoTick;

// Both seats must name the same identity. Its 12 characters also enter the proposal size checked
// in the last test.
constexpr const char* kIdentity = "qel match 2p";

// One peer of the pair. The session is declared before the host because the host is built from it,
// and members are initialised in declaration order.
struct Side {
    std::unique_ptr<vantle::GbaMultiplayerSession> session = halted_session();
    vantle::GbaNetplayHost host{*session};
    NetPeer net;
    explicit Side(int seat) : net(seat, 2) {}
};

// Polls both seats in turn until done() holds, for at most 5000 rounds. The clock is the caller's
// and moves on by one a round, so a test can go on from the time reached here. The wait between
// rounds gives loopback traffic a chance to arrive, and the last done() counts what the final
// round achieved.
bool drive(Agreement& a, Agreement& b, const std::function<bool()>& done, u64& now, TarnSession* wait_on) {
    for (int round = 0; round < 5000; ++round) {
        if (done()) return true;
        a.poll(now);
        b.poll(now);
        tarn_session_wait_recv(wait_on, 1);
        ++now;
    }
    return done();
}

using CheckpointAgreement = NetplayTest;

TEST_F(CheckpointAgreement, ATickZeroAgreementOnEqualStates) {
    EXPECT_EQ(vantle::gba_checkpoint_arrival_digest(0), 0x41525256u);
    Side host(0), joiner(1);
    ASSERT_TRUE(connect(host.net, joiner.net));
    Agreement seat0(host.host, host.net.session, 0, kIdentity, kNoTick, 0, false);
    Agreement seat1(joiner.host, joiner.net.session, 1, kIdentity, kNoTick, 0, false);
    // Before agreement both accessors throw instead of handing out a checkpoint the other peer has
    // not matched.
    expect_message<std::logic_error>([&] { seat0.archive(); }, "checkpoint is not agreed by both peers");
    expect_message<std::logic_error>([&] { seat1.checkpoint(); }, "checkpoint is not agreed by both peers");
    u64 now = 500;
    ASSERT_TRUE(drive(seat0, seat1, [&] { return seat0.state() >= Agreement::agreed && seat1.state() >= Agreement::agreed; },
                      now, host.net.session));
    // poll returns 0 while waiting, 1 once agreed and 2 on failure, when error holds the reason.
    // The drive condition also accepts states past agreed, so the result is checked here.
    ASSERT_EQ(seat0.poll(now), 1) << seat0.error;
    ASSERT_EQ(seat1.poll(now), 1) << seat1.error;
    EXPECT_EQ(seat0.checkpoint().tick, 0u);
    EXPECT_TRUE(seat0.checkpoint().state == host.session->save_state());
    EXPECT_TRUE(seat0.archive() == seat1.archive());

    // The process id in the name keeps test processes running at the same time from sharing the
    // file.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("agreement-" + std::to_string(::getpid()) + ".paired");
    std::string error;
    // Stored from seat 1 and compared below with seat 0's state, so either peer's copy can stand
    // in for the other's.
    ASSERT_TRUE(vantle::gba_store_agreed_checkpoint(seat1, file.string(), &error)) << error;
    vantle::GbaConfirmedCheckpoint back;
    EXPECT_TRUE(vantle::gba_load_checkpoint_archive(file.string(), kIdentity, back, &error)) << error;
    std::filesystem::remove(file);
    EXPECT_TRUE(back.state == seat0.checkpoint().state);
}

TEST_F(CheckpointAgreement, AnotherStateFailsThePeerAndTimesSeatZeroOut) {
    Side host(0), joiner(1);
    // One differing byte in one console's memory is enough to change the state digest.
    joiner.session->machine(11).bus->iwram[7] = 1;
    ASSERT_TRUE(connect(host.net, joiner.net));
    Agreement seat0(host.host, host.net.session, 0, kIdentity, kNoTick, 0, false);
    Agreement seat1(joiner.host, joiner.net.session, 1, kIdentity, kNoTick, 0, false);
    u64 now = 500;
    const u64 start = now;
    ASSERT_TRUE(drive(seat0, seat1, [&] { return seat1.state() == Agreement::failed; }, now, host.net.session));
    EXPECT_EQ(seat1.error, "checkpoint state digest mismatch");
    // Seat 1 has failed, but seat 0 is not told: it stays pending through 200 more polls.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(seat0.poll(now++), 0);
        tarn_session_wait_recv(host.net.session, 1);
    }
    EXPECT_EQ(seat0.state(), Agreement::proposing) << "waiting for the echo that never comes";
    // Jumps the clock instead of waiting: the first poll was at 500, so this one is at 60500. The
    // message counts players from one, so seat 1 is player 2.
    EXPECT_EQ(seat0.poll(start + 60000), 2);
    EXPECT_EQ(seat0.error, "checkpoint agreement timed out waiting for player 2");
}

TEST_F(CheckpointAgreement, InRollbackModeAPeerWaitsUntilItsConfirmationReachesTheTarget) {
    Side host(0), joiner(1);
    // Both sides run the same ticks, so their states still match when the agreement for tick 12
    // begins.
    run_ticks(host.host, 12, 3);
    run_ticks(joiner.host, 12, 3);
    ASSERT_TRUE(connect(host.net, joiner.net));
    // Target tick 0 together with a confirmed tick of 9 in rollback mode is rejected by the
    // constructor.
    expect_message<std::invalid_argument>([&] { Agreement a(host.host, host.net.session, 0, kIdentity, 9, 0, true); },
                                          "invalid checkpoint agreement configuration");
    // For target 12 a peer must have confirmed tick 11. Seat 0 starts there, seat 1 starts at 5
    // and so holds back its answer.
    Agreement seat0(host.host, host.net.session, 0, kIdentity, 11, 12, true);
    Agreement seat1(joiner.host, joiner.net.session, 1, kIdentity, 5, 12, true);
    u64 now = 500;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(seat0.poll(now), 0);
        EXPECT_EQ(seat1.poll(now), 0);
        tarn_session_wait_recv(host.net.session, 1);
        ++now;
    }
    EXPECT_EQ(seat1.state(), Agreement::answering_arrival);
    EXPECT_EQ(seat0.state(), Agreement::arrival) << "the peer has not answered the arrival barrier";
    // The test moves the confirmation on by hand: 10 is one short of the needed 11, so polling
    // still returns 0.
    seat1.confirmed = 10;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seat1.poll(now++), 0) << "10 is still below the target - 1";
    seat1.confirmed = 11;
    ASSERT_TRUE(drive(seat0, seat1, [&] { return seat0.state() >= Agreement::agreed && seat1.state() >= Agreement::agreed; },
                      now, host.net.session));
    EXPECT_EQ(seat0.state(), Agreement::agreed) << seat0.error;
    EXPECT_EQ(seat1.state(), Agreement::agreed) << seat1.error;
    EXPECT_EQ(seat1.checkpoint().tick, 12u);
}

TEST(CheckpointProposal, TheReaderRefusesEachBrokenField) {
    vantle::GbaConfirmedCheckpoint c{42, {1, 2, 3}};
    const std::vector<u8> good = vantle::gba_build_checkpoint_proposal(kIdentity, c);
    // Magic, version, identity length, 12 identity bytes, tick and a 20-byte state digest make 48
    // bytes. The three state bytes are not among them, only their digest is.
    EXPECT_EQ(good.size(), 4 + 4 + 4 + 12 + 4 + 20u);
    EXPECT_EQ(vantle::gba_read_checkpoint_proposal(good, kIdentity), 42u);
    // Works on a copy, so each case breaks one byte of an otherwise good proposal.
    auto changed = [&](std::size_t at, u8 value) {
        std::vector<u8> b = good;
        b[at] = value;
        return b;
    };
    std::vector<u8> longer = good;
    longer.push_back(0);
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        const char* error;
    };
    // Words are little-endian. Setting byte 9 to 0x10 turns the identity length 12 into 4108,
    // above the bound; setting byte 8 to 0x40 makes it 64, within the bound but more than the 36
    // bytes that follow. Cutting 22 bytes leaves 26, which ends inside the tick at 24 to 27.
    const Case cases[] = {
        {"three bytes", {'G', 'B', 'C'}, "truncated simulation state"},
        {"other magic", changed(3, 'A'), "simulation state identity mismatch"},
        {"no version", std::vector<u8>(good.begin(), good.begin() + 7), "truncated simulation state"},
        {"version 2", changed(4, 2), "simulation state identity mismatch"},
        {"version word 0x101", changed(5, 1), "simulation state identity mismatch"},
        {"other identity", vantle::gba_build_checkpoint_proposal("qel match 3p", c), "program identity mismatch"},
        {"identity beyond the bound", changed(9, 0x10), "state vector exceeds bound"},
        {"identity beyond the blob", changed(8, 0x40), "truncated state vector"},
        {"digest cut", std::vector<u8>(good.begin(), good.end() - 1), "truncated simulation state"},
        {"tick cut", std::vector<u8>(good.begin(), good.end() - 22), "truncated simulation state"},
        {"one byte more", longer, "trailing checkpoint proposal data"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        expect_message<std::invalid_argument>([&] { vantle::gba_read_checkpoint_proposal(k.bytes, kIdentity); }, k.error);
    }
}

}  // namespace
