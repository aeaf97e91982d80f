// The wireless program on two interpreted consoles started through the open BIOS, one adapter
// each: seat 0 hosts, seat 1 searches and joins; every word each console keeps is checked.
// Sessions saved mid-exchange and loaded into new sessions run on as one never saved.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_session.h"
#include "programs/rfu/rfu.h"
#include "runtime/guest_fixture.h"
#include "session_program.h"

namespace {

using vantle::GbaMultiplayerSession;

// The hash loops below test `clock % kFrame == 0` after steps that aim at multiples of kStep, so
// kStep has to divide the frame evenly; otherwise frame ends would be stepped over and no hash
// taken there.
constexpr u64 kFrame = GbaMultiplayerSession::kFrameCycles;
// Shorter than one 2 MHz transfer, so a step can end with a word in flight.
constexpr u64 kStep = kFrame / 2112;
constexpr u64 kMostFrames = 120;
constexpr u32 kDone = 0x454E4F44;  // "DONE", the program's last word

// Built on the first call, not at program start. The constructor throws when the BIOS is missing,
// so the fixture's skip has to come before any call.
const SessionProgram& image() {
    static const SessionProgram p("rfu.gba");
    return p;
}

// Both machines run the same image and sit in one wireless group. Seats are pushed in machine
// order, so key row 0 reaches machine 0, the host.
vantle::GbaSessionConfig wireless_config() {
    vantle::GbaSessionConfig c;
    vantle::GbaLinkGroup link;
    link.medium = vantle::GbaLinkGroup::kWireless;
    for (u32 id = 0; id < 2; ++id) {
        c.machines.push_back({id, "rfu", image().identity, 0});
        link.machine_ids.push_back(id);
        c.seats.push_back(id);
    }
    // The group is copied into the config here, so its machine ids have to be complete by now.
    c.links.push_back(link);
    return c;
}

// Both consoles with the cartridge, started as the BIOS leaves it, interpreted; nothing run.
std::unique_ptr<GbaMultiplayerSession> booted() {
    auto s = std::make_unique<GbaMultiplayerSession>(wireless_config());
    boot_interpreted(*s, image());
    return s;
}

// Every session runs in the same steps, so the adapters' ticks split alike; the key rows go
// in with the first step, a frame in which both consoles only wait for its end.
void step(GbaMultiplayerSession& s) {
    // A loaded session comes back with the clock of its save, past zero, so it continues with
    // short steps and does not get the key rows a second time.
    if (s.clock() == 0) {
        const u16 rows[] = {RFU_HOST_KEY, 0};
        s.run_frame(rows);
        return;
    }
    // Goes to the next multiple of kStep strictly after the clock: from 2 steps to 3, and from 2.5
    // also to 3. Sessions resumed at different points therefore stop at the same clocks.
    s.run_until((s.clock() / kStep + 1) * kStep);
}

// Word 0 is the end marker and word 1 + k holds entry k of expected_words.
u32 result(const GbaMultiplayerSession& s, u64 console, u32 index) {
    u32 w = 0;
    std::memcpy(&w, s.instances()[console]->bus->ewram + 4 * index, 4);
    return w;
}

bool both_done(const GbaMultiplayerSession& s) {
    return result(s, 0, 0) == kDone && result(s, 1, 0) == kDone;
}

// The count occupies bits 8 to 15 and must stay below 256 to keep out of the fixed upper half:
// rfu_header(1, 0x92) is 0x99660192.
u32 rfu_header(u32 count, u32 command) { return 0x99660000u | count << 8 | command; }

// `size` bytes packed little-endian into words, the last one zero-padded.
std::vector<u32> packed(u32 size, const std::function<u32(u32)>& byte) {
    std::vector<u32> words((size + 3) / 4, 0);
    // Byte 5 lands in bits 8 to 15 of word 1. `byte` must return values below 256, or the OR would
    // spill into the neighbouring byte.
    for (u32 k = 0; k < size; ++k) words[k / 4] |= byte(k) << (8 * (k % 4));
    return words;
}

constexpr u32 kHostId = 0x6000;
constexpr u32 kChildId = 0x6001;
constexpr u32 kIdle = 0x80000000;

// The words a console must have stored, in order, beginning with its role: 1 for the host, 0 for
// the child. The count in each rfu_header equals the number of words listed after it that belong
// to that reply.
std::vector<u32> expected_words(bool host) {
    std::vector<u32> w = {host ? 1u : 0u, 0x8001u << 16 | (~0x4F44u & 0xFFFF), rfu_header(1, 0x92), 0x00830117};
    const auto add = [&w](const std::vector<u32>& more) { w.insert(w.end(), more.begin(), more.end()); };
    if (host) {
        add({rfu_header(0, 0x96), rfu_header(0, 0x97), rfu_header(0, 0x99)});
        add({rfu_header(1, 0x9A), 0u << 16 | kChildId});
        add({rfu_header(0, 0xA5), 0x99660028, kIdle});
        // The count 5 covers this length word and four packed words, so RFU_CHILD_BYTES has to be
        // 13 to 16. The child's length sits from bit 8 up, while the host's own length further
        // down is not shifted.
        add({rfu_header(5, 0xA6), RFU_CHILD_BYTES << 8});  // slot 0's length in the data header
        add(packed(RFU_CHILD_BYTES, [](u32 k) { return RFU_CHILD_BYTE(k); }));
        // This 0x9A reply has count 0 where the earlier one had 1 and named the child: after the
        // 0xB0 reply no child is left to list.
        add({rfu_header(0, 0xB0), rfu_header(0, 0x9A)});
        // Ties this list to the count in rfu.h, so changing one without the other fails. It has to
        // be an EXPECT, since the ASSERT macros only work in functions returning void.
        EXPECT_EQ(w.size(), u64{RFU_HOST_WORDS});
        return w;
    }
    add({rfu_header(0, 0x9C), rfu_header(7, 0x9D), 0u << 16 | kHostId});  // free slot 0
    for (u32 k = 0; k < 6; ++k) w.push_back(RFU_GAME_CONFIG(k));
    add({rfu_header(0, 0x9F), rfu_header(1, 0xA0), 0u << 16 | kChildId});
    add({rfu_header(0, 0xA4), rfu_header(0, 0xA7), 0x99660028, kIdle});
    // 23 is the length word plus 22 packed words, which holds for an RFU_HOST_BYTES of 85 to 88.
    add({rfu_header(23, 0xA6), RFU_HOST_BYTES});
    add(packed(RFU_HOST_BYTES, [](u32 k) { return RFU_HOST_BYTE(k); }));
    add({rfu_header(0, 0xA7), 0x99660029, kIdle});
    add({rfu_header(1, 0xA0), 0x01000000});  // no longer a child
    EXPECT_EQ(w.size(), u64{RFU_CHILD_WORDS});
    return w;
}

void expect_results(const GbaMultiplayerSession& s, const char* who) {
    for (u64 console = 0; console < 2; ++console) {
        const std::vector<u32> want = expected_words(console == 0);
        for (u32 k = 0; k < want.size(); ++k)
            EXPECT_EQ(result(s, console, 1 + k), want[k])
                << who << ": console " << console << " word " << k << std::hex << " (0x" << want[k] << " wanted)";
        // The word after the list must still be zero, which catches a program that stored more
        // than expected.
        EXPECT_EQ(result(s, console, 1 + static_cast<u32>(want.size())), 0u) << who << ": console " << console;
    }
}

class RfuProgram : public RuntimeTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so image() is not
        // built without its BIOS.
        if (!open_bios_present()) GTEST_SKIP() << "open BIOS not found under " << VANTLE_TESTROMS_DIR;
        RuntimeTest::SetUp();
        runtime_select_native_program(&fixture::kProgram);
    }
};

TEST_F(RfuProgram, HostAndSearcherEndWithTheExpectedWords) {
    auto s = booted();
    while (!both_done(*s)) {
        // Turns an exchange that hangs into a failure after 120 frames instead of an endless loop.
        ASSERT_LT(s->clock(), kMostFrames * kFrame) << "the program never finished on both consoles";
        step(*s);
    }
    expect_results(*s, "run");
    const gba::GbaWirelessDomain& rfu = *s->wireless();
    // The link must be gone on both sides: the child has no parent and the host's slot 0 is empty.
    EXPECT_EQ(rfu.port(1).parent, -1);
    EXPECT_EQ(rfu.port(0).children[0], -1);
    EXPECT_TRUE(rfu.port(0).hosting) << "the host still takes children";
    for (u64 i = 0; i < 2; ++i) {
        EXPECT_FALSE(rfu.port(i).waiting) << "adapter " << i;
        EXPECT_EQ(rfu.port(i).stage, 1) << "adapter " << i;
    }
}

// One session is saved at four points and keeps running, and each save is loaded into a twin. All
// five are then compared, frame by frame, with a reference that was never saved.
TEST_F(RfuProgram, SessionsSavedMidExchangeEndAsOneLeftAlone) {
    struct Checkpoint {
        const char* name;
        std::function<bool(const gba::GbaWirelessDomain&)> reached;
    };
    // A single session walks through these in turn, so they must stand in the order the exchange
    // reaches them; one already passed would run into the frame limit.
    const Checkpoint checkpoints[] = {
        {"a word of the broadcast list in flight",
         [](const gba::GbaWirelessDomain& d) {
             return d.port(1).armed && d.port(1).command == 0x9D && d.port(1).word_index > 1;
         }},
        {"the host's bytes queued, not delivered", [](const gba::GbaWirelessDomain& d) { return d.port(0).delivery_time != 0; }},
        {"the child's data event sent, not acknowledged",
         [](const gba::GbaWirelessDomain& d) { return d.port(1).event_sent && d.port(1).event_code == 0x28; }},
        {"the child waiting for the disconnection",
         [](const gba::GbaWirelessDomain& d) {
             // The child waits twice, as its two 0xA7 replies show. Nothing left to send or to
             // read, with the parent still set, picks the wait after the data has been taken and
             // before the link ends.
             const auto& child = d.port(1);
             return child.waiting && child.parent != -1 && !child.has_send_data && child.recv_length == 0;
         }},
    };
    auto saved = booted();
    std::vector<std::unique_ptr<GbaMultiplayerSession>> loaded;
    for (const Checkpoint& c : checkpoints) {
        while (!c.reached(*saved->wireless())) {
            ASSERT_LT(saved->clock(), kMostFrames * kFrame) << "never reached: " << c.name;
            step(*saved);
        }
        const std::vector<u8> blob = saved->save_state();
        auto twin = booted();
        std::string error;
        ASSERT_TRUE(twin->load_state(blob, &error)) << c.name << ": " << error;
        // Saving the twin at once must give the same bytes, so a field lost in loading shows here
        // and not frames later.
        EXPECT_EQ(twin->save_state(), blob) << c.name;
        EXPECT_EQ(twin->state_hash(), saved->state_hash()) << c.name;
        loaded.push_back(std::move(twin));
    }

    // The reference never saved: its hash at every frame end, until both consoles are done.
    auto reference = booted();
    std::vector<u32> hashes;
    // Runs on to a frame end even when both consoles finish mid-frame, so that hashes[n] belongs
    // to the end of frame n + 1 and no frame is cut short.
    while (!both_done(*reference) || reference->clock() % kFrame != 0) {
        ASSERT_LT(reference->clock(), kMostFrames * kFrame) << "the reference never finished";
        step(*reference);
        if (reference->clock() % kFrame == 0) hashes.push_back(reference->state_hash());
    }
    expect_results(*reference, "reference");
    // Two frames beyond the end are compared as well, to catch sessions that drift apart after the
    // last word.
    const u64 last = hashes.size() + 2;
    while (hashes.size() < last) {
        step(*reference);
        if (reference->clock() % kFrame == 0) hashes.push_back(reference->state_hash());
    }

    // An ASSERT leaves only this lambda, so one session's mismatch skips its own remaining checks
    // while the others still run.
    const auto run_beside = [&](GbaMultiplayerSession& s, const char* who) {
        while (s.clock() < last * kFrame) {
            step(s);
            if (s.clock() % kFrame != 0) continue;
            // At clock 3 * kFrame this reads hashes[2]. A resumed session is first compared at the
            // first frame end after its checkpoint.
            ASSERT_EQ(s.state_hash(), hashes[s.clock() / kFrame - 1]) << who << " at frame " << s.clock() / kFrame;
        }
        expect_results(s, who);
    };
    run_beside(*saved, "the saved session");
    for (std::size_t i = 0; i < loaded.size(); ++i) run_beside(*loaded[i], checkpoints[i].name);
}

}  // namespace
