/*
 * Drives the replay recorder with a fake machine and checks the segment files and log text it
 * leaves. The usual path is to start the fixture, run frames, call finish() and then read the
 * segments, because a background writer produces them. Tests change the machine through f.m and
 * the limits through f.config, before or between frames, to provoke state loads, replacements,
 * failures and eviction. Segment contents are compared as a string with one letter per record.
 * Most cases run from a table, each on a new fixture, while the longest run and the slow-writer
 * run are tests of their own.
 */
#include "debug/diagnostic_replay.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <thread>

#include "recorder_fixture.h"

using replaytest::expect_checker_passes;
using replaytest::lines_of;
using replaytest::record_kinds;
using replaytest::RecorderFixture;
namespace fs = std::filesystem;

namespace {

// Frame dumps are armed once per process, before any recorder reads the switch.
const bool kDumpsArmed = ::setenv("VANTLE_DIAGNOSTICS_DUMP_FRAMES", "3-4", 1) == 0;

// The search resumes one character after each match, so overlapping matches are counted too.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The boundary that starts frame 601 closes frame 600 and opens segment 2, so 601 frames give two
// segments. The extra frame_end() closes frame 601 before finish() writes the E record.
void rotation_after_600_frames(RecorderFixture& f) {
    ASSERT_TRUE(f.start());
    f.frames(601);
    f.replay.frame_end();
    f.finish();
    const auto segs = f.segments();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(count_of(record_kinds(segs[0]), "H"), 600u);
    EXPECT_EQ(record_kinds(segs[1]).substr(0, 4), "STNI");
    const auto second = lines_of(segs[1]);
    EXPECT_EQ(second.back(), "E 601");
    // Four header lines come before the records, so index 4 is the S record. It ends in C here,
    // while a state load ends it in R.
    EXPECT_EQ(second[4].substr(second[4].size() - 2), " C");
    const auto first = lines_of(segs[0]);
    EXPECT_EQ(first[0], "VANTLE-REPLAY 1");
    EXPECT_EQ(first[1], "BUILD 0123456789ab " + vantle::diagnostic_executable_hash() + " Varnhollow Ridozav");
    // The first input is captured before any guest frame has run, so the keys still have their
    // starting value 0x3FF, printed as 03ff.
    EXPECT_EQ(first[7], "I 0 03ff 0 -1 -9223372036854775808 240 160 0 0 0 0 h");
    // The save never changes: every fingerprint repeats the first one's save hash.
    std::string save_hash;
    for (const std::string& line : first) {
        if (line[0] != 'H') continue;
        const std::string last = line.substr(line.size() - 16);
        if (save_hash.empty()) save_hash = last;
        EXPECT_EQ(last, save_hash);
    }
    EXPECT_NE(f.log.find("[vantle:diagnostics] recording " + segs[0].string() + " (background writer"),
              std::string::npos)
        << f.log;
    EXPECT_NE(f.log.find("(segments 1..2, gaps=0)"), std::string::npos) << f.log;
    EXPECT_EQ(testfiles::read_text(segs[0].string() + ".config.ini"), "[Diagnostics]\nreplay_capture = 1\n");
    EXPECT_EQ(testfiles::read_text(segs[1].string() + ".args.txt"), "--rom\ngame.gba\n");
    EXPECT_FALSE(fs::exists(segs[0].string() + ".sav"));
    expect_checker_passes(segs);
}

// Frame 10 is closed before the epoch moves, so it still gets its H record. The next frame_begin()
// sees the new epoch and writes a fresh checkpoint into the same segment.
void state_load_between_frames_writes_an_r_checkpoint(RecorderFixture& f) {
    ASSERT_TRUE(f.start());
    f.frames(10);
    f.replay.frame_end();
    ++f.m.epoch;  // the host loads a state at the boundary
    f.m.pending_native = "8001234";
    f.replay.frame_begin('h');
    f.m.run_frame();
    f.frames(2);
    f.finish();
    const auto segs = f.segments();
    ASSERT_EQ(segs.size(), 1u);
    std::string nine_frames;
    for (int i = 0; i < 9; ++i) nine_frames += "HI";
    EXPECT_EQ(record_kinds(segs[0]), "STNI" + nine_frames + "H" + "STOI" + "HIHIE");
    const auto lines = lines_of(segs[0]);
    // Four header lines, STNI, nine pairs and one H fill indexes 0 to 26, which puts S at 27, T at
    // 28 and O at 29.
    EXPECT_EQ(lines[29], "O 8001234");
    EXPECT_EQ(lines[27].substr(lines[27].size() - 2), " R");
    expect_checker_passes(segs);
}

// The epoch changes after frame_begin(), so frame 3 gets an X in place of its H. The same boundary
// then writes S, T and I, and recording goes on in the same segment.
void machine_replaced_during_a_frame_ends_with_x(RecorderFixture& f) {
    ASSERT_TRUE(f.start());
    f.frames(3);
    ++f.m.epoch;  // replaced while the frame runs
    f.frames(2);
    f.finish();
    const auto segs = f.segments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(record_kinds(segs[0]), "STNIHIHIXSTIHIE");
    // X is the ninth record, after four header lines, hence index 12.
    EXPECT_EQ(lines_of(segs[0])[12], "X 3");
    expect_checker_passes(segs);
}

// 360 segments of 600 frames plus one more frame open segment 361. At most 360 are kept, so
// segment 1 goes, together with its sidecar files.
void segment_361_deletes_segment_1(RecorderFixture& f) {
    // With 64 bytes of EWRAM, run_frame() changes a single byte of it, which keeps the work for
    // each frame small.
    f.m.ewram.resize(64);
    f.m.checkpoint_bytes = 64;
    ASSERT_TRUE(f.start());
    // Paced a little, so that the worker keeps up and no frame is lost to a full ring.
    for (int i = 0; i < 360 * 600 + 1; i += 100) {
        // In the last pass i is 216,000, so the minimum is 1 and the total is exactly 216,001.
        f.frames(std::min(100, 360 * 600 + 1 - i));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.finish();
    // A gap ends a segment early and would shift the numbers checked below, so the test stops here
    // if there was one.
    ASSERT_NE(f.log.find("gaps=0)"), std::string::npos) << f.log;
    const auto segs = f.segments();
    ASSERT_EQ(segs.size(), 360u);
    EXPECT_NE(segs.front().string().find("-000002.replay"), std::string::npos);
    EXPECT_NE(segs.back().string().find("-000361.replay"), std::string::npos);
    const std::string first = f.segments().front().string();
    // The ending "-000002.replay" is 14 characters long; cutting it off leaves the stem shared by
    // all segments of the recording.
    const std::string gone = first.substr(0, first.size() - 14) + "-000001.replay";
    for (const char* suffix : {"", ".state", ".config.ini", ".args.txt"}) EXPECT_FALSE(fs::exists(gone + suffix));
    EXPECT_TRUE(fs::exists(first + ".args.txt"));
    EXPECT_NE(f.log.find("(segments 2..361, gaps=0)"), std::string::npos) << f.log;
    expect_checker_passes({segs.end() - 3, segs.end()});
}

// 1,801 frames begin four segments. Two checkpoints would need 10 MiB against a budget of 8 MiB,
// so each new segment pushes out the one before it and only number 4 remains.
void budget_evicts_every_older_segment(RecorderFixture& f) {
    f.config.checkpoint_budget = 8ull << 20;
    f.m.checkpoint_bytes = 5ull << 20;
    ASSERT_TRUE(f.start());
    f.frames(3 * 600 + 1);
    f.finish();
    const auto segs = f.segments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_NE(segs[0].string().find("-000004.replay"), std::string::npos);
    EXPECT_EQ(fs::file_size(segs[0].string() + ".state"), 5ull << 20);
    EXPECT_NE(f.log.find("(segments 4..4, gaps=0)"), std::string::npos) << f.log;
    expect_checker_passes(segs);
}

// start() succeeds even though the machine cannot be saved; the failure appears once frames run,
// with the host's own error text at the end of the message.
void checkpoint_failure_stops_recording(RecorderFixture& f) {
    f.m.save_fails = true;
    ASSERT_TRUE(f.start());
    f.frames(3);
    f.finish();
    EXPECT_NE(f.log.find("[vantle:diagnostics] replay capture stopped: cannot serialize machine checkpoint: no save "
                         "state here\n"),
              std::string::npos)
        << f.log;
    // A recording that stopped must not be announced as saved at shutdown.
    EXPECT_EQ(f.log.find("replay saved"), std::string::npos);
}

void oversized_checkpoint_stops_recording(RecorderFixture& f) {
    f.m.checkpoint_bytes = 16ull << 20;
    ASSERT_TRUE(f.start());
    f.frames(2);
    f.finish();
    EXPECT_NE(f.log.find("replay capture stopped: machine checkpoint exceeds the replay queue\n"), std::string::npos)
        << f.log;
}

void failed_writer_stops_at_the_next_boundary(RecorderFixture& f) {
    // A sidecar source that exists but cannot be read fails the worker at the first begin.
    fs::create_directory(f.dir / "unreadable");
    f.config.copy_sidecars.push_back({(f.dir / "unreadable").string(), ".mods.toml"});
    ASSERT_TRUE(f.start());
    f.frames(1);
    // The worker fails on its own thread, so the log is polled for up to 200 rounds of 5 ms, about
    // one second. Each round runs a frame because the failure is reported at a boundary.
    for (int i = 0; i < 200 && f.log.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        f.frames(1);
    }
    f.finish();
    EXPECT_EQ(count_of(f.log, "replay capture stopped: replay file write failed\n"), 1u) << f.log;
    EXPECT_EQ(f.log.find("replay saved"), std::string::npos) << f.log;
    EXPECT_EQ(f.log.find("incomplete"), std::string::npos) << f.log;
}

// The range 3-4 includes both ends, so frames 2 and 5 are the nearest ones that must leave no
// dump.
void frame_dumps_in_the_armed_range(RecorderFixture& f) {
    ASSERT_TRUE(kDumpsArmed);
    ASSERT_TRUE(f.start());
    f.frames(6);
    f.finish();
    const std::string seg = f.segments().at(0).string();
    const std::string stem = seg.substr(0, seg.size() - 14);
    EXPECT_FALSE(fs::exists(stem + "-frame-2.record.state"));
    EXPECT_EQ(fs::file_size(stem + "-frame-3.record.state"), f.m.checkpoint_bytes);
    EXPECT_TRUE(fs::exists(stem + "-frame-4.record.state"));
    EXPECT_FALSE(fs::exists(stem + "-frame-5.record.state"));
    expect_checker_passes(f.segments());
}

void repeated_boundary_is_recorded_once(RecorderFixture& f) {
    ASSERT_TRUE(f.start());
    f.frames(2);
    f.replay.frame_end();
    f.replay.frame_begin('h');
    EXPECT_TRUE(f.replay.repeated_boundary());
    f.replay.frame_end();  // the runner loop reaches the same boundary after an unwind
    f.replay.frame_begin('l');
    f.m.run_frame();
    f.frames(1);
    f.finish();
    EXPECT_EQ(record_kinds(f.segments().at(0)), "STNIHIHIHIE");
    expect_checker_passes(f.segments());
}

struct RecorderCase {
    const char* what;
    void (*run)(RecorderFixture&);
};

constexpr RecorderCase kRecorderCases[] = {
    {"the boundary after 600 frames begins segment 2 with S, T, N, I; E ends it", rotation_after_600_frames},
    {"a state load between frames writes S R, T, O inside the segment", state_load_between_frames_writes_an_r_checkpoint},
    {"a frame in which the machine is replaced ends with X", machine_replaced_during_a_frame_ends_with_x},
    {"8 MiB budget and 5 MiB checkpoints keep only the newest segment", budget_evicts_every_older_segment},
    {"a checkpoint the host cannot make stops recording", checkpoint_failure_stops_recording},
    {"a 16 MiB checkpoint stops recording", oversized_checkpoint_stops_recording},
    {"a failed writer stops recording once; shutdown adds nothing", failed_writer_stops_at_the_next_boundary},
    {"frames in VANTLE_DIAGNOSTICS_DUMP_FRAMES are dumped", frame_dumps_in_the_armed_range},
    {"a boundary handled twice for one frame is recorded once", repeated_boundary_is_recorded_once},
};

}  // namespace

// A failed ASSERT in a case returns only from that case's function, so the loop goes on with the
// next one. The trace puts the case's description into the failure message.
TEST(DiagnosticReplay, RecordingEdgeCases) {
    for (const RecorderCase& c : kRecorderCases) {
        SCOPED_TRACE(c.what);
        RecorderFixture f;
        c.run(f);
    }
}

// Long: 216,001 frames through the recorder and writer.
TEST(DiagnosticReplay, Segment361DeletesSegment1) {
    RecorderFixture f;
    segment_361_deletes_segment_1(f);
}

// A worker slowed to 20 ms a frame soon leaves no room; power-of-two loss counts are reported.
TEST(DiagnosticReplay, GapsWhenTheDiskFallsBehind) {
    ::setenv("VANTLE_DIAGNOSTICS_TEST_WRITER_DELAY_US", "20000", 1);
    // The fixture is built and started while the delay variable is set; it is cleared right after,
    // so that recorders started later are not slowed.
    RecorderFixture f;
    f.m.ewram.resize(4 << 20);
    ASSERT_TRUE(f.start());
    ::unsetenv("VANTLE_DIAGNOSTICS_TEST_WRITER_DELAY_US");
    // 400 frames with 2 ms pauses take about 0.8 s, while the worker would need 8 s at 20 ms each,
    // so the backlog must overflow.
    for (int i = 0; i < 400; ++i) {
        f.frames(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    f.finish();
    for (const char* seen : {"gaps=1)", "gaps=2)", "gaps=4)"}) {
        EXPECT_NE(f.log.find(std::string("replay resumes with a new checkpoint (") + seen), std::string::npos)
            << f.log;
    }
    // The third loss is still counted, as the later gaps=4 shows; only its message is left out.
    EXPECT_EQ(f.log.find("(gaps=3)"), std::string::npos) << f.log;
    const auto segs = f.segments();
    ASSERT_GE(segs.size(), 4u);
    // A segment cut short by a loss ends in G, and the next one starts from a new checkpoint. Only
    // the last segment reaches shutdown and ends in E.
    for (size_t i = 0; i + 1 < segs.size(); ++i) EXPECT_EQ(record_kinds(segs[i]).back(), 'G') << segs[i];
    EXPECT_EQ(record_kinds(segs.back()).back(), 'E');
    expect_checker_passes(segs);
}
