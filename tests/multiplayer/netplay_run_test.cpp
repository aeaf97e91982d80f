// The netplay run's start before its window (every refusal, one table), the opening and script
// rows, and the pacer's schedule and measured rate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gba/bios.h"
#include "gba/digest.h"
#include "multiplayer/netplay_pacer.h"
#include "multiplayer/netplay_run_rows.h"
#include "multiplayer/netplay_run_start.h"
#include "netplay_run_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;

// Binary mode keeps the byte count exact, which the save-length cases depend on. An existing file
// is truncated, and the stream closes on return, so the text can be read as soon as the call ends.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A launch of two players on loopback, SRAM, and the saves, the opening and the checkpoints
// in the fixture's folder.
class NetplayRunStart : public netplay_test::NetplayRunFixture {
public:
    // The base fixture goes first because the paths below hang off its folder. Nothing is written
    // here: a test that needs a save creates it itself, and one that doesn't starts with only the
    // name.
    void SetUp() override {
        NetplayRunFixture::SetUp();
        launch = two_player_launch();
        // Port 0 lets the system pick a free port, so runs at the same time don't fight over one.
        launch.bind = "127.0.0.1:0";
        boot = sram_boot();
        boot.save_path = (dir / "game.sav").string();
        boot.rom_path = (dir / "game.gba").string();
        boot.bios_path = (dir / "bios.bin").string();
    }
    // Takes launch and boot as they stand at the call, so a test edits those fields first and
    // starts last.
    GbaNetplayRunStart start(const std::string& opening = "") { return gba_start_netplay_run(launch, boot, opening); }

    GbaNetplayLaunch launch;
    GbaNetplayBoot boot;
};

TEST_F(NetplayRunStart, RefusalsBeforeAnyWindow) {
    struct Case {
        const char* name;
        std::function<void(NetplayRunStart&)> arrange;
        // Left empty when the text holds a path in the fixture's folder; the loop then builds it.
        std::string message;
        bool runtime;  // std::runtime_error, else std::invalid_argument
        // A file name inside the fixture's folder. Empty means a start without an opening, and it
        // also decides which of the two path messages is expected.
        std::string opening = "";
    };
    // Reads the path when called, not when the table is built, because the loop below sets the
    // fixture up anew for each case.
    const auto save = [](NetplayRunStart& t) { return t.boot.save_path; };
    // Each row arranges one fault on an otherwise fresh fixture and names both the text and the
    // exception type. Bad settings and rows are invalid_argument; files that can't be used are
    // runtime_error. The 131,073-byte save is 128 * 1024 + 1.
    const std::vector<Case> cases = {
        {"checkpoint names the save", [](auto& t) { t.launch.checkpoint_path = t.boot.save_path; },
         "paired checkpoint must not replace a cartridge save, ROM or BIOS", false},
        {"checkpoint is a link to the save",
         [](auto& t) {
             // The save exists, so the link resolves to a real file. Its name differs from the
             // save's, so comparing the two paths as text would not find the clash.
             write_file(t.boot.save_path, std::string(32768, 'x'));
             fs::create_symlink(t.boot.save_path, t.dir / "link.paired");
             t.launch.checkpoint_path = t.dir / "link.paired";
         },
         "paired checkpoint must not replace a cartridge save, ROM or BIOS", false},
        {"checkpoint names the BIOS", [](auto& t) { t.launch.checkpoint_path = t.boot.bios_path; },
         "paired checkpoint must not replace a cartridge save, ROM or BIOS", false},
        {"a ROM byte changed", [](auto& t) { t.rom[100] ^= 1; }, "netplay asset verification failed", false},
        {"another BIOS demanded", [](auto& t) { t.boot.expected_bios_sha1 = std::string(40, '0'); },
         "netplay asset verification failed", false},
        {"SRAM of 64 KiB", [](auto& t) { t.boot.save_size = 65536; }, "invalid netplay save hardware", false},
        {"no save type", [](auto& t) { t.boot.save_type = 0; }, "invalid netplay save hardware", false},
        {"a save of 0 bytes", [](auto& t) { write_file(t.boot.save_path, ""); }, "invalid player save length", true},
        {"a save of 131,073 bytes", [](auto& t) { write_file(t.boot.save_path, std::string(131073, 'x')); },
         "invalid player save length", true},
        {"a save that is a directory", [](auto& t) { fs::create_directory(t.boot.save_path); }, "", true},
        {"a save that is a FIFO", [](auto& t) { ASSERT_EQ(mkfifo(t.boot.save_path.c_str(), 0600), 0); }, "", true},
        {"a dangling save link", [](auto& t) { fs::create_symlink(t.dir / "gone.sav", t.boot.save_path); }, "", true},
        {"an opening row of seat 2", [](auto& t) { write_file(t.dir / "open.txt", "0 0 3 1\n2 0 3 1\n"); },
         "invalid netplay opening row", false, "open.txt"},
        {"an opening row ending at 1000000", [](auto& t) { write_file(t.dir / "open.txt", "0 0 1000000 1\n"); },
         "invalid netplay opening row", false, "open.txt"},
        {"an opening row ending before it starts", [](auto& t) { write_file(t.dir / "open.txt", "1 9 8 1\n"); },
         "invalid netplay opening row", false, "open.txt"},
        {"a missing opening file", [](auto&) {}, "", true, "missing.txt"},
        {"an opening that is a directory", [](auto& t) { fs::create_directory(t.dir / "open.d"); }, "", true, "open.d"},
        {"internal resolution 2", [](auto& t) { t.boot.internal_resolution = 2; },
         "game does not support higher internal resolution", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so the first round tears that one down, and
        // the framework's own TearDown clears up after the last case. Without this pair, files and
        // edited fields would leak from one case to the next.
        TearDown();
        SetUp();
        // An ASSERT inside an arrange lambda leaves only that lambda; the case still goes on to
        // the start.
        c.arrange(*this);
        const std::string opening = c.opening.empty() ? "" : (dir / c.opening).string();
        std::string expected = c.message;
        if (expected.empty())
            expected = c.opening.empty() ? "cannot open player's save: " + save(*this) : "cannot read netplay opening: " + opening;
        // The two caught types are siblings under std::exception, so the order of the handlers
        // doesn't matter. Another exception type escapes and fails the whole test, while a start
        // that doesn't throw is recorded and the loop goes on.
        try {
            start(opening);
            ADD_FAILURE() << "no throw, expected " << expected;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.runtime) << e.what();
            EXPECT_EQ(e.what(), expected);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.runtime) << e.what();
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST_F(NetplayRunStart, DefaultCheckpointPathAndTheLocalSave) {
    launch.seat = 1;
    launch.peer = "127.0.0.1:9";
    // Seat 1 gets console 0 and seat 0 gets console 1, so code that mixes up seat and console
    // numbers would put the save in the wrong machine.
    launch.ports = {1, 0, 2, 3};
    std::string bytes(32768, '\0');
    // Since 7 is odd, each run of 256 bytes holds every byte value once (byte 40 is 280 - 256 =
    // 24), so a blank, shifted or cut-off save can't compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    write_file(boot.save_path, bytes);
    GbaNetplayRunStart s = start();
    // The expected path is resolved too, as the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(s.checkpoint_path, fs::weakly_canonical(dir / "netplay" / "session-7.paired"));
    EXPECT_TRUE(fs::is_directory(dir / "netplay"));
    // Seat 1 drives console 0: its save is there, the other console's is blank.
    const gba::GbaSave& local = s.session->machine(0).bus->save;
    ASSERT_EQ(local.sram.size(), 32768u);
    EXPECT_EQ(std::string(local.sram.begin(), local.sram.end()), bytes);
    // Loading must not count as a write by the game.
    EXPECT_FALSE(local.dirty);
    EXPECT_NE(std::string(s.session->machine(1).bus->save.sram.begin(), s.session->machine(1).bus->save.sram.end()), bytes);
    EXPECT_FALSE(s.match.paired);
    EXPECT_EQ(s.match.session.slot_count, 2);
    EXPECT_EQ(s.match.session.local_slot, 1);
    // One bit per seat: 1 << 0 | 1 << 1 = 3.
    EXPECT_EQ(s.match.session.expected_mask, 3u);
    EXPECT_EQ(s.match.session.key, 0x5441524Eu);
    // The whole text is pinned, so a change in the order or format of its fields shows up here. It
    // carries both asset hashes and the save length.
    EXPECT_EQ(s.match.identity,
              "gba-cable/1:qel-test:" + std::string(64, 'a') + ":" + boot.rom_sha1 + ":" + bios.sha1_hex + ":1:32768:1:0:native-lle");
    EXPECT_NE(s.match.identity_number, 0u);
    // The look-ahead budget is part of the identity only when set.
    launch.link_lookahead = 5;
    EXPECT_EQ(gba_netplay_identity_text(launch, boot), s.match.identity + ":link-lookahead=5");
}

TEST_F(NetplayRunStart, AnOpeningLeavesTheLocalSaveUnread) {
    write_file(boot.save_path, std::string(32768, 'x'));
    // A row is seat, first tick, last tick, keys; the keys may be decimal or hex.
    write_file(dir / "open.txt", "0 5 10 8\n1 0 3 0x20\n");
    GbaNetplayRunStart s = start((dir / "open.txt").string());
    ASSERT_EQ(s.opening.size(), 2u);
    // Last ticks are inclusive, so the length is the highest one plus one: 10 + 1 = 11.
    EXPECT_EQ(netplay_opening_length(s.opening), 11u);
    const std::vector<u8>& sram = s.session->machine(0).bus->save.sram;
    // The save file is valid and full of 'x', so a single 'x' in SRAM would mean it had been read.
    EXPECT_EQ(std::count(sram.begin(), sram.end(), 'x'), 0);
}

TEST(NetplayRows, OpeningKeysByTickAndTheScriptsKeys) {
    // Seat 1's two rows overlap at tick 2, where the later row replaces the earlier one: the
    // expected value is 1, not 0x20 | 1. The last keys value is 0x401 cut to ten bits, which is 1.
    const std::vector<GbaNetplayOpeningRow> rows = {{0, 5, 10, 8}, {1, 0, 3, 0x20}, {1, 2, 2, 0x401 & 0x3FF}};
    struct Tick {
        u32 t;
        std::vector<u16> keys;
    };
    for (const Tick& k : std::vector<Tick>{{0, {0, 0x20}}, {2, {0, 1}}, {3, {0, 0x20}}, {4, {0, 0}}, {5, {8, 0}}, {10, {8, 0}}}) {
        // Filled with ones so that a seat without a row at this tick must be written as 0, not
        // left alone; tick 4 checks that for both seats.
        std::vector<u16> keys(2, 0xFFFF);
        netplay_opening_keys(rows, k.t, keys);
        EXPECT_EQ(keys, k.keys) << "tick " << k.t;
    }
    // The rows overlap from 15 to 20. Here the earlier row wins, the reverse of the opening's rule
    // above.
    const GbaNetplayScript script({{10, 20, 0x010}, {15, 30, 2}});
    EXPECT_EQ(script.end(), 30u);
    EXPECT_EQ(script.keys(15, 0x3FF), 0x010);  // the first row in file order
    EXPECT_EQ(script.keys(25, 0x3FF), 2);
    EXPECT_EQ(script.keys(5, 0x3FF), 0);     // neutral up to the end
    EXPECT_EQ(script.keys(31, 0x3FF), 0x3FF);  // then the live keys
    // With no rows there is no scripted stretch, so live keys pass from tick 0.
    EXPECT_EQ(GbaNetplayScript({}).keys(0, 7), 7);
}

TEST_F(NetplayRunStart, RowFilesInAnyBase) {
    // The leading zero makes 010 octal, hence 8. 2047 is 0x7FF and comes back as 0x3FF, so extra
    // bits are dropped, not refused.
    write_file(dir / "open.txt", "0 0 0 010\n1 1 1 0x3FF\n0 2 2 2047\n");
    const auto rows = read_netplay_opening((dir / "open.txt").string(), 2);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].keys, 8);
    EXPECT_EQ(rows[1].keys, 0x3FF);
    EXPECT_EQ(rows[2].keys, 0x3FF);
    write_file(dir / "script.txt", "0 9 0x8\n10 19 junk\n");
    EXPECT_THROW(read_netplay_script((dir / "script.txt").string()), std::invalid_argument);
    // A script file that doesn't exist reads as no rows, whereas a missing opening file is an
    // error.
    EXPECT_TRUE(read_netplay_script((dir / "none.txt").string()).empty());
}

TEST(NetplayPacer, ScheduleCatchesUpFourFramesThenRestarts) {
    constexpr s64 P = GbaNetplayPacer::kFramePeriodNs;
    GbaNetplayPacer pacer;
    // A new pacer is due at once; its schedule begins with the first tick.
    EXPECT_TRUE(pacer.due(0));
    pacer.ticked(1000);
    EXPECT_EQ(pacer.deadline(), 1000 + P);
    EXPECT_FALSE(pacer.due(1000 + P - 1));
    // Late by up to four periods: the schedule keeps its phase and catches up.
    pacer.ticked(1000 + P + 4 * P);
    EXPECT_EQ(pacer.deadline(), 1000 + 2 * P);
    // A longer stall restarts it from now.
    const s64 late = pacer.deadline() + 4 * P + 1;
    pacer.ticked(late);
    EXPECT_EQ(pacer.deadline(), late + P);
}

// The loop's pacing as the run does it (poll when due, idle 1 ms otherwise), 600 ticks measured.
// Ticks follow deadlines, not sleeps, so the mean rate holds however late single wake-ups are;
// only a stall of more than four periods (a machine too loaded to run us for 67 ms) restarts the
// schedule, and then the rate says nothing about the pacer: that run is reported, not judged.
TEST(NetplayPacer, SixHundredTicksAt59Point7275Hz) {
    constexpr int kTicks = 600;
    // The system clock divided by the cycles of one frame, about 59.7275 Hz, or 16.74 ms a frame.
    constexpr double kHz = 16777216.0 / 280896.0;
    GbaNetplayPacer pacer;
    int ticks = 0;
    int restarts = 0;
    s64 first = 0;
    s64 last = 0;
    while (ticks < kTicks) {
        const s64 now = GbaNetplayPacer::now_ns();
        if (!pacer.due(now)) {
            pacer.idle();
            continue;
        }
        // Read before the tick so the step can be measured: a kept schedule moves by exactly one
        // period, and another step is a restart. The first tick is left out because it sets the
        // schedule's start.
        const s64 before = pacer.deadline();
        pacer.ticked(GbaNetplayPacer::now_ns());
        if (ticks > 0 && pacer.deadline() != before + GbaNetplayPacer::kFramePeriodNs) ++restarts;
        if (ticks == 0) first = now;
        last = now;
        ++ticks;
    }
    // 600 ticks span 599 intervals, about 10.03 s at the target rate.
    const double hz = (kTicks - 1) / (static_cast<double>(last - first) / 1e9);
    std::printf("netplay pacer: %d ticks at %.4f Hz (target %.4f Hz, %+.3f %%), %d schedule restarts\n", kTicks, hz, kHz,
                (hz / kHz - 1) * 100, restarts);
    ::testing::Test::RecordProperty("pacer_hz", std::to_string(hz));
    // Comes after the rate is printed and recorded, so a skipped run still leaves its figures.
    if (restarts != 0) GTEST_SKIP() << "the machine stalled this process past four frames " << restarts << " times";
    // Half a percent is about 0.3 Hz, or some 50 ms over the run, which leaves room for a late
    // first or last wake-up.
    EXPECT_NEAR(hz, kHz, kHz * 0.005);
}

}  // namespace
