// The netplay host on code-free sessions: refused publications and samples, the checkpoint
// request carried in the rows and in snapshots, checkpoint states from each of their sources,
// the output after live and replayed ticks, the snapshot blob's reader, the one serialisation
// per state, and the connection status over two loopback sessions on a shifted clock.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "netplay_fixture.h"
#include "support/expect_message.h"

namespace {

using namespace netplay_test;
using vantle::GbaNetplayHost;
using vantle::kNoTick;

using NetplayHost = NetplayTest;

// Builds a sample by hand, so a case can make one the host must refuse. Fields not set here stay
// zero. The copy is skipped for an empty list because an empty vector may have a null data
// pointer. Nothing checks the size, so the bytes must fit in the sample's data array.
TarnInputSample packet(std::vector<u8> bytes, bool valid = true) {
    TarnInputSample s{};
    s.valid = valid ? 1 : 0;
    s.length = static_cast<uint16_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(s.data, bytes.data(), bytes.size());
    return s;
}

// The host reports a refusal through failed() and its error text instead of throwing, and from
// then on run_tick refuses too, so the simulation stays at tick 0.
TEST_F(NetplayHost, RefusedDeliveriesAndPublicationsFailTheHostWithTheirText) {
    struct Case {
        const char* what;
        void (*act)(GbaNetplayHost&);
        const char* error;
    };
    const Case cases[] = {
        {"three slots for two seats",
         [](GbaNetplayHost& h) {
             const TarnInputSample s[3] = {packet({0, 0}), packet({0, 0}), packet({0, 0})};
             h.deliver(0, s, 3);
         },
         "invalid netplay input publication boundary"},
        {"nine slots",
         [](GbaNetplayHost& h) {
             // Nine also differs from the session's two seats, yet the expected text is the one
             // about the seat count; the limit lies between eight and nine, as in SeatCapacity.
             TarnInputSample s[9];
             for (auto& x : s) x = packet({0, 0});
             h.deliver(0, s, 9);
         },
         "invalid GBA seat count"},
        {"second byte 8",
         [](GbaNetplayHost& h) {
             // The second byte holds bits 8 to 15, so {0xFF, 8} reads as 0x8FF. Bits 0 to 10 may
             // be set, as 0x7FF is accepted in SamplesBecomeRows; bit 11 makes the packet invalid.
             const TarnInputSample s[2] = {packet({0, 0}), packet({0xFF, 8})};
             h.deliver(0, s, 2);
         },
         "invalid GBA controller packet"},
        {"three bytes",
         [](GbaNetplayHost& h) {
             const TarnInputSample s[2] = {packet({0, 0, 0}), packet({0, 0})};
             h.deliver(0, s, 2);
         },
         "invalid GBA controller packet"},
        {"an invalid sample",
         [](GbaNetplayHost& h) {
             // An empty sample with the valid flag set counts as no keys, so the cleared flag is
             // what makes this one an error.
             const TarnInputSample s[2] = {packet({}, false), packet({0, 0})};
             h.deliver(0, s, 2);
         },
         "invalid GBA controller packet"},
        {"a row without data",
         [](GbaNetplayHost& h) {
             std::vector<TarnRbFrame> rows = frames(0, {0, 0});
             rows[1].present = 0;
             h.publish(0, rows.data(), 2, false);
         },
         "missing netplay input seat"},
        {"another tick",
         [](GbaNetplayHost& h) {
             // The rows agree with the tick argument, but the host is still at tick 0 and takes
             // rows just for the tick it is about to run.
             const std::vector<TarnRbFrame> rows = frames(1, {0, 0});
             h.publish(1, rows.data(), 2, false);
         },
         "invalid netplay input publication boundary"},
        {"a replayed row outside a replay",
         [](GbaNetplayHost& h) {
             // The last argument marks the rows as replayed, which needs a resim_begin first.
             const std::vector<TarnRbFrame> rows = frames(0, {0, 0});
             h.publish(0, rows.data(), 2, true);
         },
         "invalid netplay input publication boundary"},
        {"published twice",
         [](GbaNetplayHost& h) {
             // Nothing runs between the two calls, so the second is for the same tick 0, whose
             // rows have already been taken.
             const std::vector<TarnRbFrame> rows = frames(0, {0, 0});
             h.publish(0, rows.data(), 2, false);
             h.publish(0, rows.data(), 2, false);
         },
         "invalid netplay input publication boundary"},
        {"a snapshot off the boundary", [](GbaNetplayHost& h) { h.save_snapshot(3); },
         "snapshot tick is not the simulation boundary"},
        {"a decoded second byte 8",
         [](GbaNetplayHost& h) {
             const TarnInputSample s = packet({1, 8});
             TarnRbFrame row{};
             // A marker value that must survive the call, which means the packet is checked before
             // the row is written.
             row.buttons = 0x1234;
             h.decode_sample(0, &s, &row);
             EXPECT_EQ(row.buttons, 0x1234) << "a refused sample leaves the row alone";
         },
         "invalid GBA controller packet"},
        {"confirmation ahead", [](GbaNetplayHost& h) { h.retain_confirmed(0); },
         "confirmation is ahead of the simulation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failure stays with its host, so a shared one would carry the first case's error into
        // the next.
        auto session = halted_session();
        GbaNetplayHost host(*session);
        c.act(host);
        EXPECT_TRUE(host.failed());
        EXPECT_EQ(host.error, c.error);
        EXPECT_FALSE(host.run_tick(0)) << "a failed host runs nothing";
        EXPECT_EQ(host.sim_tick(), 0u);
    }
}

TEST_F(NetplayHost, SamplesBecomeRows) {
    auto session = halted_session();
    GbaNetplayHost host(*session);
    // The ten keys are 0x3FF and the checkpoint request is 0x400, so 0x7FF sets everything a
    // packet may carry. Sent low byte first, it becomes 0xFF and 7.
    host.input = [](u32 tick) { return static_cast<u16>(tick == 0 ? 0x7FF : 0); };
    TarnInputSample local{};
    host.sample(0, &local);
    EXPECT_TRUE(local.valid);
    EXPECT_EQ(local.length, 2);
    EXPECT_EQ(local.data[0], 0xFF);
    EXPECT_EQ(local.data[1], 7);
    const TarnInputSample s[2] = {local, packet({})};
    host.deliver(0, s, 2);
    ASSERT_FALSE(host.failed()) << host.error;
    EXPECT_EQ(host.rows(), (std::vector<u16>{0x3FF, 0})) << "keys only; an empty sample has none";
    TarnRbFrame row{};
    // Stale values, to show that decoding clears the fields a GBA packet does not carry instead of
    // leaving them from an earlier use.
    row.stick = 0x7F7F;
    row.aux0 = 9;
    // 0x01 | 0x04 << 8 is 0x401, key bit 0 plus the request bit. Unlike rows(), the decoded row
    // keeps bit 10, so the request travels with the buttons.
    const TarnInputSample two = packet({0x01, 0x04});
    host.decode_sample(1, &two, &row);
    EXPECT_EQ(row.buttons, 0x401);
    EXPECT_EQ(row.stick, 0);
    EXPECT_EQ(row.aux0, 0);
    row.buttons = 0xFFFF;
    row.stick = 5;
    row.aux0 = 1;
    row.aux1 = 2;
    GbaNetplayHost::row_filter(&row);
    EXPECT_EQ(row.buttons, 0x7FF);
    EXPECT_EQ(row.stick, 0);
    EXPECT_EQ(row.aux0, 0);
    EXPECT_EQ(row.aux1, 2) << "only the first host byte is the host's";
}

TEST_F(NetplayHost, TheFirstRequestTickSticksAndASnapshotBringsItsOwnBack) {
    auto session = halted_session();
    GbaNetplayHost host(*session);
    // The snapshot at 480 is older than the request, so restoring it must also take the request
    // away. Twenty more ticks bring the simulation to 500.
    run_ticks(host, 480);
    ASSERT_TRUE(host.save_snapshot(480));
    run_ticks(host, 20);
    EXPECT_EQ(host.with_control_digest(0x12345678), 0x12345678u) << "no request, no fold";
    // Ticks 500, 501 and 502 all carry the request bit, which leaves the simulation at 503.
    run_ticks(host, 3, 0x400);
    EXPECT_EQ(host.request_tick(), 500u) << "the first tick that carried it";
    // The key register is active low, so 0x3FF means that none of the ten keys is pressed.
    EXPECT_EQ(session->machine(10).bus->io.host_keys, 0x3FF) << "the request bit never reaches the keys";
    EXPECT_EQ(host.checkpoint_request(499), std::nullopt) << "not confirmed that far";
    EXPECT_EQ(host.checkpoint_request(501), std::optional<u32>(500));
    ASSERT_TRUE(host.save_snapshot(503));
    // Going back to 480 leaves the later snapshot in the ring, which is why 503 can still be
    // restored afterwards.
    ASSERT_TRUE(host.restore_snapshot(480));
    EXPECT_EQ(host.request_tick(), kNoTick);
    EXPECT_EQ(host.sim_tick(), 480u);
    ASSERT_TRUE(host.restore_snapshot(503));
    EXPECT_EQ(host.request_tick(), 500u) << "the snapshot keeps the request tick";

    // From 480, 520 ticks lead to tick 1000, which carries a new request. The restore has cleared
    // tick 500, so 1000 can be recorded, and the digest that came back untouched before is now
    // changed by the request.
    ASSERT_TRUE(host.restore_snapshot(480));
    run_ticks(host, 520);
    run_ticks(host, 1, 0x400);
    EXPECT_EQ(host.request_tick(), 1000u);
    EXPECT_EQ(host.with_control_digest(0x12345678), 0xABD9A04Du);
}

// The state at the start of tick 100, and the host's view of it from each place it is kept.
TEST_F(NetplayHost, CheckpointsComeFromTheSimulationTheRingThePinAndTheRetainedState) {
    // A separate session fed the same input supplies the expected bytes. This relies on the
    // simulation being deterministic: equal rows from equal starts must serialise identically.
    auto reference_session = halted_session();
    GbaNetplayHost reference(*reference_session);
    run_ticks(reference, 100, 1);
    const std::vector<u8> at_100 = reference_session->save_state();

    struct Case {
        const char* what;
        // Leaves the state of tick 100 in one particular place. Except in the first case, five
        // ticks with other input follow, so the live state cannot pass for it.
        void (*arrange)(GbaNetplayHost&);
    };
    const Case cases[] = {
        {"sim tick", [](GbaNetplayHost& h) { run_ticks(h, 100, 1); }},
        {"ring",
         [](GbaNetplayHost& h) {
             run_ticks(h, 100, 1);
             ASSERT_TRUE(h.save_snapshot(100));
             run_ticks(h, 5, 2);
         }},
        {"pinned",
         [](GbaNetplayHost& h) {
             // The pin is set before the ticks run because the host takes the pinned state as the
             // simulation gets there; no ring snapshot is saved in this case.
             h.pin_checkpoint(100);
             run_ticks(h, 100, 1);
             run_ticks(h, 5, 2);
         }},
        {"retained",
         [](GbaNetplayHost& h) {
             // The state must be retained while the simulation stands at 100. Five ticks later it
             // would be gone, as no ring snapshot of it exists.
             run_ticks(h, 100, 1);
             ASSERT_TRUE(h.retain_confirmed(99)) << "confirmed through 99 at sim tick 100: the current state";
             EXPECT_EQ(h.retained_tick(), 100u);
             run_ticks(h, 5, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = halted_session();
        GbaNetplayHost host(*session);
        c.arrange(host);
        vantle::GbaConfirmedCheckpoint cp;
        EXPECT_FALSE(host.copy_checkpoint(100, 98, cp)) << "confirmed below tick - 1";
        // As a number kNoTick is 0xFFFFFFFF, which the snapshot reader test shows, so a plain
        // comparison with 99 would take it for a confirmation far ahead. It has to count as none.
        EXPECT_FALSE(host.copy_checkpoint(100, kNoTick, cp));
        // The state at the start of tick 100 depends on ticks 0 to 99, so confirmation through 99
        // is enough.
        ASSERT_TRUE(host.copy_checkpoint(100, 99, cp));
        EXPECT_EQ(cp.tick, 100u);
        EXPECT_TRUE(cp.state == at_100) << "the state at the start of tick 100";
        EXPECT_TRUE(host.checkpoint_unchanged(cp));
        // One flipped bit must be noticed, so the check covers the state bytes and not just the
        // tick.
        cp.state[cp.state.size() / 2] ^= 1;
        EXPECT_FALSE(host.checkpoint_unchanged(cp));
    }
}

TEST_F(NetplayHost, TheRetainedStateRestartsTheMatch) {
    auto session = halted_session();
    GbaNetplayHost host(*session);
    run_ticks(host, 10, 1);
    ASSERT_TRUE(host.save_snapshot(10));
    run_ticks(host, 3, 2);
    // Confirmation through 11 would allow a state as late as the start of tick 12, but the
    // simulation is already at 13 and the ring holds nothing between 10 and 12.
    ASSERT_TRUE(host.retain_confirmed(11)) << "the ring's tick 10 is the newest confirmed snapshot";
    EXPECT_EQ(host.retained_tick(), 10u);
    std::vector<u8> at_10;
    ASSERT_TRUE(host.copy_state_at(10, at_10));
    ASSERT_TRUE(host.restore_confirmed_for_restart());
    // The machines are those of tick 10 while the tick count starts over, so the old state becomes
    // the first state of a new match.
    EXPECT_EQ(host.sim_tick(), 0u);
    EXPECT_TRUE(session->save_state() == at_10);

    ASSERT_TRUE(host.save_snapshot(0));
    run_ticks(host, 4);
    ASSERT_TRUE(host.retain_confirmed(3));
    EXPECT_EQ(host.retained_tick(), 4u);
    // Tick 0 lies before the retained tick 4, so ticks 0 to 3 can now run again with other input,
    // and the retained state may no longer belong to this match.
    ASSERT_TRUE(host.restore_snapshot(0));
    EXPECT_FALSE(host.restore_confirmed_for_restart()) << "a rollback behind it invalidates it";
    EXPECT_EQ(host.error, "recovery candidate was invalidated by rollback");
}

TEST_F(NetplayHost, ThePinnedStateOutlivesTheRingAndAnEarlierRestoreForgetsIt) {
    auto session = halted_session();
    GbaNetplayHost host(*session);
    host.pin_checkpoint(5);
    ASSERT_TRUE(host.save_snapshot(0));
    run_ticks(host, 5, 1);
    ASSERT_TRUE(host.save_snapshot(5));
    std::vector<u8> at_5;
    ASSERT_TRUE(host.copy_state_at(5, at_5));
    // After tick 5, kRingSlots more saves fill the ring with ticks 6 to 5 + kRingSlots, which
    // pushes out 0 and 5. The pinned copy has to live outside the ring to survive this.
    for (u32 i = 0; i < GbaNetplayHost::kRingSlots; ++i) {
        run_ticks(host, 1, 2);
        ASSERT_TRUE(host.save_snapshot(host.sim_tick()));
    }
    ASSERT_FALSE(host.snapshot_present(5)) << "the ring evicted tick 5";
    EXPECT_EQ(host.snapshot_ticks().size(), GbaNetplayHost::kRingSlots);
    std::vector<u8> kept;
    ASSERT_TRUE(host.copy_state_at(5, kept));
    EXPECT_TRUE(kept == at_5);
    u32 oldest = 0;
    ASSERT_TRUE(host.oldest_snapshot(&oldest));
    ASSERT_TRUE(host.restore_snapshot(oldest));
    EXPECT_TRUE(host.copy_state_at(5, kept)) << "a restore after the pinned tick keeps it";

    auto second = halted_session();
    GbaNetplayHost other(*second);
    other.pin_checkpoint(5);
    ASSERT_TRUE(other.save_snapshot(0));
    // No snapshot of tick 5 is saved here; running past the pinned tick is enough to take its
    // state.
    run_ticks(other, 8, 1);
    ASSERT_TRUE(other.copy_state_at(5, kept));
    ASSERT_TRUE(other.restore_snapshot(0));
    EXPECT_FALSE(other.copy_state_at(5, kept)) << "forgotten by the restore of tick 0";
    // The restore forgot the state but not the pin itself. Running from 0 passes tick 5 again, and
    // the same input 1 gives the same bytes as on the first host.
    run_ticks(other, 6, 1);
    ASSERT_TRUE(other.copy_state_at(5, kept)) << "taken again when tick 5 ran";
    EXPECT_TRUE(kept == at_5);
    other.drop_snapshots_after(4);
    EXPECT_FALSE(other.copy_state_at(5, kept)) << "dropping the snapshots after 4 drops the pin";
}

TEST_F(NetplayHost, OutputComesOnceAfterALiveTickAndNeverAfterAReplay) {
    auto session = halted_session();
    GbaNetplayHost host(*session);
    vantle::GbaNetplayOutput out;
    EXPECT_FALSE(host.take_output(0, out));
    // The two seats are 0 and 1. An unknown seat throws instead of failing the host, which goes on
    // to run ticks below.
    expect_message<std::out_of_range>([&] { host.take_output(2, out); }, "unknown local input seat");
    ASSERT_TRUE(host.save_snapshot(0));
    run_ticks(host, 1);
    ASSERT_TRUE(host.take_output(1, out));
    // The output is numbered by the tick that produced it, although the simulation now stands at
    // 1.
    EXPECT_EQ(out.tick, 0u);
    EXPECT_EQ(out.machine, 11u);
    // The screen is 240 x 160 pixels, and 38,400 pixels at 3 bytes each make 115,200.
    EXPECT_EQ(out.frame.size(), 115200u);
    EXPECT_EQ(std::memcmp(out.frame.data(), session->machine(11).ppu->latched_framebuffer(), 115200), 0);
    u64 counted = 0;
    for (const auto& b : out.blocks) counted += b.count;
    EXPECT_EQ(counted, out.samples.size());
    ASSERT_EQ(out.blocks.size(), 1u) << "one rate all frame long";
    EXPECT_EQ(out.blocks[0].key, 32768u);
    // A GBA frame lasts 280,896 cycles of a 16,777,216 Hz clock, which at 32,768 Hz comes to
    // 280,896 / 512, about 548 samples.
    EXPECT_GT(out.samples.size(), 500u) << "a frame's worth at 32,768 Hz";
    EXPECT_EQ(session->machine(10).bus->audio.unread_frames(), 0u) << "the other console's sound is dropped";
    EXPECT_FALSE(host.take_output(1, out)) << "once per new tick";

    // Tick 0 now runs a second time as a replay. Its picture and sound were already handed out, so
    // giving them again would repeat them.
    ASSERT_TRUE(host.restore_snapshot(0));
    host.resim_begin();
    ASSERT_TRUE(run_one(host, {0, 0}, true));
    for (const auto& console : session->instances())
        EXPECT_EQ(console->bus->audio.unread_frames(), 0u) << "a replayed tick's sound is dropped";
    EXPECT_FALSE(host.take_output(0, out)) << "during the replay";
    host.resim_end();
    EXPECT_FALSE(host.take_output(0, out)) << "a replayed tick shows nothing";
    ASSERT_TRUE(run_one(host, {0, 0}));
    EXPECT_TRUE(host.take_output(0, out));
    EXPECT_EQ(out.tick, 1u);
}

TEST_F(NetplayHost, TheSnapshotReaderRefusesEachBrokenField) {
    // Four identity bytes, then the tick (7) and the request tick, each in four bytes with the low
    // one first, then the state, here a single byte. A request tick of four 0xFF bytes means none.
    const std::vector<u8> good = {'G', 'B', 'N', '1', 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA};
    struct Case {
        const char* what;
        std::vector<u8> blob;
        const char* error;
    };
    // Changes one byte of a good blob, so that a single field is wrong and the text can be tied to
    // it.
    auto with = [&](std::size_t at, u8 value) {
        std::vector<u8> b = good;
        b[at] = value;
        return b;
    };
    const Case cases[] = {
        {"3 bytes", {'G', 'B', 'N'}, "truncated simulation state"},
        {"another magic", with(3, '2'), "simulation state identity mismatch"},
        {"no tick", {'G', 'B', 'N', '1', 7, 0}, "truncated simulation state"},
        {"another tick", with(4, 8), "simulation state identity mismatch"},
        {"no request", {'G', 'B', 'N', '1', 7, 0, 0, 0, 0xFF}, "truncated simulation state"},
        {"request at the tick", [&] {
             // A snapshot for tick 7 is taken before tick 7 runs, so the latest tick that can have
             // carried a request is 6. A request at 7 is refused, and 6 is accepted further down.
             std::vector<u8> b = good;
             b[8] = 7, b[9] = b[10] = b[11] = 0;
             return b;
         }(), "invalid checkpoint request in netplay snapshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_message<std::invalid_argument>([&] { vantle::read_netplay_snapshot(c.blob, 7); }, c.error);
    }
    const vantle::GbaNetplaySnapshot ok = vantle::read_netplay_snapshot(good, 7);
    EXPECT_EQ(ok.request_tick, kNoTick);
    ASSERT_EQ(ok.state.size(), 1u);
    EXPECT_EQ(ok.state[0], 0xAA);
    std::vector<u8> below = good;
    below[8] = 6, below[9] = below[10] = below[11] = 0;
    EXPECT_EQ(vantle::read_netplay_snapshot(below, 7).request_tick, 6u);
}

TEST_F(NetplayHost, ABrokenSnapshotFailsTheRestoreAndALoadedOneGivesItsStateBack) {
    auto session = halted_session();
    GbaNetplayHost host(*session);
    run_ticks(host, 3, 5);
    const std::vector<u8> at_3 = session->save_state();
    ASSERT_TRUE(host.save_snapshot(3));
    run_ticks(host, 4, 1);
    ASSERT_TRUE(host.restore_snapshot(3));
    EXPECT_TRUE(session->save_state() == at_3) << "byte for byte";
    EXPECT_EQ(host.sim_tick(), 3u);
    // A tick with no snapshot is an ordinary false that leaves the host usable, unlike a blob that
    // cannot be loaded.
    EXPECT_FALSE(host.restore_snapshot(9)) << "not in the ring";
    EXPECT_FALSE(host.failed());

    // The ring hands the deserialiser what it stored; a foreign blob fails with the reader's text.
    RbeSnapCallbacks calls = host.snapshot_callbacks();
    // The header is well formed for tick 3 and holds no request, so what cannot be loaded is the
    // three bytes of state behind it.
    const u8 foreign[] = {'G', 'B', 'N', '1', 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    EXPECT_EQ(calls.deserialize(calls.user, 3, foreign, sizeof foreign), 0);
    EXPECT_TRUE(host.failed());
    EXPECT_FALSE(host.error.empty());
    EXPECT_TRUE(session->save_state() == at_3) << "a refused load leaves the session";
}

// The driver's order per tick: save, publish, run, master digest (and parts on a report).
TEST_F(NetplayHost, OneSerialisationServesTheSnapshotAndBothDigestsOfATick) {
    auto session = halted_session();
    GbaNetplayHost host(*session);
    const TarnRbDriverCallbacks t = host.callbacks();
    const u64 before = host.state_serialisations();
    u32 master = 0;
    for (u32 tick = 0; tick < 4; ++tick) {
        // Both digests are asked for before the tick runs, while the bytes serialised for this
        // snapshot still describe the session.
        ASSERT_EQ(t.snap_save(t.user, tick), 1);
        u32 parts[4] = {};
        t.digest_parts(t.user, parts);
        master = t.digest_master(t.user);
        EXPECT_EQ(parts[0], master);
        // The session's own hashes serve as the reference, so reusing the saved bytes must not
        // change a digest.
        const vantle::GbaSessionDigestParts direct = session->state_hash_parts();
        EXPECT_EQ(parts[1], direct.first_machine);
        EXPECT_EQ(parts[2], direct.other_machines);
        EXPECT_EQ(parts[3], direct.cable_and_scheduler);
        EXPECT_EQ(master, session->state_hash());
        const std::vector<TarnRbFrame> rows = frames(tick, {1, 2});
        t.publish(t.user, tick, rows.data(), 2, 0);
        ASSERT_EQ(t.run_tick(t.user, tick), 1);
    }
    // Four ticks give four serialisations, although the snapshot, the parts and the master digest
    // each need the state.
    EXPECT_EQ(host.state_serialisations() - before, 4u);
    EXPECT_EQ(t.run_tick(t.user, 4), 0) << "nothing published";
    u32 oldest = 99;
    ASSERT_EQ(t.snap_oldest(t.user, &oldest), 1);
    EXPECT_EQ(oldest, 0u);
    EXPECT_EQ(t.snap_has(t.user, 3), 1);
    // Ticks 0 to 3 were saved. The given tick itself is kept, so 2 and 3 go.
    t.snap_drop_after(t.user, 1);
    EXPECT_EQ(t.snap_has(t.user, 2), 0);
    EXPECT_EQ(host.snapshot_ticks(), (std::vector<u32>{0, 1}));
    // This failure has an empty error, so a caller must ask failed() and not look for a text.
    t.request_return_to_lobby(t.user);
    EXPECT_TRUE(host.failed());
    EXPECT_TRUE(host.error.empty()) << "the lobby request carries no text";
}

// Two hosts in delay mode over loopback: each samples its own seat, both run the same rows.
TEST_F(NetplayHost, DelayModeRunsTheSameRowsOnBothPeers) {
    auto first = halted_session();
    auto second = halted_session();
    GbaNetplayHost a(*first);
    GbaNetplayHost b(*second);
    a.input = [](u32) { return u16{0x001}; };
    b.input = [](u32) { return u16{0x002}; };
    // Declared before the peers that receive their addresses, so they are destroyed after them.
    const TarnSessionCallbacks ca = a.delay_callbacks();
    const TarnSessionCallbacks cb = b.delay_callbacks();
    NetPeer pa(0, 2, 0, &ca);
    NetPeer pb(1, 2, 0, &cb);
    ASSERT_TRUE(connect(pa, pb));
    // Without a session there is no frame to run, and this must not fail the host, as the later
    // check of failed() shows.
    EXPECT_FALSE(a.try_delay_frame(nullptr));
    constexpr u32 kTicks = 20;
    // The round limit turns a stalled exchange into a failed assertion instead of a hang. A host
    // stops at tick 20 while the other catches up, since digests can be compared just at equal
    // ticks.
    for (int round = 0; round < 5000 && (a.sim_tick() < kTicks || b.sim_tick() < kTicks); ++round) {
        if (a.sim_tick() < kTicks) a.try_delay_frame(pa.session);
        if (b.sim_tick() < kTicks) b.try_delay_frame(pb.session);
        tarn_session_wait_recv(pa.session, 1);
    }
    ASSERT_FALSE(a.failed()) << a.error;
    ASSERT_FALSE(b.failed()) << b.error;
    ASSERT_EQ(a.sim_tick(), kTicks);
    ASSERT_EQ(b.sim_tick(), kTicks);
    // The 1 is this host's own input; the 2 can have come just from the other peer.
    EXPECT_EQ(a.rows(), (std::vector<u16>{1, 2}));
    // 0x3FF with bit 1 cleared is 0x3FD: key value 0x002 pressed on an active-low register.
    EXPECT_EQ(first->machine(11).bus->io.host_keys, 0x3FD) << "seat 1's row from the other peer";
    EXPECT_EQ(a.digest_master(), b.digest_master());
    EXPECT_EQ(first->state_hash(), second->state_hash());
}

TEST_F(NetplayHost, SeatCapacity) {
    EXPECT_NO_THROW(vantle::require_netplay_seat_capacity(8));
    expect_message<std::invalid_argument>([] { vantle::require_netplay_seat_capacity(9); },
                                          "session exceeds this tarn version's seat capacity");
}

TEST(NetplaySeatNames, ListEverySeatInOrder) {
    EXPECT_EQ(vantle::gba_netplay_seat_names(0), "no player");
    // Bit n stands for player n + 1, so 0b10 is player 2 and bit 31 is player 32.
    EXPECT_EQ(vantle::gba_netplay_seat_names(0b10), "player 2");
    EXPECT_EQ(vantle::gba_netplay_seat_names(0b101), "player 1, player 3");
    EXPECT_EQ(vantle::gba_netplay_seat_names(0x80000000u), "player 32");
}

// Three seats of which two take part: seat 2 is never heard from.
TEST(NetplayConnection, SilenceTimeOutAndGoodbye) {
    using Status = vantle::GbaNetplayConnectionStatus;
    EXPECT_EQ(vantle::gba_netplay_connection_status(nullptr).code, Status::none);
    NetPeer host(0, 3, 0b011);
    NetPeer joiner(1, 3, 0b011);
    EXPECT_EQ(vantle::gba_netplay_connection_status(host.session).code, Status::none) << "not running";
    ASSERT_TRUE(connect(host, joiner));
    const Status live = vantle::gba_netplay_connection_status(host.session);
    EXPECT_EQ(live.code, Status::connected);
    // The limit is 60 seconds, as the shifted readings below show; the margin allows for the time
    // spent connecting.
    EXPECT_GT(live.ms_left, 59000u);
    EXPECT_EQ(live.mask, 0u);
    {
        ClockShift clock;
        // A silence of 2,500 ms leaves 60,000 - 2,500 = 57,500, with a tolerance for real time
        // that passes as well. The mask has bits 1 and 2, so it also names seat 2, which takes no
        // part.
        clock.by(2500);
        const Status quiet = vantle::gba_netplay_connection_status(host.session);
        EXPECT_EQ(quiet.code, Status::silent);
        EXPECT_EQ(quiet.mask, 0b110u);
        EXPECT_NEAR(static_cast<double>(quiet.ms_left), 57500.0, 400.0);
        // Shifts add up: 2,500 + 57,500 reaches the full 60,000 and leaves nothing.
        clock.by(57500);
        const Status dead = vantle::gba_netplay_connection_status(host.session);
        EXPECT_EQ(dead.code, Status::timed_out);
        EXPECT_EQ(dead.ms_left, 0u);
        EXPECT_EQ(dead.mask, 0b110u);
    }
    ASSERT_EQ(tarn_session_send_bye(joiner.session), 0);
    Status bye;
    // The goodbye crosses a real socket, so it is waited for in bounded rounds: receive, pump,
    // then read the status again.
    for (int i = 0; i < 500 && bye.code != Status::gone; ++i) {
        tarn_session_wait_recv(host.session, 2);
        tarn_session_pump(host.session);
        bye = vantle::gba_netplay_connection_status(host.session);
    }
    EXPECT_EQ(bye.code, Status::gone);
    EXPECT_EQ(bye.ms_left, 0u);
    // Just the bit of seat 1, which said goodbye, is checked; the other bits are left open.
    EXPECT_EQ(bye.mask & 0b010u, 0b010u);
}

}  // namespace
