// Playback of recorded sessions: a machine of its own that folds its input into its memory and
// serialises everything, recorded and played back untouched, then from tampered copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "debug/diagnostic_replay.h"
#include "debug/replay_hash.h"
#include "fake_replay_host.h"
#include "recorder_fixture.h"
#include "replay_machine.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Machine = replaytest::FoldingMachine;

// Tests call record() first, which fills `segments`; play() then runs a segment, or a changed copy
// from tampered(), on a fresh machine, so that nothing but the files carries over from the
// recording.
class ReplayPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        config = replaytest::test_config(dir);
        old_cwd = fs::current_path();
        // Playback writes replay-divergence.state to the working directory; from here it lands in
        // `dir`, where a test looks for it.
        fs::current_path(dir.path());
    }
    // Runs before the members are destroyed, so the process has left `dir` by the time its
    // destructor runs.
    void TearDown() override { fs::current_path(old_cwd); }

    // Records `frames` frames; `between(frame, machine)` may load a state at a boundary.
    void record(int frames, const std::function<void(int, Machine&)>& between = {}) {
        Machine m;
        vantle::DiagnosticReplay replay;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(replay.start_recording(config, m.host()));
        for (int f = 0; f < frames; ++f) {
            replay.frame_end();
            // Called after the frame before has been closed and before the next input is taken, so
            // a load or a changed setting belongs to the boundary itself.
            if (between) between(f, m);
            m.keys = static_cast<u16>(0x3FF ^ (f * 37 % 0x3FF));
            replay.frame_begin('h');
            m.run_frame();
        }
        // The recording must be closed before its segments are listed and read; this also ends the
        // text with its E record.
        replay.shutdown();
        testing::internal::GetCapturedStderr();
        segments = replaytest::segments_in(dir / "replays");
    }
    using Outcome = replaytest::PlayOutcome;
    Outcome play(const fs::path& segment, const vantle::DiagnosticReplayConfig& with) {
        return replaytest::play_on_fresh_machine(segment.string(), with);
    }
    Outcome play(const fs::path& segment) { return play(segment, config); }

    // A last line without its newline comes back like any other, so a caller that rewrites the
    // file must say through write_lines whether it ends in one.
    static std::vector<std::string> lines(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static void write_lines(const fs::path& path, const std::vector<std::string>& text, bool final_newline = true) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < text.size(); ++i) out << text[i] << (i + 1 < text.size() || final_newline ? "\n" : "");
    }
    // A copy of segment 1 (text and checkpoints) with `edit` applied to its lines, as segment 1 of
    // another stem.
    fs::path tampered(const std::function<void(std::vector<std::string>&)>& edit) {
        // The stem "copy" has no segment 2, so playback cannot run on into the original's. Each
        // call overwrites the copy of the one before: play it before making another.
        const fs::path copy = dir / "copy-000001.replay";
        std::vector<std::string> text = lines(segments[0]);
        edit(text);
        write_lines(copy, text);
        // The checkpoints are copied unchanged, so the offsets and hashes of the S records still
        // fit unless the edit touches them.
        fs::copy_file(segments[0].string() + ".state", copy.string() + ".state", fs::copy_options::overwrite_existing);
        return copy;
    }
    // Callers end `start` with a space so that "I 5 " does not match frame 50. With no match the
    // result is text.size(), which must not be used as an index.
    static std::size_t find(const std::vector<std::string>& text, const std::string& start) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i].rfind(start, 0) == 0) return i;
        return text.size();
    }

    testfiles::TempDir dir;
    fs::path old_cwd;
    vantle::DiagnosticReplayConfig config;
    std::vector<fs::path> segments;
};

TEST_F(ReplayPlayback, AnUntouchedRecordingMatchesFromEitherSegment) {
    record(700);
    ASSERT_EQ(segments.size(), 2u);
    // Counted from the files, not taken as 700: the last frame has an input record but no
    // fingerprint.
    const std::size_t fingerprints = [&] {
        std::size_t n = 0;
        for (const auto& s : segments)
            for (const std::string& l : lines(s)) n += l[0] == 'H';
        return n;
    }();
    // The expected count covers both files, so this passes only if playback crosses from segment 1
    // into segment 2.
    Outcome out = play(segments[0]);
    EXPECT_TRUE(out.finished) << out.log;
    EXPECT_NE(out.log.find("replay MATCHED: all " + std::to_string(fingerprints) +
                           " recorded frames reproduced bit-identically; the session ended normally"),
              std::string::npos)
        << out.log;
    EXPECT_NE(out.log.find("synchronized to checkpoint (segment 1, frame 0)"), std::string::npos) << out.log;
    // Starting here, the fresh machine gets the 600 frames it did not run from the segment's own
    // checkpoint.
    out = play(segments[1]);
    EXPECT_TRUE(out.finished) << out.log;
    EXPECT_NE(out.log.find("synchronized to checkpoint (segment 2, frame 600)"), std::string::npos) << out.log;
}

TEST_F(ReplayPlayback, TheHostsGuestSettingsAreRecordedAndPinned) {
    // The setting is in neither the input nor the saved state, yet it is added to the byte each
    // frame writes to EWRAM, so playing with 0 in place of 5 shows as a divergence.
    record(700, [](int f, Machine& m) {
        if (f == 300) m.setting = 5;
    });
    ASSERT_EQ(segments.size(), 2u);
    // Each segment states them at its start, and a change where it happens.
    std::vector<std::string> text = lines(segments[0]);
    const std::size_t first = find(text, "P ");
    ASSERT_LT(first, text.size());
    EXPECT_EQ(text[first], "P setting=0");
    // The settings come directly before the input of the frame they first act on, so they are in
    // force when that frame runs.
    EXPECT_EQ(text[first + 1].rfind("I 0 ", 0), 0u);
    const std::size_t change = find(text, "P setting=5");
    ASSERT_LT(change, text.size());
    EXPECT_EQ(text[change + 1].rfind("I 300 ", 0), 0u);
    // Segment 2 repeats the value although it did not change there; without this it could not be
    // played alone.
    EXPECT_EQ(lines(segments[1])[find(lines(segments[1]), "P ")], "P setting=5");
    // A fresh machine (setting 0) matches from either segment only by taking them over.
    for (const fs::path& segment : segments) {
        SCOPED_TRACE(segment.string());
        const Outcome out = play(segment);
        EXPECT_TRUE(out.finished) << out.log;
    }
    // Settings this host cannot take end the playback with their text.
    const Outcome out = play(tampered([&](std::vector<std::string>& t) { t[find(t, "P ")] = "P renderer=fast"; }));
    // The host's sscanf finds no "setting=" in this text and returns false, which has to stop the
    // playback.
    EXPECT_TRUE(out.failed);
    EXPECT_NE(out.log.find("the game's settings of the recording do not apply here: renderer=fast"), std::string::npos)
        << out.log;
}

TEST_F(ReplayPlayback, AStateLoadInTheRecordingIsRestored) {
    Machine other;
    for (int i = 0; i < 40; ++i) other.run_frame();
    record(100, [&](int f, Machine& m) {
        // The load takes the machine from frame 60 back to frame 40 and raises its epoch, which
        // the host reports through identity_epoch.
        if (f == 60) m.load(other.save());
    });
    const auto text = lines(segments[0]);
    ASSERT_LT(find(text, "S "), text.size());
    Outcome out = play(segments[0]);
    EXPECT_TRUE(out.finished) << out.log;
    // The 40 is the loaded machine's own frame counter, not the 60 of the recording loop.
    EXPECT_NE(out.log.find("restored recorded checkpoint (segment 1, frame 40)"), std::string::npos) << out.log;
    EXPECT_NE(out.log.find("replay MATCHED"), std::string::npos) << out.log;
}

TEST_F(ReplayPlayback, TamperedCopiesFailWhereTheyWereChanged) {
    record(120);
    // `expect` must occur in the log. `finished` is the verdict wanted, and `failed` must be its
    // opposite. `what` names the case and also selects the extra check for the build warning.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::string>&)> edit;
        const char* expect;
        bool finished;
    };
    const Case cases[] = {
        {"keys of the input of frame 30",
         [](std::vector<std::string>& t) {
             // "I 30 " is five characters long, so position 5 starts the four digits of the keys.
             // Input 30 drives the step from frame 30 to 31; frames 1 to 30 still match and the
             // fingerprint of 31 is the first to differ.
             const std::size_t i = find(t, "I 30 ");
             t[i].replace(5, 4, "0001");
         },
         "FIRST DIVERGENCE after recorded frame 31 (machine frame 31, 30 frames matched; last checkpoint segment 1 "
         "frame 0): EWRAM=DIFFERS IWRAM=",
         false},
        {"one hash of the fingerprint of frame 50",
         [](std::vector<std::string>& t) {
             std::string& h = t[find(t, "H 50 ")];
             // Skips "H 50 " and the first hash to reach the second. The host lists EWRAM before
             // IWRAM, so IWRAM alone must be reported.
             const std::size_t second = h.find(' ', h.find(' ', 2) + 1) + 1;
             // Swapping 0 for 1 and anything else for 0 changes the digit whatever it was.
             h[second] = h[second] == '0' ? '1' : '0';
         },
         "FIRST DIVERGENCE after recorded frame 50 (machine frame 50, 49 frames matched; last checkpoint segment 1 "
         "frame 0): EWRAM=match IWRAM=DIFFERS save=match",
         false},
        {"a fingerprint of frame 60 cut short",
         [](std::vector<std::string>& t) {
             std::string& h = t[find(t, "H 60 ")];
             // Drops the last hash with its space. A line with too few hashes must be called
             // damaged, not a divergence.
             h.erase(h.rfind(' '));
         },
         "damaged fingerprint record at frame 60 (", false},
        {"the final E removed", [](std::vector<std::string>& t) { t.pop_back(); },
         "INCOMPLETE: the final recorded input has no fingerprint", false},
        {"an unknown record", [](std::vector<std::string>& t) { t.insert(t.begin() + static_cast<long>(find(t, "I 5 ")), "Q 1"); }, "unexpected record: Q 1",
         false},
        {"a broken input record", [](std::vector<std::string>& t) { t[find(t, "I 20 ")] = "I 20 zz"; },
         "invalid input record: I 20 zz", false},
        {"another build", [](std::vector<std::string>& t) { t[1] = "BUILD ffffffffffff 0000 Varnhollow Ridozav"; },
         "replay MATCHED", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out = play(tampered(c.edit));
        EXPECT_EQ(out.finished, c.finished) << out.log;
        EXPECT_EQ(out.failed, !c.finished) << out.log;
        EXPECT_NE(out.log.find(c.expect), std::string::npos) << out.log;
        // A different build is worth a warning but does not stop the playback, which still has to
        // match.
        if (std::string(c.what) == "another build") {
            EXPECT_NE(out.log.find("WARNING: recorded BUILD ffffffffffff"), std::string::npos);
        }
    }
    EXPECT_TRUE(fs::exists(dir / "replay-divergence.state"));
}

TEST_F(ReplayPlayback, FilesAndNamesThatCannotBePlayed) {
    record(60);
    Outcome out = play(dir / "not-a-segment.txt");
    EXPECT_FALSE(out.started);
    EXPECT_NE(out.log.find("replay FAILED at frame 0: replay path must name a <stem>-NNNNNN.replay segment"), std::string::npos);

    vantle::DiagnosticReplayConfig other = config;
    other.rom_sha1 = "ffffffffffffffffffffffffffffffffffffffff";
    // The files are untouched; the hash in the host's configuration alone causes the refusal.
    out = play(segments[0], other);
    EXPECT_NE(out.log.find("recorded ROM 0123456789abcdef0123456789abcdef01234567 differs from the loaded ROM ffff"),
              std::string::npos)
        << out.log;

    const fs::path copy = tampered([](std::vector<std::string>&) {});
    {
        // Opening for both reading and writing keeps the contents, where writing alone would empty
        // the file. The machine's state is 8 + 2048 + 256 + 32 = 2344 bytes, so offset 100 falls
        // inside the first checkpoint. The block closes the stream before playback reads the file.
        std::fstream state(copy.string() + ".state", std::ios::in | std::ios::out | std::ios::binary);
        state.seekp(100);
        state.put('\x5A');
    }
    out = play(copy);
    EXPECT_NE(out.log.find("missing or damaged machine checkpoint in segment 1"), std::string::npos) << out.log;
}

TEST_F(ReplayPlayback, AKilledRecordingsCutLineIsAbsent) {
    record(60);
    // Cut inside the last input record, as a kill mid-write leaves it: that input is absent,
    // so playback ends after the last whole frame.
    std::vector<std::string> text = lines(segments[0]);
    text.pop_back();  // E
    std::string& last = text.back();
    ASSERT_EQ(last[0], 'I');
    last.resize(last.size() / 2);
    // Without the newline the half line counts as cut. A whole final input with no fingerprint is
    // reported as INCOMPLETE instead, as the tampered copies show.
    write_lines(segments[0], text, false);
    Outcome out = play(segments[0]);
    EXPECT_TRUE(out.finished) << out.log;
    // Sixty inputs leave fingerprints for frames 1 to 59. With E gone, the message no longer says
    // that the session ended normally.
    EXPECT_NE(out.log.find("replay MATCHED: all 59 recorded frames reproduced bit-identically (last segment 1)"),
              std::string::npos)
        << out.log;
    // A line beyond 16 MiB is refused as its record, not read into memory without end.
    text = lines(segments[0]);
    text.back() = "I 59 " + std::string(vantle::DiagnosticReplay::kLongestLine + 10, '7');
    // This time the newline is written, so the long line is a complete record and not a cut one to
    // be passed over.
    write_lines(segments[0], text);
    out = play(segments[0]);
    EXPECT_NE(out.log.find("invalid input record: a line longer than 16 MiB"), std::string::npos) << out.log.substr(0, 400);
}

}  // namespace
