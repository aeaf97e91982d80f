// Slots, the suspend state, autosave and rewind on a running console of the project's own
// busy program, booted in-process as the session does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "session/rewind_history.h"
#include "session/session.h"
#include "session/session_seams.h"
#include "session/state_files.h"
#include "session/state_slots.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using vantle::session::Session;

// Registers, memory and picture: what must match after a restore (the runtime's cycle clock
// restarts at every load, so whole states differ in their timing fields).
std::string console_digest(const Session& s) {
    // Each area is reduced to one number, which keeps a digest small enough to store for every
    // frame of a run. The frame count at the end keeps two frames with equal contents apart.
    std::string text;
    const auto add = [&text](const void* data, u64 size) {
        // std::hash promises equal results for equal input only within one run of the program, so
        // digests may be compared inside a test but not kept in a file.
        const std::string_view bytes(static_cast<const char*>(data), size);
        text += std::to_string(std::hash<std::string_view>{}(bytes)) + ",";
    };
    // The registers come from a global, not from `s`, so the digest is right only for the session
    // that is booted at the moment.
    add(g_cpu.R, sizeof g_cpu.R);
    add(&g_cpu.cpsr, sizeof g_cpu.cpsr);
    add(s.bus->ewram, sizeof s.bus->ewram);
    add(s.bus->iwram, sizeof s.bus->iwram);
    add(s.bus->vram, sizeof s.bus->vram);
    add(s.bus->palette, sizeof s.bus->palette);
    add(s.bus->oam, sizeof s.bus->oam);
    add(s.ppu->latched_frame.data(), s.ppu->latched_frame.size());
    text += "@" + std::to_string(s.frames_completed());
    return text;
}

std::string read_text(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = testfiles::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Fixture that holds one booted session at a time. The CPU, the cycle clock and the state epoch
// are globals of the process, so a test that wants a fresh console goes through boot(), which ends
// the session before it. Tests also change `options` after booting and rely on the session seeing
// the change.
class SessionStates : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs; end() then returns at
        // once because nothing was booted.
        if (!fs::exists(testfiles::testroms_dir() / "open-bios" / "bios.bin")) GTEST_SKIP() << "no open BIOS";
        ::setenv("VANTLE_FORCE_INTERP", "1", 1);
        ::setenv("VANTLE_DIAGNOSTICS", "0", 1);
        // The program image is copied so that the battery save beside the ROM lands in the
        // temporary directory and each test starts without one.
        rom = (dir / "busy.gba").string();
        fs::copy_file(testfiles::program_image("busy_state"), rom);
        sha1 = testfiles::sha1sum_of(rom);
        options.title = "Test";
        // This pointer leads into the `sha1` member, which must stay unchanged for as long as the
        // options are in use.
        options.expected_rom_sha1 = sha1.c_str();
        boot({});
    }
    void TearDown() override { end(); }

    void boot(const std::vector<std::string>& extra) {
        end();
        session = std::make_unique<Session>(options);
        const std::string program = (dir / "qel").string();
        const std::string bios = (testfiles::testroms_dir() / "open-bios" / "bios.bin").string();
        std::vector<std::string> words = {program, "--no-window", "--quiet", "--rom", rom, "--bios", bios};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        // The pointers refer to the strings in `words`, so every extra argument has to be inserted
        // before this loop; growing the vector later could leave them dangling.
        for (const std::string& word : words) argv.push_back(word.c_str());
        ASSERT_EQ(vantle::session::boot(*session, static_cast<int>(argv.size()), argv.data()), -1);
        // Reached only when the boot returned -1, the value for "carry on". A failed ASSERT leaves
        // boot() early, and end() then skips the shutdown of a console that never came up.
        booted = true;
    }
    void end() {
        if (!booted) return;
        // The active PPU and bus are cleared and the runtime is shut down before session.reset(),
        // so the runtime is not left with a console that is gone. The `booted` flag makes a second
        // call harmless, as when a test calls end() itself and TearDown follows.
        vantle::set_active_ppu(nullptr);
        vantle::set_active_bus(nullptr);
        // The session's boot started the self-heal layer; the next session in this process starts its own.
        if (s().runtime_started) vantle::session_seams::overlay_loader_shutdown();
        runtime_shutdown();
        session.reset();
        booted = false;
    }
    Session& s() { return *session; }
    // Runs to `frame`, with the rewind capture each new frame as the host service does it.
    void run_to(u64 frame, bool capture = false, std::map<u64, std::string>* digests = nullptr) {
        // No frame has this number, so the first step is recorded even if it completes no frame.
        // After that, steps that stay within the same frame are passed over, which gives one
        // capture and one digest per frame.
        u64 seen = ~u64{0};
        while (s().frames_completed() < frame) {
            vantle::session::step_guest(s());
            const u64 now = s().frames_completed();
            if (now == seen) continue;
            seen = now;
            if (capture) vantle::session::capture_rewind_if_due(s(), now);
            if (digests != nullptr) (*digests)[now] = console_digest(s());
        }
    }

    // Members are destroyed in reverse order: the session goes before the options and the digest
    // text it was given, and the directory with all files goes last.
    testfiles::TempDir dir;
    std::string rom;
    std::string sha1;
    vantle::RunOptions options{};
    std::unique_ptr<Session> session;
    bool booted = false;
};

TEST_F(SessionStates, SlotLoadRestoresTheConsoleAndPlayRepeats) {
    s().args.state_dir = dir.path().string();
    run_to(100);
    std::string error;
    ASSERT_TRUE(vantle::session::save_state_slot(s(), 3, &error)) << error;
    EXPECT_TRUE(fs::exists(dir / "state3"));
    const std::string at_100 = console_digest(s());
    // Keeps a digest for each frame on the way to 160, so the second run is compared frame by
    // frame and not just at its end.
    std::map<u64, std::string> first;
    run_to(160, false, &first);

    s().bus->io.set_keyinput(0x3F0);  // keys held at the moment of the load
    // One queued frame of sound gives the later check for zero unread frames something to detect:
    // a load has to drop sound that was not yet played.
    s().bus->audio.push_frame_for_test({1, 2}, 1);
    const u64 epoch = g_runtime_state_epoch;
    ASSERT_TRUE(vantle::session::load_state_slot(s(), 3, &error)) << error;
    EXPECT_EQ(console_digest(s()), at_100);
    EXPECT_EQ(g_runtime_cycles, 0u);
    EXPECT_EQ(g_runtime_state_epoch, epoch + 1);  // a new machine identity
    EXPECT_EQ(s().bus->audio.unread_frames(), 0u);
    // Held keys belong to the player, not to the saved state. 0x3F0 has the low four bits clear,
    // which on the active-low key register means A, B, Select and Start are down, and the load
    // must keep them.
    EXPECT_EQ(s().bus->io.host_keys, 0x3F0);
    // The restored frame counts as already presented here, unlike after a rewind, where the value
    // is one lower.
    EXPECT_EQ(s().loop.last_presented_frame, 100u);

    // All ten bits set means no key is down. The second run must have the same input as the first,
    // or its frames could differ for that reason alone.
    s().bus->io.set_keyinput(0x3FF);
    std::map<u64, std::string> second;
    run_to(160, false, &second);
    EXPECT_EQ(second, first);
}

TEST_F(SessionStates, RefusedSlotLeavesTheGameRunning) {
    s().args.state_dir = dir.path().string();
    run_to(20);
    std::string error;
    ASSERT_TRUE(vantle::session::save_state_slot(s(), 1, &error)) << error;
    const std::vector<u8> good = testfiles::read_file(dir / "state1");
    // Moves ten frames past the saved state, so even a load that went only part of the way would
    // show in the digest.
    run_to(30);
    const std::string before = console_digest(s());
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string damaged(good.begin(), good.end());
    // XOR with a nonzero value changes the byte whatever it was, so the tag is certain to be
    // wrong.
    damaged[0] ^= 0x5A;  // the container's tag
    std::string long_section(good.begin(), good.end());
    long_section += "trailing";
    const Case cases[] = {
        {"damaged", damaged},
        {"trailing bytes", long_section},
        {"cut", std::string(good.begin(), good.begin() + static_cast<long>(good.size() / 3))},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("state2", c.bytes);
        // Cleared for each case, so that a message left by the case before cannot pass for a new
        // one.
        error.clear();
        EXPECT_FALSE(vantle::session::load_state_slot(s(), 2, &error));
        EXPECT_FALSE(error.empty());
        // A refused load must leave no trace: the file is rejected without any part of it reaching
        // the console.
        EXPECT_EQ(console_digest(s()), before);
    }
    error.clear();
    EXPECT_FALSE(vantle::session::load_state_slot(s(), 9, &error));  // no such file
    EXPECT_FALSE(error.empty());
    run_to(40);
    EXPECT_EQ(s().frames_completed(), 40u);
}

TEST_F(SessionStates, RewindStepsBackAndPlayRepeats) {
    // Two seconds keep 9 points; the bound at ten seconds is the history's own test.
    s().rewind.configure(2, 15, s().frames_completed());
    std::map<u64, std::string> first;
    run_to(250, true, &first);
    const auto& points = s().rewind.points();
    // Two seconds are 120 frames, which at one point every 15 frames makes 8 gaps and therefore 9
    // points.
    ASSERT_EQ(points.size(), 9u);
    // All points share one remainder by 15, so the checks hold wherever the first capture fell.
    // With base 1, the history at frame 250 runs from 121 to 241, the first rewind lands on 181
    // and the second on 121, the oldest point held.
    const u64 base = points.front().frame % 15;  // points fall at base + 15 k
    for (std::size_t i = 1; i < points.size(); ++i) EXPECT_EQ(points[i].frame - points[i - 1].frame, 15u);

    const u64 epoch = g_runtime_state_epoch;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vantle::session::rewind(s()));
    EXPECT_EQ(g_runtime_state_epoch, epoch + 1);
    const u64 r = s().frames_completed();
    ASSERT_TRUE(vantle::session::rewind(s()));  // a second one goes back from the restored frame
    const u64 r2 = s().frames_completed();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, base + 180);  // newest point at or before 250 - 60
    EXPECT_EQ(r2, base + 120);
    EXPECT_EQ(out, "rewind_loaded frame=" + std::to_string(r) + "\nrewind_loaded frame=" + std::to_string(r2) + "\n");
    // run_to captures a point right before it takes the digest of the same frame, so both describe
    // the same moment. If the map had no entry for r2, it would yield an empty text and the check
    // would fail.
    EXPECT_EQ(console_digest(s()), first[r2]);
    // A rewind drops the points that lie after the restored frame, as play from here on creates
    // them anew.
    EXPECT_EQ(s().rewind.points().back().frame, r2);
    // One less than the restored frame, so that this frame still counts as new and gets presented.
    EXPECT_EQ(s().loop.last_presented_frame, r2 - 1);
    EXPECT_EQ(g_runtime_cycles, 0u);

    std::map<u64, std::string> second;
    run_to(250, true, &second);
    for (const auto& [frame, digest] : second) EXPECT_EQ(digest, first[frame]) << "frame " << frame;
    EXPECT_EQ(s().rewind.points().back().frame, base + 240);
}

// Once the history is full, each capture writes into the storage of the point forgotten by the
// capture before it: no new container buffer per capture.
TEST_F(SessionStates, AFullHistoryCapturesIntoForgottenStorage) {
    const u64 start = s().frames_completed();
    s().rewind.configure(1, 15, start);  // 5 points
    // The first point falls one frame after `start`, so points come at +1, +16, +31, +46 and +61,
    // and the history is just full.
    run_to(start + 61, true);
    const auto& points = s().rewind.points();
    ASSERT_EQ(points.size(), 5u);
    // Only the address is kept, for comparison. It must not be read through later, since the point
    // that owned it is forgotten in the next step.
    const u8* oldest = points.front().bytes.data();
    std::map<u64, std::string> digests;
    run_to(start + 76, true);  // forgets the oldest point
    run_to(start + 91, true, &digests);  // captures into its storage
    ASSERT_EQ(points.size(), 5u);
    EXPECT_EQ(points.back().bytes.data(), oldest);
    // Every point now lives in recycled storage and restores the console as it was.
    run_to(start + 151, true, &digests);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(vantle::session::rewind(s()));
    testing::internal::GetCapturedStdout();
    EXPECT_GE(s().frames_completed(), start + 91) << "a point in recycled storage";
    // A rewind from start + 151 aims 60 frames back, at start + 91. That is the oldest of the
    // points then held (+91, +106, +121, +136, +151), and the digests were recorded from the run
    // that reached it.
    EXPECT_EQ(s().frames_completed(), points.front().frame);
    EXPECT_EQ(console_digest(s()), digests[s().frames_completed()]);
}

TEST_F(SessionStates, RewindBeforeAnyUsablePoint) {
    s().rewind.configure(10, 15, 1);  // first point at frame 1, so frame 0 has none
    // Points exist at 1, 16, 31 and 46, but 60 frames back from 50 lies before all of them. The
    // rewind has to refuse and leave the console at frame 50.
    run_to(50, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vantle::session::rewind(s()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vantle:runtime] rewind history is not ready yet\n");
    EXPECT_EQ(s().frames_completed(), 50u);

    // Zero seconds turn capturing off, so even 200 frames leave no points. The message is the same
    // as for a history that is still too short.
    s().rewind.configure(0, 15, 0);  // rewind off
    run_to(200, true);
    EXPECT_TRUE(s().rewind.points().empty());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vantle::session::rewind(s()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vantle:runtime] rewind history is not ready yet\n");
}

TEST_F(SessionStates, MachineBytesRoundTripResetsTheHistory) {
    s().rewind.configure(10, 15, 0);
    run_to(50, true);
    // The leading byte shows that saving adds to the buffer without clearing it. It is erased
    // again below, because loading expects the container to begin at the first byte.
    std::vector<u8> bytes = {0xEE};  // the container is appended
    std::string error;
    ASSERT_TRUE(vantle::session::save_machine_bytes(s(), &bytes, &error)) << error;
    ASSERT_GT(bytes.size(), 1u);
    EXPECT_EQ(bytes[0], 0xEE);
    bytes.erase(bytes.begin());
    const std::string at_50 = console_digest(s());
    // Plays on so that the load has a real distance to go back and a history that it must clear.
    run_to(90, true);
    ASSERT_FALSE(s().rewind.points().empty());
    ASSERT_TRUE(vantle::session::load_machine_bytes(s(), bytes, &error)) << error;
    EXPECT_EQ(console_digest(s()), at_50);
    // Unlike a rewind, which keeps the older points, this load empties the history, and the next
    // capture is due at the restored frame.
    EXPECT_TRUE(s().rewind.points().empty());
    EXPECT_EQ(s().rewind.next_capture_frame(), 50u);
    EXPECT_EQ(s().loop.last_presented_frame, 50u);

    std::vector<u8> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    error.clear();
    EXPECT_FALSE(vantle::session::load_machine_bytes(s(), cut, &error));
    // Half a container is refused, and the console stays as the good load left it.
    EXPECT_EQ(console_digest(s()), at_50);

    const std::vector<u8> battery = vantle::session::battery_save_bytes(s());
    EXPECT_EQ(battery.size(), 32'768u);
    EXPECT_EQ(battery, s().bus->save.sram_bytes());
}

TEST_F(SessionStates, AutosaveSchedule) {
    options.suspend = 1;
    options.autosave_seconds = 1;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; they get the
        // session and the options as arguments.
        void (*change)(Session&, vantle::RunOptions&);
        bool enabled;
    };
    // The first row meets every condition and each other row breaks exactly one, so a wrong result
    // points to a single condition.
    const Case cases[] = {
        {"all conditions met", [](Session&, vantle::RunOptions&) {}, true},
        {"suspend off", [](Session&, vantle::RunOptions& o) { o.suspend = 0; }, false},
        {"no period", [](Session&, vantle::RunOptions& o) { o.autosave_seconds = 0; }, false},
        {"no window", [](Session& s, vantle::RunOptions&) { s.windowed = false; }, false},
        {"debug port", [](Session& s, vantle::RunOptions&) { s.args.tcp_port = 4000; }, false},
        {"input replay", [](Session&, vantle::RunOptions&) { ::setenv("VANTLE_INPUT_REPLAY", "trace", 1); }, false},
        {"--load-state", [](Session& s, vantle::RunOptions&) { s.args.load_state_path = "x"; }, false},
        {"--replay-diagnostic", [](Session& s, vantle::RunOptions&) { s.args.replay_path = "x"; }, false},
    };
    run_to(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Arguments and options are put back after each row, so that a changed value does not
        // disable autosave in the rows that follow.
        const vantle::Args saved_args = s().args;
        const vantle::RunOptions saved_options = options;
        s().windowed = true;
        c.change(s(), options);
        vantle::session::configure_autosave(s());
        EXPECT_EQ(s().suspend.autosave_enabled, c.enabled);
        // Counted from the current frame, not from zero: a period of one second at frame 5 gives 5
        // + 60 = 65, and a period of zero gives 5. It is checked before the options are put back,
        // since the row's own period is needed.
        EXPECT_EQ(s().suspend.next_autosave_frame, 5u + 60u * options.autosave_seconds);
        ::unsetenv("VANTLE_INPUT_REPLAY");
        s().args = saved_args;
        options = saved_options;
    }
    s().windowed = false;
}

TEST_F(SessionStates, AutosaveWritesStateAndMarkerEachSecond) {
    s().args.state_dir = (dir / "states").string();
    // Saving does not create the state directory, so it must exist before the first autosave.
    fs::create_directories(dir / "states");
    // The schedule is set by hand because configure_autosave would switch it off for a session
    // without a window.
    s().suspend.autosave_enabled = true;
    s().suspend.autosave_interval = 60;
    s().suspend.next_autosave_frame = 60;
    const fs::path marker = dir / "states" / "suspend.pending";
    std::vector<std::string> markers;
    u64 seen = 0;
    while (s().frames_completed() < 185) {
        vantle::session::step_guest(s());
        const u64 now = s().frames_completed();
        if (now == seen) continue;
        seen = now;
        vantle::session::run_save_schedule(s(), now);
        if (fs::exists(marker)) {
            // Each autosave overwrites the one marker file, so its text is collected after every
            // frame, and only when it has changed.
            const std::string text = read_text(marker);
            if (markers.empty() || markers.back() != text) markers.push_back(text);
        }
    }
    EXPECT_TRUE(fs::exists(dir / "states" / "suspend.state"));
    ASSERT_FALSE(markers.empty());
    // Each marker carries the fingerprint of the battery save as it is on disk at that moment.
    EXPECT_TRUE(vantle::suspend_marker_matches_battery(marker.string(), s().battery->path()));
    std::vector<std::string> frames;
    // Keeps what stands before the first line break: "60\n" plus a digest gives "60".
    for (const std::string& text : markers) frames.push_back(text.substr(0, text.find('\n')));
    // Autosaves fall every 60 frames, plus one after each battery flush of the busy program.
    for (const char* due : {"60", "120", "180"})
        EXPECT_NE(std::find(frames.begin(), frames.end(), due), frames.end()) << due;
}

TEST_F(SessionStates, AutosaveFailureIsReportedOncePerStreak) {
    s().args.state_dir = (dir / "absent").string();
    s().suspend.autosave_interval = 60;
    // Calls autosave directly with a chosen frame number; the console does not run in between.
    const auto attempt = [&](u64 frame) {
        testing::internal::CaptureStderr();
        vantle::session::autosave(s(), frame);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_NE(attempt(10).find("[vantle:runtime] autosave FAILED: "), std::string::npos);
    EXPECT_EQ(attempt(20), "");
    // A failed attempt still moves the schedule on, to 20 + 60 = 80, so it is not repeated on each
    // frame.
    EXPECT_EQ(s().suspend.next_autosave_frame, 80u);
    fs::create_directories(dir / "absent");
    // A success prints nothing but ends the streak, which is why the next failure is reported
    // again.
    EXPECT_EQ(attempt(30), "");
    EXPECT_TRUE(fs::exists(dir / "absent" / "suspend.state"));
    fs::remove_all(dir / "absent");
    EXPECT_NE(attempt(40).find("[vantle:runtime] autosave FAILED: "), std::string::npos);

    // A battery save too large to fingerprint: the state is written, the marker is not.
    fs::create_directories(dir / "absent");
    const std::string battery = s().battery->path();
    ASSERT_FALSE(battery.empty());
    dir.write(fs::path(battery).filename(), "");
    ASSERT_EQ(::truncate(battery.c_str(), static_cast<off_t>(vantle::kLargestFingerprintedSave + 1)), 0);
    // The whole text is compared, so the state itself must have been written without a complaint.
    EXPECT_EQ(attempt(50), "[vantle:runtime] autosave marker FAILED\n");
    EXPECT_FALSE(fs::exists(dir / "absent" / "suspend.pending"));
}

TEST_F(SessionStates, StartStates) {
    s().args.state_dir = dir.path().string();
    run_to(100);
    std::string error;
    ASSERT_TRUE(vantle::session::save_state_slot(s(), 5, &error)) << error;
    const std::string at_100 = console_digest(s());
    // Kept now because the next boot replaces the global registers.
    const u32 pc = g_cpu.R[15];
    // The suspend state has the same format as a slot, so a copy of the slot file can serve as
    // one.
    fs::copy_file(dir / "state5", dir / "suspend.state");
    dir.write("broken.state", "GBAS");
    const std::string state_dir = dir.path().string();

    // "--load-state": presented with the next frame.
    boot({"--state-dir", state_dir, "--load-state", (dir / "state5").string()});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vantle::session::load_start_state(s()));
    char line[256];
    std::snprintf(line, sizeof line, "savestate_loaded path=\"%s\" pc=0x%08x frame=100\n",
                  (dir / "state5").c_str(), pc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    EXPECT_EQ(console_digest(s()), at_100);
    EXPECT_EQ(s().loop.last_presented_frame, 100u);

    boot({"--state-dir", state_dir, "--load-state", (dir / "broken.state").string()});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vantle::session::load_start_state(s()));
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 tests whether the text starts this way; the reason that
    // follows is left open.
    EXPECT_EQ(err.rfind("[vantle:runtime] --load-state \"" + (dir / "broken.state").string() + "\" failed: ", 0), 0u)
        << err;

    // The suspend state resumes only with a marker that matches the battery save.
    options.suspend = 1;
    boot({"--state-dir", state_dir});
    const std::string battery = s().battery->path();
    // The marker is written after the boot, when the path of the battery save is known, and takes
    // the fingerprint of that save as it stands.
    ASSERT_TRUE(vantle::write_suspend_marker((dir / "suspend.pending").string(), battery, 100));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vantle::session::load_start_state(s()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "suspend_resumed path=\"" + (dir / "suspend.state").string() + "\" frame=100\n");
    // A resumed frame is still to be presented, hence 99, whereas "--load-state" counted frame 100
    // as shown.
    EXPECT_EQ(s().loop.last_presented_frame, 99u);
    // Resuming uses up the marker, so the same suspend state is not resumed again at the next
    // start.
    EXPECT_FALSE(fs::exists(dir / "suspend.pending"));

    boot({"--state-dir", state_dir});
    ASSERT_TRUE(vantle::write_suspend_marker((dir / "suspend.pending").string(), battery, 100));
    dir.write(fs::path(battery).filename(), "written after the suspend state");
    testing::internal::CaptureStdout();
    // A marker that no longer fits is not an error: the call succeeds, prints nothing and the game
    // starts from frame 0. The old marker stays until finish_suspend_marker removes it.
    ASSERT_TRUE(vantle::session::load_start_state(s()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s().frames_completed(), 0u);
    EXPECT_TRUE(fs::exists(dir / "suspend.pending"));
    vantle::session::finish_suspend_marker(s());
    EXPECT_FALSE(fs::exists(dir / "suspend.pending"));
}

TEST_F(SessionStates, BadLoadStateEndsTheRunWithExitCode1) {
    // run_game boots a session of its own in this process, so the one from SetUp has to be shut
    // down first.
    end();
    dir.write("broken.state", "not a state");
    const std::string program = (dir / "qel").string();
    const std::string bios = (testfiles::testroms_dir() / "open-bios" / "bios.bin").string();
    const std::string state = (dir / "broken.state").string();
    const char* argv[] = {program.c_str(), "--no-window", "--quiet", "--rom", rom.c_str(),
                          "--bios", bios.c_str(), "--load-state", state.c_str()};
    testing::internal::CaptureStderr();
    // The 9 is the number of entries in argv and must change with them.
    EXPECT_EQ(vantle::run_game(9, argv, options), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vantle:runtime] --load-state \"" + state + "\" failed: "), std::string::npos) << err;
}

}  // namespace
