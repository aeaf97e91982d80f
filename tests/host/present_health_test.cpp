/*
 * Drives two recorders of frame presentation with made-up counter values and checks their counters
 * and exact printed text. SessionHealth judges the gaps between presents and the audio loss
 * reported alongside them, holding the newest gap back until another present follows.
 * PresentCadence stores block times and refresh counts in a ring, prints a summary every 360
 * records and writes the ring out as CSV on request. Both print to a FILE pointer, which the tests
 * aim at a memory stream before the first present.
 */
#include "host/present_health.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using vantle::BridgeLossReading;
using vantle::PresentCadence;
using vantle::SessionHealth;

constexpr u64 kMicroseconds = 1'000'000;  // the fake counter ticks in µs

// Collects what a recorder prints.
struct Captured {
    // The buffer and its size must be declared before the stream, because members are initialised
    // in declaration order and open_memstream is given their addresses.
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&text, &size);
    // Close before free: closing flushes and may still move the buffer. The buffer is malloc
    // memory that the caller of open_memstream has to release.
    ~Captured() {
        if (file) std::fclose(file);
        std::free(text);
    }
    // The buffer pointer and size are up to date only after a flush or close, so flush before
    // copying. The stream stays usable, and later calls return the longer text.
    std::string str() {
        std::fflush(file);
        return std::string(text, size);
    }
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Presents at the given counter values (µs), starting at 1,000.
void present_at(SessionHealth& health, std::initializer_list<u64> times) {
    for (u64 t : times) health.note_present(t, kMicroseconds, nullptr);
}

TEST(SessionHealth, GapCases) {
    struct Case {
        const char* what;
        std::vector<u64> times;
        u64 late, hitches, max_gap_us;
        const char* printed;  // a line the presents print, or empty
    };
    // In the first row the gaps are 16667, 16667 and 16666 µs, so the maximum is 16667. The last
    // row needs its third present: without it the 120 ms gap would still be pending and neither
    // counted nor printed.
    const Case cases[] = {
        {"regular 60 Hz", {1000, 17667, 34334, 51000}, 0, 0, 16667, ""},
        {"gap of 2.5 s is ignored", {1000, 2'501'000, 2'517'000, 2'533'000}, 0, 0, 16000, ""},
        {"30 ms is late, no hitch", {1000, 31000, 47000}, 1, 0, 30000, ""},
        {"120 ms followed by a frame", {1000, 121000, 137000}, 1, 1, 120000,
         "host_window: hitch 120.0 ms at frame 1, 0.1 s into the session\n"},
    };
    for (const Case& row : cases) {
        Captured out;
        SessionHealth health;
        health.out = out.file;
        for (u64 t : row.times) health.note_present(t, kMicroseconds, nullptr);
        EXPECT_EQ(health.frames, row.times.size()) << row.what;
        EXPECT_EQ(health.late_frames, row.late) << row.what;
        EXPECT_EQ(health.hitches, row.hitches) << row.what;
        EXPECT_EQ(health.max_gap_us, row.max_gap_us) << row.what;
        EXPECT_EQ(out.str(), row.printed) << row.what;
    }
}

TEST(SessionHealth, GapBeforeTheLastFrameIsReportedAsNotCounted) {
    Captured out;
    SessionHealth health;
    health.out = out.file;
    // The gaps are 16 ms and then 120 ms. No present follows the second, so the summary keeps
    // max_gap_ms at 16.0 and the long gap gets its own line.
    present_at(health, {1000, 17000, 137000});
    health.log("exit", 0.0, 0.0);
    EXPECT_EQ(out.str(),
              "host_window: 120.0 ms before the last frame (exit), not counted\n"
              "host_window: session_health (exit) frames=3 late_frames=0 hitches=0 max_gap_ms=16.0 "
              "audio_dry_ms=0.0 audio_dropped_ms=0.0\n");
    // The summary cleared the pending gap: a second one reports nothing pending.
    health.log("exit", 0.0, 0.0);
    EXPECT_EQ(count_of(out.str(), "not counted"), 1u);
}

TEST(SessionHealth, OnlyTheFirstTwentyHitchesArePrintedButAllCount) {
    Captured out;
    SessionHealth health;
    health.out = out.file;
    u64 t = 1000;
    // 27 presents make 26 gaps of 150 ms. The last is still pending, which leaves 25 counted
    // hitches, and printing stops after 20 of them.
    for (int i = 0; i < 27; ++i, t += 150'000) health.note_present(t, kMicroseconds, nullptr);
    EXPECT_EQ(health.hitches, 25u);
    EXPECT_EQ(count_of(out.str(), "host_window: hitch 150.0 ms"), 20u);
}

TEST(SessionHealth, AudioLossCountsOnlyAcrossRegularPresents) {
    Captured out;
    SessionHealth health;
    health.out = out.file;
    // The readings are running totals, first dry and then dropped frames, so what counts is the
    // increase since the previous present.
    BridgeLossReading r{0, 0};
    health.note_present(1000, kMicroseconds, &r);
    r = {480, 96};
    health.note_present(17000, kMicroseconds, &r);  // regular: counted
    r = {4800, 960};
    health.note_present(317000, kMicroseconds, &r);  // after a 300 ms gap: not counted
    r = {4896, 1056};
    health.note_present(333000, kMicroseconds, &r);  // regular again: only the increase
    r = {10, 10};
    health.note_present(349000, kMicroseconds, &r);  // a reading that went back adds nothing
    // Dry grows by 480, then by 4896 - 4800 = 96. Dropped grows by 96 twice. The jump to 4800/960
    // still moves the baseline, or the next present would add it after all.
    EXPECT_EQ(health.dry_frames, 480u + 96u);
    EXPECT_EQ(health.dropped_frames, 96u + 96u);
    // The two arguments are the rates that turn frames into time: 576 / 48000 is 12.0 ms of dry
    // audio and 192 / 65536 is 2.9 ms dropped.
    health.log("exit", 48000.0, 65536.0);
    EXPECT_NE(out.str().find("audio_dry_ms=12.0 audio_dropped_ms=2.9\n"), std::string::npos) << out.str();
}

TEST(SessionHealth, ForgettingThePreviousPresentSkipsTheGap) {
    SessionHealth health;
    present_at(health, {1000, 17000});
    // The 8.983 s between the two runs is not measured. Both runs hold a single 16,000 µs gap,
    // which is the maximum expected below.
    health.clear_previous_present();
    present_at(health, {9'000'000, 9'016'000});
    EXPECT_EQ(health.late_frames, 0u);
    EXPECT_EQ(health.max_gap_us, 16000u);
}

TEST(PresentCadence, PercentileIsTheLowerNearestRank) {
    std::vector<u32> none;
    EXPECT_EQ(vantle::cadence_percentile(none, 0.5), 0u);
    std::vector<u32> values{50, 10, 40, 20, 30};
    EXPECT_EQ(vantle::cadence_percentile(values, 0.5), 30u);
    // The input is unsorted on purpose. With five values the rank is 0.95 * 4 = 3.8, rounded down
    // to index 3 of the sorted list, which is 40.
    EXPECT_EQ(vantle::cadence_percentile(values, 0.95), 40u);
    EXPECT_EQ(vantle::cadence_percentile(values, 1.0), 50u);
}

TEST(PresentCadence, SummaryEvery360PresentsWithRefreshBuckets) {
    Captured out;
    PresentCadence cadence;
    cadence.out = out.file;
    cadence.start(kMicroseconds, "unused.csv");
    u64 refresh = 100;
    for (u64 i = 0; i < 359; ++i) {
        // Refresh +1 each present, except one repeat (bucket 0), one missing count (na) and the
        // record after it, which starts a new chain.
        u64 reported = refresh;
        // Record 99 reported 199, and this one reports 199 again instead of 200. Record 101 then
        // reports 201, which is the jump of 2.
        if (i == 100) reported = refresh - 1;
        if (i == 200) reported = 0;
        cadence.record(1000 + i * 16667, 1000 + i * 16667 + 500, i < 60, reported);
        ++refresh;
    }
    EXPECT_EQ(out.str(), "");
    // The 360th record triggers the summary. Its 900 µs block time shows up in max, while p50 and
    // p95 stay at 500.
    cadence.record(1000 + 359 * 16667, 1000 + 359 * 16667 + 900, false, refresh);
    // 357 chained pairs: 355 in bucket 1, one repeat in 0, the one after the repeat jumps 2,
    // the one after the missing count has no predecessor.
    EXPECT_EQ(out.str(),
              "[present-cadence] n=360 fps=60.00 block_us p50=500 p95=500 max=900 gap_us p50=16667 "
              "rdel{0:1 1:355 2:1 3:0 4:0 5+:0 na:1} dwm_hz=0.00 fs=60/360\n");
}

TEST(PresentCadence, CsvHoldsTheLast16384Records) {
    testfiles::TempDir dir;
    const std::string path = (dir.path() / "cadence.csv").string();
    Captured out;
    PresentCadence cadence;
    cadence.out = out.file;
    cadence.start(kMicroseconds, path);
    for (u64 i = 0; i < 20000; ++i) {
        const u64 refresh = (i % 7 == 3) ? 0 : 1000 + i;
        cadence.record(10'000 + i * 16000, 10'000 + i * 16000 + 250, false, refresh);
    }
    cadence.dump_csv();
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen");
    std::vector<std::string> lines;
    while (std::getline(file, line)) lines.push_back(line);
    // Of 20,000 records the ring keeps the last 16,384, so the dump starts at index 20000 - 16384
    // = 3616.
    ASSERT_EQ(lines.size(), 16384u);
    // 3616 % 7 == 4: the first dumped record has a count but no earlier one in the dump.
    EXPECT_EQ(lines.front(), "3616,0.000,16000,250,4616,-1,0");
    // Times count from the first dumped record, so this one is at 16 ms. Gaps are kept with the
    // record, which is why even the first line has one.
    EXPECT_EQ(lines[1], "3617,16.000,16000,250,4617,1,0");
    // 3622 % 7 == 3: no count; the next delta reaches back over it.
    EXPECT_EQ(lines[6], "3622,96.000,16000,250,0,-1,0");
    // Unlike the summary, the CSV measures from the last known count: 4623 - 4621 = 2.
    EXPECT_EQ(lines[7], "3623,112.000,16000,250,4623,2,0");
    EXPECT_EQ(lines.back().substr(0, 6), "19999,");
    EXPECT_NE(out.str().find("[present-cadence] dumped 16384 presents -> " + path + "\n"), std::string::npos);
}

TEST(PresentCadence, UnwritableCsvIsReported) {
    Captured out;
    PresentCadence cadence;
    cadence.out = out.file;
    // A frequency of zero leaves no way to convert ticks to time, so the block time must come out
    // as 0 instead of dividing by zero.
    cadence.start(0, "/nonexistent-dir/cadence.csv");
    cadence.record(5, 9, false, 0);
    EXPECT_EQ(cadence.ring[0].block_us, 0u);  // no counter frequency: no times
    cadence.dump_csv();
    EXPECT_EQ(out.str(), "[present-cadence] cannot write /nonexistent-dir/cadence.csv\n");
}

}  // namespace
