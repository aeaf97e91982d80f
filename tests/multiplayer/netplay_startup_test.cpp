// The paired start-up between two netplay sessions on loopback in this process, each peer with
// its own code-free multiplayer session: every console ends with its own player's save and
// clock and both peers with one state; then the refusals, each from a fresh pair, some of them
// driven by a bare session that plays the other side by hand.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "multiplayer/netplay_startup.h"
#include "multiplayer/netplay_startup_blobs.h"
#include "netplay_fixture.h"
#include "support/expect_message.h"

namespace {

using namespace netplay_test;
using vantle::GbaNetplayStartup;

// Both peers and the hand-built blobs use this one text, so no refusal below comes from differing
// identities.
constexpr const char* kIdentity = "qel match 2p";
// The two seeds differ so that a clock landing on the wrong console is noticed.
constexpr s64 kHostSeed = 1700000000;
constexpr s64 kJoinerSeed = 1800000000;

// One player's machine: its multiplayer session (SRAM of `sram` bytes on every console, its own
// console's filled with `fill`) and its netplay session.
struct Player {
    std::unique_ptr<vantle::GbaMultiplayerSession> session;
    NetPeer net;
    // The save hardware is set on every console, not just the player's own, because each peer ends
    // up holding all the saves. The player's own SRAM is then filled, and the byte at the seat's
    // index set to 0x5A, so two saves differ both in fill and in where the mark sits.
    Player(int seat, u8 fill, u32 consoles = 2, u32 expected = 0) : session(halted_session(consoles)), net(seat, consoles, expected) {
        for (const auto& i : session->instances()) i->bus->save.configure_sram(32768);
        own().bus->save.sram.assign(32768, fill);
        own().bus->save.sram[seat] = 0x5A;
    }
    // Goes from the netplay session's local slot to the console that slot drives. The reference
    // belongs to the multiplayer session and lasts no longer than it.
    vantle::GbaInstance& own() { return session->input_machine(static_cast<u64>(tarn_session_local_slot(net.session))); }
};

// Polls every start-up on one fake clock (1 ms a round) until `done` or 5,000 rounds.
bool drive(const std::vector<GbaNetplayStartup*>& startups, const std::function<bool()>& done, u64& now,
           TarnSession* wait_on) {
    // The condition is tested before each round and once more after the last, so a result reached
    // in the final round still counts. The caller's clock moves on by at most 5,000, well short of
    // the start-up's limit of 60,000.
    for (int round = 0; round < 5000; ++round) {
        if (done()) return true;
        for (GbaNetplayStartup* s : startups) s->poll(now);
        tarn_session_wait_recv(wait_on, 1);
        ++now;
    }
    return done();
}

// Comparing with >= takes in failed as well as done, so a refusal ends the drive at once instead
// of using up the rounds. It relies on the order of the state values, and the caller must still
// check which end was reached.
bool both_finished(const GbaNetplayStartup& a, const GbaNetplayStartup& b) {
    return a.state() >= GbaNetplayStartup::done && b.state() >= GbaNetplayStartup::done;
}

using NetplayStartup = NetplayTest;

TEST_F(NetplayStartup, EveryConsoleHoldsItsOwnPlayersSaveAndClock) {
    Player host(0, 0xA0);
    Player joiner(1, 0xB1);
    ASSERT_TRUE(connect(host.net, joiner.net));
    GbaNetplayStartup seat0(*host.session, host.net.session, 0, kIdentity, kHostSeed);
    GbaNetplayStartup seat1(*joiner.session, joiner.net.session, 1, kIdentity, kJoinerSeed);
    // The roles are settled by the constructor, before a poll: seat 0 gathers the saves and the
    // other seat sends its own.
    EXPECT_EQ(seat0.state(), GbaNetplayStartup::collecting);
    EXPECT_EQ(seat1.state(), GbaNetplayStartup::uploading);
    u64 now = 1000;
    ASSERT_TRUE(drive({&seat0, &seat1}, [&] { return both_finished(seat0, seat1); }, now, host.net.session));
    // Polling a finished start-up again is allowed and returns 1 again. The drive accepts failure
    // too, so these lines are what prove success.
    ASSERT_EQ(seat0.poll(now), 1) << seat0.error;
    ASSERT_EQ(seat1.poll(now), 1) << seat1.error;
    EXPECT_EQ(host.session->state_hash(), joiner.session->state_hash());
    // Each reference is a copy taken from the peer that owned the save at the start: console 10
    // from the host, console 11 from the joiner.
    const std::vector<u8> first = host.session->machine(10).bus->save.sram;
    const std::vector<u8> second = joiner.session->machine(11).bus->save.sram;
    // The marks show that the references themselves weren't swapped; otherwise the loop could
    // agree on two wrong saves.
    EXPECT_EQ(first[0], 0x5A);
    EXPECT_EQ(second[1], 0x5A);
    // Both peers are checked for both consoles, so a peer that kept only its own save right would
    // fail.
    for (Player* p : {&host, &joiner}) {
        SCOPED_TRACE(p == &host ? "seat 0's machine" : "seat 1's machine");
        const gba::GbaBus& a = *p->session->machine(10).bus;
        const gba::GbaBus& b = *p->session->machine(11).bus;
        // A plain boolean keeps a failure from printing 32 KiB of bytes.
        EXPECT_TRUE(a.save.sram == first);
        EXPECT_TRUE(b.save.sram == second);
        EXPECT_EQ(a.rtc.base_seconds, kHostSeed);
        EXPECT_EQ(b.rtc.base_seconds, kJoinerSeed);
        EXPECT_TRUE(a.rtc.emulated_clock && b.rtc.emulated_clock);
        EXPECT_FALSE(a.save.dirty || b.save.dirty);
    }
}

TEST_F(NetplayStartup, RefusedBoundariesAndSeeds) {
    Player host(0, 0xA0);
    // 4102444800 is the first second of 2100 in UTC, so one less, accepted below, is the last
    // second of 2099.
    expect_message<std::invalid_argument>(
        [&] { GbaNetplayStartup s(*host.session, host.net.session, 0, kIdentity, 4102444800); },
        "RTC seed outside 1970..2099");
    expect_message<std::invalid_argument>([&] { GbaNetplayStartup s(*host.session, host.net.session, 0, kIdentity, -1); },
                                          "RTC seed outside 1970..2099");
    EXPECT_NO_THROW(GbaNetplayStartup(*host.session, host.net.session, 0, kIdentity, 4102444799));
    // Each entry breaks one condition of the constructor: seat 1 on seat 0's session, no session,
    // an empty identity, one of 1,025 bytes, and a machine that has already run.
    const std::function<void()> refused[] = {
        [&] { GbaNetplayStartup s(*host.session, host.net.session, 1, kIdentity, 0); },
        [&] { GbaNetplayStartup s(*host.session, nullptr, 0, kIdentity, 0); },
        [&] { GbaNetplayStartup s(*host.session, host.net.session, 0, "", 0); },
        [&] { GbaNetplayStartup s(*host.session, host.net.session, 0, std::string(1025, 'x'), 0); },
        [&] {
            // This moves the shared host's machine on for good, so the entry has to stay last: one
            // placed after it would be refused for this reason instead of its own.
            host.session->run_until(1);
            GbaNetplayStartup s(*host.session, host.net.session, 0, kIdentity, 0);
        },
    };
    for (const auto& act : refused) expect_message<std::invalid_argument>(act, "invalid multiplayer startup boundary");
}

// Seat 0's start-up against a joiner's, one of them set up to go wrong.
struct Mismatch {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture; they get both players
    // as arguments.
    void (*arrange)(Player& host, Player& joiner);
    const char* host_error;    // null: seat 0 is not checked
    const char* joiner_error;  // null: seat 1 is not checked
};

TEST_F(NetplayStartup, RefusedUploadsAndAssembledStates) {
    // Only the joiner is altered. The first two faults show in its upload, so seat 0 refuses it.
    // The third is a byte of work RAM outside the save and clock: the upload passes, and the
    // joiner finds the difference when it checks the assembled state. Player 2 is seat 1 counted
    // from one.
    const Mismatch cases[] = {
        {"flash against SRAM", [](Player&, Player& j) {
             j.own().bus->save.sram_enabled = false;
             j.own().bus->save.configure_flash(65536);
         },
         "peer save/RTC configuration mismatch", nullptr},
        {"another SRAM length", [](Player&, Player& j) { j.own().bus->save.configure_sram(65536); },
         "peer save/RTC configuration mismatch", nullptr},
        {"another assembled state", [](Player&, Player& j) { j.session->machine(10).bus->ewram[100] = 1; },
         "player 2 rejected the assembled multiplayer state", "boot state digest mismatch"},
    };
    for (const Mismatch& c : cases) {
        SCOPED_TRACE(c.what);
        Player host(0, 0xA0);
        Player joiner(1, 0xB1);
        // Done before either start-up is built, so both work from the altered machines.
        c.arrange(host, joiner);
        ASSERT_TRUE(connect(host.net, joiner.net));
        GbaNetplayStartup seat0(*host.session, host.net.session, 0, kIdentity, kHostSeed);
        GbaNetplayStartup seat1(*joiner.session, joiner.net.session, 1, kIdentity, kJoinerSeed);
        u64 now = 1000;
        // Waits only for the seats whose error is checked; the other may never settle, and waiting
        // for it would use up all the rounds.
        auto settled = [&] {
            return (c.host_error == nullptr || seat0.state() >= GbaNetplayStartup::done) &&
                   (c.joiner_error == nullptr || seat1.state() >= GbaNetplayStartup::done);
        };
        ASSERT_TRUE(drive({&seat0, &seat1}, settled, now, host.net.session));
        if (c.host_error != nullptr) {
            EXPECT_EQ(seat0.error, c.host_error);
        }
        if (c.joiner_error != nullptr) {
            EXPECT_EQ(seat1.error, c.joiner_error);
        }
    }
}

// Pumps the bare session until it holds a ready transfer (or its own delivered one).
bool wait_transfer(TarnSession* bare, GbaNetplayStartup* other, u64& now, vantle::GbaNetplayTransfer& t) {
    // The clock advances only when there is another side to poll. With null for it, the bare
    // session is pumped alone and now stays put.
    for (int round = 0; round < 5000; ++round) {
        tarn_session_pump(bare);
        if (other != nullptr) other->poll(now++);
        if (vantle::take_netplay_transfer(bare, t)) return true;
        tarn_session_wait_recv(bare, 1);
    }
    return false;
}

// Polls `s` (pumping the bare session of the other side too) until it fails or 5,000 rounds pass.
void poll_until_failed(GbaNetplayStartup& s, TarnSession* bare, u64& now) {
    // Running out of rounds isn't reported here; the caller's check of the error text catches it.
    for (int i = 0; i < 5000 && s.state() != GbaNetplayStartup::failed; ++i) {
        tarn_session_pump(bare);
        s.poll(now++);
        tarn_session_wait_recv(bare, 1);
    }
}

TEST_F(NetplayStartup, ACraftedUploadWithASeedPast2099IsRefusedWhenReceived) {
    Player host(0, 0xA0);
    Player joiner(1, 0xB1);
    ASSERT_TRUE(connect(host.net, joiner.net));
    GbaNetplayStartup seat0(*host.session, host.net.session, 0, kIdentity, kHostSeed);
    // The start-up's constructor refuses this seed, so the upload is built directly to get it onto
    // the wire. The check on the receiving side is then the one under test.
    const std::vector<u8> upload = vantle::gba_build_startup_upload(kIdentity, joiner.own(), 4102444800);
    // Kind 5 is a player's upload and 1 the sending seat; 0 means the transfer was taken on.
    ASSERT_EQ(tarn_session_state_begin(joiner.net.session, 5, 1, upload.data(), static_cast<u32>(upload.size())), 0);
    u64 now = 1000;
    vantle::GbaNetplayTransfer t;
    // Seat 0 may refuse before the sender sees its own transfer delivered, so either outcome lets
    // the test go on.
    ASSERT_TRUE(wait_transfer(joiner.net.session, &seat0, now, t) || seat0.state() == GbaNetplayStartup::failed);
    poll_until_failed(seat0, joiner.net.session, now);
    EXPECT_EQ(seat0.error, "peer save/RTC configuration mismatch");
}

TEST_F(NetplayStartup, ASecondUploadFromOneSeatIsRefused) {
    // Three seats, the third never joins, so seat 0 keeps collecting.
    Player host(0, 0xA0, 3, 0b011);
    Player joiner(1, 0xB1, 3, 0b011);
    ASSERT_TRUE(connect(host.net, joiner.net));
    GbaNetplayStartup seat0(*host.session, host.net.session, 0, kIdentity, kHostSeed);
    const std::vector<u8> upload = vantle::gba_build_startup_upload(kIdentity, joiner.own(), kJoinerSeed);
    u64 now = 1000;
    for (int copy = 0; copy < 2 && seat0.state() != GbaNetplayStartup::failed; ++copy) {
        ASSERT_EQ(tarn_session_state_begin(joiner.net.session, 5, 1, upload.data(), static_cast<u32>(upload.size())), 0);
        vantle::GbaNetplayTransfer t;
        ASSERT_TRUE(wait_transfer(joiner.net.session, &seat0, now, t));
        EXPECT_EQ(t.sender, 1) << "the upload delivered";
        // The sender closes its own delivered transfer before the second copy is begun.
        tarn_session_state_finish_from(joiner.net.session, 1, 0);
    }
    poll_until_failed(seat0, joiner.net.session, now);
    EXPECT_EQ(seat0.error, "unexpected player save transfer");
}

TEST_F(NetplayStartup, AnAssemblyWithTheJoinersEntryChangedIsRefused) {
    Player host(0, 0xA0);
    Player joiner(1, 0xB1);
    ASSERT_TRUE(connect(host.net, joiner.net));
    GbaNetplayStartup seat1(*joiner.session, joiner.net.session, 1, kIdentity, kJoinerSeed);
    u64 now = 1000;
    vantle::GbaNetplayTransfer t;
    ASSERT_TRUE(wait_transfer(host.net.session, &seat1, now, t));
    ASSERT_EQ(t.kind, 5);
    // Copied before the transfer is finished, since t holds only a pointer and a length.
    std::vector<u8> theirs(t.data, t.data + t.size);
    tarn_session_state_finish_from(host.net.session, 1, 0);
    // Shows that the bytes received are the joiner's exact upload, so the bit flipped next is the
    // only difference it can object to.
    EXPECT_TRUE(theirs == seat1.upload(1));
    theirs.back() ^= 1;
    const std::vector<u8> own = vantle::gba_build_startup_upload(kIdentity, host.own(), kHostSeed);
    // The entries go in seat order, with the host's own untouched.
    const std::vector<u8> assembly = vantle::gba_build_startup_assembly(kIdentity, {own, theirs});
    // Starting the transfer can be turned down for a while, so it is retried while both sides keep
    // moving. If it never starts, seat 1 doesn't fail and the last check reports it.
    for (int i = 0; i < 2000 && tarn_session_state_begin(host.net.session, 4, 0, assembly.data(),
                                                         static_cast<u32>(assembly.size())) != 0; ++i) {
        seat1.poll(now++);
        tarn_session_pump(host.net.session);
    }
    poll_until_failed(seat1, host.net.session, now);
    EXPECT_EQ(seat1.error, "host did not assemble this player's exact save and clock");
}

TEST_F(NetplayStartup, SixtySecondsBroadcastingNamesTheSeatThatDidNotAcknowledge) {
    Player host(0, 0xA0);
    Player joiner(1, 0xB1);
    ASSERT_TRUE(connect(host.net, joiner.net));
    GbaNetplayStartup seat0(*host.session, host.net.session, 0, kIdentity, kHostSeed);
    GbaNetplayStartup seat1(*joiner.session, joiner.net.session, 1, kIdentity, kJoinerSeed);
    u64 now = 1000;
    // The time limit is measured from this value, the clock at the first poll, not from the moment
    // broadcasting begins.
    const u64 start = now;
    ASSERT_TRUE(drive({&seat0, &seat1}, [&] { return seat0.state() == GbaNetplayStartup::broadcasting; }, now,
                      host.net.session));
    // The joiner stops: nobody acknowledges the assembly.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seat0.poll(now++), 0);
    // The limit is exact: 1000 + 59999 still returns 0 for waiting, and one millisecond later poll
    // returns 2 for failure.
    EXPECT_EQ(seat0.poll(start + 59999), 0);
    EXPECT_EQ(seat0.poll(start + 60000), 2);
    EXPECT_EQ(seat0.error, "multiplayer startup timed out waiting for player 2");
}

}  // namespace
