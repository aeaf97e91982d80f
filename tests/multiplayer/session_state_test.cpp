// The session state blob on the link program's two interpreted consoles: saved with a
// multi-player transfer, a normal transfer and nothing in flight, loaded into a second session
// and run on against a session never saved; and the loads it refuses, each leaving the session
// as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/mp2k.h"
#include "multiplayer/interpreted_console.h"
#include "multiplayer/multiplayer_session.h"
#include "runtime/guest_fixture.h"
#include "runtime/runtime.h"
#include "session_program.h"
#include "support/expect_message.h"

namespace {

using vantle::GbaMultiplayerSession;
using vantle::GbaSessionConfig;

constexpr u64 kFrame = GbaMultiplayerSession::kFrameCycles;
// Short enough to find a normal transfer at 256 KHz in flight; a frame is 528 steps.
constexpr u64 kStep = kFrame / 528;
// Counted from the last checkpoint's frame, so sessions loaded at earlier checkpoints run for
// longer than this.
constexpr u64 kFramesAfterSave = 300;

const SessionProgram& program() {
    // Loaded on the first call, after SetUp has had its chance to skip the test, and kept until
    // the process ends. Consoles hold pointers to this ROM and BIOS instead of copies, so it has
    // to outlive every session booted from it.
    static const SessionProgram p("link.gba");
    return p;
}

GbaSessionConfig config(std::vector<u32> ids = {0, 1}, std::string name = "link") {
    GbaSessionConfig c;
    vantle::GbaLinkGroup link;
    // One list of IDs sets the order of machines, link members and seats alike. The refusal tests
    // swap single entries afterwards to get sessions that differ in order alone.
    for (u32 id : ids) {
        c.machines.push_back({id, name, program().identity, 0});
        link.machine_ids.push_back(id);
        c.seats.push_back(id);
    }
    c.links.push_back(link);
    return c;
}

// Both consoles with the cartridge, started as the BIOS leaves it, interpreted.
std::unique_ptr<GbaMultiplayerSession> booted(GbaSessionConfig c = config()) {
    auto s = std::make_unique<GbaMultiplayerSession>(std::move(c));
    boot_interpreted(*s, program());
    return s;
}

// Every session runs in the same steps, so the device ticks split alike.
void step(GbaMultiplayerSession& s) { s.run_until((s.clock() / kStep + 1) * kStep); }

enum class InFlight { multiplayer, normal, nothing };

InFlight in_flight(GbaMultiplayerSession& s) {
    const gba::GbaLinkHub& hub = s.cable();
    // Activity is tested first, so a hub that is idle in multi-player mode still counts as nothing
    // in flight.
    if (!hub.transfer_active()) return InFlight::nothing;
    return hub.multiplayer(0) ? InFlight::multiplayer : InFlight::normal;
}

// Steps until the cable shows `what` (after `not_before` cycles); fails after 60 frames.
void run_to(GbaMultiplayerSession& s, InFlight what, u64 not_before = 0) {
    // The condition is tested before the first step, so a session already in the wanted state is
    // left where it is. With `not_before` set, a match at an earlier clock is passed over.
    while (s.clock() < not_before || in_flight(s) != what) {
        // The limit is on the session clock itself, not on the time since the call. A failed
        // ASSERT returns from this helper only, so callers have to test HasFatalFailure before
        // they go on.
        ASSERT_LT(s.clock(), 60 * kFrame) << "the cable never showed the wanted transfer";
        step(s);
    }
}

class SessionState : public RuntimeTest {
protected:
    void SetUp() override {
        // The skip returns from SetUp before the base fixture is set up, and the test body, which
        // would need the BIOS, does not run.
        if (!open_bios_present()) GTEST_SKIP() << "open BIOS not found under " << VANTLE_TESTROMS_DIR;
        RuntimeTest::SetUp();
        runtime_select_native_program(&fixture::kProgram);
    }
};

std::vector<u32> frame_hashes(GbaMultiplayerSession& s, u64 frames) {
    std::vector<u32> out;
    // Entry i is the hash at the end of frame i + 1 for a session started at clock 0. Frame ends
    // are seen only because kStep divides kFrame and steps stop on multiples of kStep; if the
    // clock never landed on a frame end, this loop would not finish.
    while (out.size() < frames) {
        step(s);
        if (s.clock() % kFrame == 0) out.push_back(s.state_hash());
    }
    return out;
}

// Runs on to the frame `last`, checking state_hash at every frame end against the reference.
void run_beside(GbaMultiplayerSession& s, const std::vector<u32>& reference, u64 last, const char* who) {
    // The reference must hold at least `last` entries, counted from clock 0. At the end of frame 3
    // the clock is 3 * kFrame and the hash is compared with reference[2]. A session already at or
    // past `last` is not checked at all.
    while (s.clock() < last * kFrame) {
        step(s);
        if (s.clock() % kFrame != 0) continue;
        const u64 frame = s.clock() / kFrame;
        ASSERT_EQ(s.state_hash(), reference[frame - 1]) << who << " at frame " << frame;
    }
}

TEST_F(SessionState, SavedAndLoadedSessionsRunOnAsOneNeverSaved) {
    struct Checkpoint {
        InFlight what;
        const char* name;
    };
    const Checkpoint checkpoints[] = {
        {InFlight::multiplayer, "multi-player transfer"},
        {InFlight::normal, "normal transfer"},
        {InFlight::nothing, "nothing in flight"},
    };
    // This one session passes through all three checkpoints and is saved at each, so its final run
    // also shows that saving does not disturb it.
    std::unique_ptr<GbaMultiplayerSession> saved = booted();
    u64 last_frame = 0;
    // The twins wait here at their checkpoints until the last frame is known, so one reference run
    // can serve them all.
    std::vector<std::unique_ptr<GbaMultiplayerSession>> loaded;
    for (const Checkpoint& c : checkpoints) {
        // The idle checkpoint is put at least three frames later; otherwise the first quiet step
        // after the normal transfer would do.
        run_to(*saved, c.what, c.what == InFlight::nothing ? saved->clock() + 3 * kFrame : 0);
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        vantle::GbaSessionStateLayout layout;
        const std::vector<u8> blob = saved->save_state(&layout);
        auto twin = booted();
        std::string error;
        ASSERT_TRUE(twin->load_state(blob, &error)) << c.name << ": " << error;
        // Saving straight after the load must give the same bytes, which catches a field that is
        // loaded wrongly before any running could hide or spread the error.
        EXPECT_EQ(twin->save_state(), blob) << c.name;
        EXPECT_EQ(twin->clock(), saved->clock());
        EXPECT_EQ(in_flight(*twin), c.what);
        // The left side is computed from the saved bytes and the layout, the right side from the
        // loaded session, so the two ways of hashing have to agree.
        EXPECT_EQ(GbaMultiplayerSession::state_hash_parts(blob, layout), twin->state_hash_parts()) << c.name;
        EXPECT_EQ(GbaMultiplayerSession::state_digest(blob), twin->state_hash());
        // The division drops the part of a frame already run: a save during the frame after frame
        // 12 gives 12 + 300 = 312. Each pass overwrites the value and the clock only grows, so the
        // last checkpoint decides.
        last_frame = saved->clock() / kFrame + kFramesAfterSave;
        loaded.push_back(std::move(twin));
    }
    // The reference never saved; the others run on from their checkpoints to its last frame.
    std::unique_ptr<GbaMultiplayerSession> reference = booted();
    const std::vector<u32> hashes = frame_hashes(*reference, last_frame);
    run_beside(*saved, hashes, last_frame, "the saved session");
    for (std::size_t i = 0; i < loaded.size(); ++i) run_beside(*loaded[i], hashes, last_frame, checkpoints[i].name);
}

// A rollback loads one blob again and again into the same session: the first load fills new
// consoles, the later ones the consoles a load replaced or a refused load filled; each runs
// on as a session never saved.
TEST_F(SessionState, RepeatedLoadsRunOnAsOneNeverSaved) {
    constexpr u64 kFramesAfterLoad = 8;
    auto saved = booted();
    run_to(*saved, InFlight::multiplayer);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<u8> blob = saved->save_state();
    std::vector<u8> appended = blob;
    appended.push_back(0);  // refused only after both consoles are filled
    const u64 last_frame = saved->clock() / kFrame + kFramesAfterLoad;
    std::unique_ptr<GbaMultiplayerSession> reference = booted();
    const std::vector<u32> hashes = frame_hashes(*reference, last_frame);

    auto s = booted();
    // Moves the session off its boot state, so the first load has to replace a state that has
    // already run.
    for (int i = 0; i < 5; ++i) step(*s);
    const char* const rounds[] = {"first load", "load after a refused one", "load into replaced consoles"};
    for (const char* round : rounds) {
        // Compares addresses, which works because `round` is copied from this same array. The
        // refused load comes after the first round's run, so the session is at `last_frame` and
        // not at the blob's clock.
        if (round == rounds[1]) {
            const u32 before = s->state_hash();
            std::string error;
            EXPECT_FALSE(s->load_state(appended, &error));
            EXPECT_EQ(error, "invalid session link state");
            EXPECT_EQ(s->state_hash(), before);
        }
        std::string error;
        ASSERT_TRUE(s->load_state(blob, &error)) << round << ": " << error;
        EXPECT_EQ(s->save_state(), blob) << round;
        // The load has set the clock back to the save, so the same frames are run and compared
        // again in each round.
        run_beside(*s, hashes, last_frame, round);
    }
}

TEST_F(SessionState, LayoutCutsTheBlobAtItsSections) {
    auto s = booted();
    run_to(*s, InFlight::multiplayer);
    vantle::GbaSessionStateLayout layout;
    const std::vector<u8> blob = s->save_state(&layout);
    // Adds up the manifest by hand: 12 leading bytes, then for each machine its fixed words, two
    // texts with their lengths and one byte. With the name "link" and a 40-digit cartridge
    // identity a machine takes 57 bytes, so the sum is 12 + 114 + 29 = 155.
    u64 manifest = 12;
    for (const auto& m : s->config().machines) manifest += 4 + 4 + m.program_identity.size() + 4 + m.cartridge_identity.size() + 1;
    manifest += 4 + 4 * 2 + 4 + 1 + 4 + 4 * 2;
    // The eight bytes between the manifest and the first console hold the session clock, so the
    // 155-byte manifest above puts the console at 163.
    EXPECT_EQ(layout.first_machine_offset, manifest + 8);
    const std::vector<u8> glnk = s->link_state();
    // The medium section is a four-byte length followed by the link state, and it ends the blob.
    // Data added behind it would break this sum.
    EXPECT_EQ(layout.medium_offset + 4 + glnk.size(), blob.size());
    EXPECT_EQ(std::vector<u8>(blob.end() - static_cast<long>(glnk.size()), blob.end()), glnk);
    EXPECT_LT(layout.first_machine_offset, layout.other_machines_offset);
    EXPECT_LT(layout.other_machines_offset, layout.medium_offset);
}

// A host saves every tick into the buffer it kept: the bytes and the layout are save_state's,
// whatever the buffer held, and a buffer large enough is written in place.
TEST_F(SessionState, SaveIntoAKeptBufferWritesTheSameBlob) {
    auto s = booted();
    run_to(*s, InFlight::normal);
    // Filled with a non-zero pattern so that bytes the save fails to write show up in the
    // comparison. The size has to be no less than the blob's, or the vector would reallocate and
    // the storage checks below would fail.
    std::vector<u8> buffer(3u << 20, 0xA5);
    const u8* const storage = buffer.data();
    for (int round = 0; round < 2; ++round) {
        vantle::GbaSessionStateLayout expected_layout, layout;
        const std::vector<u8> expected = s->save_state(&expected_layout);
        s->save_state_into(buffer, &layout);
        EXPECT_EQ(buffer, expected) << "round " << round;
        EXPECT_EQ(layout.first_machine_offset, expected_layout.first_machine_offset);
        EXPECT_EQ(layout.other_machines_offset, expected_layout.other_machines_offset);
        EXPECT_EQ(layout.medium_offset, expected_layout.medium_offset);
        EXPECT_EQ(buffer.data(), storage) << "round " << round;
        EXPECT_EQ(s->state_hash(), GbaMultiplayerSession::state_digest(expected));
        // The digest taken while writing is the written blob's.
        layout = {};
        EXPECT_EQ(s->save_state_and_digest_into(buffer, &layout), GbaMultiplayerSession::state_digest(expected));
        EXPECT_EQ(buffer, expected) << "round " << round;
        EXPECT_EQ(layout.medium_offset, expected_layout.medium_offset);
        EXPECT_EQ(buffer.data(), storage) << "round " << round;
        // Changes the state between rounds, so the second round must overwrite an older blob of
        // this session and not just repeat identical bytes.
        step(*s);
    }
}

struct CountingObserver final : gba::GbaPpu::PresentationObserver {
    int restored_count = 0;
    void scanline(const gba::GbaPpu&, unsigned, unsigned short, const gba::PictureMemory&) override {}
    void frame_ready() override {}
    void restored() override { ++restored_count; }
};

TEST_F(SessionState, LoadKeepsTheObserverRasterizationAndLookAheadSettings) {
    auto s = booted();
    run_to(*s, InFlight::normal);
    const std::vector<u8> blob = s->save_state();
    auto t = booted();
    CountingObserver observer;
    // The observer goes on console 1 and rasterization is switched off on console 0. A load that
    // mixed up the consoles, or gave one console's settings to both, would fail the checks below.
    t->instances()[1]->ppu->presentation_observer = &observer;
    t->instances()[0]->ppu->set_rasterization_enabled(false);
    t->lookahead = 1;
    t->lookahead_budget = 1000;
    t->return_yield = 0;
    t->fast_device_tick = 0;
    // Kept only to compare addresses after the load; it is not dereferenced.
    const gba::GbaPpu* replaced = t->instances()[1]->ppu.get();
    ASSERT_TRUE(t->load_state(blob));
    EXPECT_NE(t->instances()[1]->ppu.get(), replaced) << "the consoles are new";
    EXPECT_EQ(t->instances()[1]->ppu->presentation_observer, &observer);
    EXPECT_EQ(t->instances()[0]->ppu->presentation_observer, nullptr);
    EXPECT_EQ(observer.restored_count, 1);
    EXPECT_FALSE(t->instances()[0]->ppu->rasterization_enabled);
    EXPECT_TRUE(t->instances()[1]->ppu->rasterization_enabled);
    EXPECT_EQ(t->lookahead, 1);
    EXPECT_EQ(t->lookahead_budget, 1000u);
    EXPECT_EQ(t->return_yield, 0);
    EXPECT_EQ(t->fast_device_tick, 0);
    EXPECT_EQ(t->instances()[0]->context.dispatch_filter, &vantle::interpreted_console_dispatch) << "hooks stay";
    EXPECT_EQ(t->instances()[0]->bus->bios, &program().bios);
    EXPECT_EQ(t->instances()[0]->bus->rom_data, program().rom.data()) << "the image is shared, not copied";
    // The observer is declared after the session and is therefore destroyed first. Clearing the
    // pointer keeps the console from holding a dangling observer while the session is torn down.
    t->instances()[1]->ppu->presentation_observer = nullptr;
}

// Where the fields of a blob are, found from the layout.
struct Fields {
    std::size_t clock = 0;           // the session clock, u64
    std::size_t cycles = 0;          // console 0's cycle counter, u64
    std::size_t device_length = 0;   // console 0's device-state length word
    std::size_t device_state = 0;    // its first byte
    std::size_t medium_byte = 0;     // the link's medium byte in the manifest
    std::size_t glnk = 0;            // the medium blob's first byte
};

u32 le32(const std::vector<u8>& b, std::size_t at) {
    u32 v = 0;
    // memcpy is used because blob offsets need not be aligned; the first console can start at 163,
    // for example. Nothing checks the range, so `at` + 4 must lie within the blob.
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put32(std::vector<u8>& b, std::size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<u8>& b, std::size_t at, u64 v) { std::memcpy(b.data() + at, &v, 8); }

// A console section's device-state length word: the one whose count runs exactly to the end.
std::size_t device_length_word(const std::vector<u8>& blob, std::size_t first, std::size_t end) {
    // For a section ending at 160, the word at 120 matches if it holds 160 - 120 - 4 = 36. The
    // walk goes in fours from the section start, so the length word must lie at such a distance. A
    // result of 0 means not found, as offset 0 belongs to the blob's magic.
    for (std::size_t p = first; p + 4 <= end; p += 4)
        if (le32(blob, p) == end - p - 4) return p;
    return 0;
}

Fields fields_of(const std::vector<u8>& blob, const vantle::GbaSessionStateLayout& l) {
    Fields f;
    f.clock = l.first_machine_offset - 8;
    // Behind the medium byte come a count and two machine IDs, 12 bytes, and then the clock. With
    // the clock at 155 the medium byte is at 155 - 12 - 1 = 142. This holds only for one link of
    // two machines.
    f.medium_byte = f.clock - (4 + 4 * 2) - 1;
    f.device_length = device_length_word(blob, l.first_machine_offset, l.other_machines_offset);
    f.device_state = f.device_length + 4;
    // Counted back from the device-state length. Without that word, device_length is 0 and this
    // subtraction wraps, so it has to be found before the offset is used.
    f.cycles = f.device_length - 24;
    f.glnk = l.medium_offset + 4;
    return f;
}

// The dispatch filter is a plain function pointer and cannot carry data, so the test and the hook
// exchange the session, the blob and the results through these globals.
GbaMultiplayerSession* hook_session = nullptr;
std::vector<u8> hook_blob;
std::string hook_save_error, hook_hash_error, hook_load_error;
// Starts as true, so the false expected later can only have come from the refused load inside the
// hook.
bool hook_load_result = true;

// Calls into the session once from inside its own dispatch, then interprets as usual.
int hook_once(u32 pc, bool thumb) {
    if (hook_session != nullptr) {
        GbaMultiplayerSession& s = *hook_session;
        // Cleared before the calls, so later dispatches go straight to the interpreter and the
        // results of the first are not overwritten.
        hook_session = nullptr;
        try {
            (void)s.save_state();
        } catch (const std::logic_error& e) {
            hook_save_error = e.what();
        }
        try {
            (void)s.state_hash();
        } catch (const std::logic_error& e) {
            hook_hash_error = e.what();
        }
        // A refused load returns false with a text, while saving and hashing throw. Those throws
        // are caught above, so the dispatch still carries on to the interpreter below.
        hook_load_result = s.load_state(hook_blob, &hook_load_error);
    }
    return vantle::interpreted_console_dispatch(pc, thumb);
}

TEST_F(SessionState, RefusedLoadsLeaveTheSessionRunningAsItsTwin) {
    auto s = booted();
    run_to(*s, InFlight::multiplayer);
    vantle::GbaSessionStateLayout layout;
    const std::vector<u8> blob = s->save_state(&layout);
    const u32 hash = s->state_hash();
    const Fields at = fields_of(blob, layout);
    ASSERT_NE(at.device_length, 0u);
    ASSERT_EQ(std::memcmp(blob.data() + at.glnk, "GLNK", 4), 0);
    ASSERT_EQ(blob[at.medium_byte], 0);

    std::string error;
    const auto refused = [&](const std::vector<u8>& bad, const char* message, const std::string& what) {
        // Preset so that a refusal without a message is told apart from one with the right
        // message. The same session takes the refused loads one after another, so damage from an
        // earlier one would show in a later hash.
        error = "untouched";
        EXPECT_FALSE(s->load_state(bad, &error)) << what;
        EXPECT_EQ(error, message) << what;
        EXPECT_EQ(s->state_hash(), hash) << what;
    };
    const auto edited = [&](auto edit) {
        std::vector<u8> b = blob;
        edit(b);
        return b;
    };
    // These sessions are never booted. Their blobs differ from the good one in the manifest, and
    // that is where the load is expected to refuse them.
    const auto blob_of = [](GbaSessionConfig c) { return GbaMultiplayerSession(std::move(c)).save_state(); };

    // Cuts: every offset outside the device-state streams, every 4,096th inside them.
    const std::size_t streams[2][2] = {
        {at.device_state, layout.other_machines_offset},
        {device_length_word(blob, layout.other_machines_offset, layout.medium_offset) + 4, layout.medium_offset}};
    // If the second length word were not found, the stream would start at 0 + 4 = 4 and fail this
    // test, instead of quietly marking nearly the whole blob as device state.
    ASSERT_GT(streams[1][0], layout.other_machines_offset);
    std::size_t cuts = 0;
    for (std::size_t n = 0; n < blob.size(); ++n) {
        bool inside = false;
        // The comparison is strict at both ends, so cuts exactly at a stream's first byte and at
        // its end are always tried.
        for (const auto& stream : streams) inside = inside || (n > stream[0] && n < stream[1]);
        if (inside && n % 4096 != 0) continue;
        ++cuts;
        error.clear();
        ASSERT_FALSE(s->load_state(std::span(blob.data(), n), &error)) << "cut at " << n;
        // There are two texts because a cut may fall in a fixed field or leave a counted run of
        // bytes shorter than its length says.
        ASSERT_TRUE(error == "truncated simulation state" || error == "truncated state vector") << n << ": " << error;
    }
    // Guards the loop itself: wrong stream bounds could skip most offsets and still let the test
    // pass.
    EXPECT_GT(cuts, 300u);
    EXPECT_EQ(s->state_hash(), hash);

    refused(edited([](std::vector<u8>& b) { b.push_back(0); }), "invalid session link state", "a byte appended");
    refused(edited([](std::vector<u8>& b) { b[0] = 'X'; }), "simulation state identity mismatch", "magic");
    refused(edited([](std::vector<u8>& b) { put32(b, 4, 2); }), "simulation state identity mismatch", "version 2");
    refused(blob_of(config({0, 2})), "simulation state identity mismatch", "other machine ids");
    refused(blob_of(config({0, 1, 2})), "simulation state identity mismatch", "three machines");
    {
        GbaSessionConfig c = config();
        std::swap(c.seats[0], c.seats[1]);
        refused(blob_of(c), "simulation state identity mismatch", "seat order");
        // Starts again from the standard configuration, so each blob differs from the good one in
        // a single respect.
        c = config();
        std::swap(c.links[0].machine_ids[0], c.links[0].machine_ids[1]);
        refused(blob_of(c), "simulation state identity mismatch", "link order");
        c = config();
        for (auto& m : c.machines) m.cartridge_identity = std::string(40, 'e');
        refused(blob_of(c), "program identity mismatch", "cartridge identity");
    }
    refused(edited([&](std::vector<u8>& b) { b[at.medium_byte] = 1; }), "simulation state identity mismatch",
            "a wireless medium byte in a cable blob");
    refused(blob_of(config({0, 1}, "lnk")), "program identity mismatch", "program identity");
    // Offset 16 is the first machine's program text length, behind 12 leading bytes and a
    // four-byte machine ID.
    refused(edited([&](std::vector<u8>& b) { put32(b, 16, 1025); }), "state vector exceeds bound", "program text of 1,025");
    refused(edited([&](std::vector<u8>& b) { put32(b, at.device_length, 0x400001); }), "state vector exceeds bound",
            "device state of 4,194,305");
    // With the case above this pins the limit: 0x400001 is refused for its size, while 0x400000 is
    // within the bound and fails only because the bytes are not there.
    refused(edited([&](std::vector<u8>& b) { put32(b, at.device_length, 0x400000); }), "truncated state vector",
            "device state of 4,194,304 without its bytes");
    refused(edited([&](std::vector<u8>& b) { put32(b, at.device_length, le32(b, at.device_length) - 1); }),
            "invalid GBA device state", "device state one byte short");
    // The next case needs a running console, because a halted one may lag the clock and the load
    // would then be accepted.
    ASSERT_FALSE(s->instances()[0]->bus->io.halted);
    refused(edited([&](std::vector<u8>& b) { put64(b, at.cycles, s->clock() - 1); }), "CPU is behind session timeline",
            "a running console behind the clock");
    refused(edited([&](std::vector<u8>& b) { b[at.glnk] = 'X'; }), "invalid session link state", "damaged GLNK");
    // Lowering the session clock by one leaves the consoles at or ahead of it, so the check for a
    // console behind the clock passes and the mismatch with the hub's clock is what gets reported.
    refused(edited([&](std::vector<u8>& b) { put64(b, at.clock, s->clock() - 1); }), "link and session clocks differ",
            "hub clock off the session clock");
    {
        std::vector<u8> cut(blob.begin(), blob.begin() + static_cast<long>(layout.medium_offset));
        refused(cut, "truncated simulation state", "no medium");
        EXPECT_FALSE(s->load_state(cut, nullptr)) << "no error text";
    }

    // Still running from its own state, beside a twin loaded from the same blob.
    auto twin = booted();
    ASSERT_TRUE(twin->load_state(blob, &error)) << error;
    for (int f = 0; f < 5; ++f) {
        // Whole frames are run in one call here, not in kStep pieces. Both sessions get the same
        // targets, so their hashes stay comparable.
        s->run_until(s->clock() + kFrame);
        twin->run_until(twin->clock() + kFrame);
        ASSERT_EQ(s->state_hash(), twin->state_hash()) << "frame " << f;
    }
}

TEST_F(SessionState, AHaltedConsoleMayLagTheSessionClock) {
    auto s = booted();
    // Runs until console 0 halts, since the lag written below is accepted only in that state.
    while (!s->instances()[0]->bus->io.halted) {
        ASSERT_LT(s->clock(), 10 * kFrame);
        step(*s);
    }
    vantle::GbaSessionStateLayout layout;
    std::vector<u8> blob = s->save_state(&layout);
    const Fields at = fields_of(blob, layout);
    put64(blob, at.cycles, s->clock() - 100);
    std::string error;
    EXPECT_TRUE(s->load_state(blob, &error)) << error;
    // The lag has to survive the load: the console stays 100 cycles behind and is not moved up to
    // the session clock.
    EXPECT_EQ(s->instances()[0]->timing.cycles, s->clock() - 100);
}

TEST_F(SessionState, SaveLoadAndHashFromInsideADispatch) {
    auto s = booted();
    run_to(*s, InFlight::multiplayer);
    hook_blob = s->save_state();
    const u32 hash = s->state_hash();
    auto twin = booted();
    ASSERT_TRUE(twin->load_state(hook_blob));
    hook_session = s.get();
    // Only console 0 gets the hook, for a single step. The twin takes the same step without it, so
    // equal hashes at the end show that the three refused calls changed nothing.
    s->instances()[0]->context.dispatch_filter = &hook_once;
    step(*s);
    s->instances()[0]->context.dispatch_filter = &vantle::interpreted_console_dispatch;
    step(*twin);
    EXPECT_EQ(hook_save_error, "snapshot inside native dispatch");
    EXPECT_EQ(hook_hash_error, "snapshot inside native dispatch");
    EXPECT_FALSE(hook_load_result);
    EXPECT_EQ(hook_load_error, "snapshot load inside native dispatch");
    // Makes sure the step really moved the state; two sessions that had both stood still would
    // also have equal hashes.
    EXPECT_NE(s->state_hash(), hash) << "the run went on";
    EXPECT_EQ(s->state_hash(), twin->state_hash());
}

// The image is scanned once; later loads hand its signatures on even when the bytes have
// changed in place, which a scan would notice.
TEST_F(SessionState, LoadsHandFreshConsolesTheKeptSoundDriverSignatures) {
    std::vector<u8> rom(0x1000, 0);
    const u32 words[] = {0x0300'7FF0, 0x6873'6D53, 0x0200'0101, 0x0400'0006, 848};
    std::memcpy(rom.data() + 0x600, words, sizeof words);
    // The expected entry pairs the offset the words are copied to with the third of those words.
    const std::vector<gba::Mp2kSig> found = {{0x600, 0x0200'0101}};
    ASSERT_EQ(gba::mp2k_detect(rom.data(), rom.size()), found);
    // Declared after the ROM buffer, so it is destroyed first. The consoles keep the buffer's
    // address, which means the vector must not be resized while the session lives.
    GbaMultiplayerSession s(config());
    for (const auto& m : s.instances()) m->bus->set_rom(rom.data(), rom.size());
    const std::vector<u8> blob = s.save_state();
    ASSERT_TRUE(s.load_state(blob));
    for (const auto& m : s.instances()) EXPECT_EQ(m->bus->audio.shadow_sigs, found);
    // Wipes the signature in place, leaving address and size the same. A new scan would no longer
    // find it, so its presence after the next load proves that the kept list was used.
    std::memset(rom.data() + 0x600, 0, sizeof words);
    ASSERT_TRUE(s.load_state(blob));
    for (const auto& m : s.instances()) {
        EXPECT_EQ(m->bus->audio.shadow_sigs, found) << "kept, not scanned again";
        EXPECT_EQ(m->bus->rom_data, rom.data());
    }
    // The ROM has changed since the blob was made and the save is still identical, so the image's
    // bytes are not part of the blob.
    EXPECT_EQ(s.save_state(), blob);
}

TEST_F(SessionState, OversizedIdentityFailsTheSave) {
    // Building a session with a 1,025-character identity succeeds; it is the save that refuses it.
    GbaMultiplayerSession s(config({0, 1}, std::string(1025, 'p')));
    vantle::GbaSessionStateLayout layout;
    // A marker value that shows whether the failing save writes to the layout before it throws.
    layout.medium_offset = 77;
    try {
        (void)s.save_state(&layout);
        // Reached only if the save did not throw. An exception of a type other than the one caught
        // below escapes and fails the test too.
        ADD_FAILURE() << "saved";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "state vector exceeds bound");
    }
    EXPECT_EQ(layout.medium_offset, 77u) << "the layout is left alone";
}

}  // namespace
