/*
 * Drives a ReplayWriter through its public calls and then compares the files on disk with text and
 * hashes worked out here. The calls put records in a ring and a worker writes them later, so a
 * true result means only that the record was queued. Files are therefore read after shutdown(),
 * which drains the ring and returns the writer's error, if there is one. The checks tell four
 * statuses apart: 0 for working, 1 for a full ring that may clear, 2 for a bad argument and 3 for
 * a failed write.
 */
#include "debug/replay_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "debug/replay_hash.h"
#include "debug/replay_writer_internal.h"
#include "replay_text.h"
#include "support/temp_dir.h"
#include "writer_fixture.h"

using replaytest::WriterFixture;
using vantle::debug::replay_hash;
using vantle::debug::ReplayWriter;
namespace fs = std::filesystem;
using replaytest::hex16;

namespace {

// A queued record takes this many ring bytes besides its payload, so the size sums below add it
// once per record.
constexpr u64 kHeaderBytes = sizeof(vantle::debug::RecordHeader);

// The file's bytes in one read (the stream iterators are slow on large files without optimisation).
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // file_size throws for a missing path, so a missing file is given length 0 and reads as an
    // empty string.
    std::string out(fs::exists(path) ? fs::file_size(path) : 0, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}


// The ring can hold one byte less than its size. drained() has to come first, because the queued
// begin record would still take up part of that space.
void largest_record_fits_an_empty_ring(WriterFixture& f) {
    ASSERT_TRUE(f.begin());
    ASSERT_TRUE(f.drained());
    std::string big(ReplayWriter::kRingBytes - 1 - kHeaderBytes, 'x');
    big.back() = '\n';
    EXPECT_EQ(f.writer->free_bytes(), big.size() + kHeaderBytes);
    EXPECT_TRUE(f.writer->line(big));
    EXPECT_EQ(f.writer->status(), 0);
    EXPECT_EQ(f.writer->shutdown(), std::nullopt);
    // The 7 is the length of the header line "HEADER\n" that begin() wrote.
    EXPECT_EQ(fs::file_size(f.segment), 7 + big.size());
}

// Payload plus header comes to exactly kRingBytes, one more than even an empty ring can take.
// Waiting could never help, so the answer is the permanent status 2 and not the retryable 1.
void one_byte_more_is_invalid(WriterFixture& f) {
    ASSERT_TRUE(f.begin());
    const std::string big(ReplayWriter::kRingBytes - kHeaderBytes, 'x');
    EXPECT_FALSE(f.writer->line(big));
    EXPECT_EQ(f.writer->status(), 2);
    EXPECT_EQ(f.writer->error(), "invalid or oversized replay write");
    EXPECT_FALSE(f.writer->line("later\n")) << "status 2 is permanent";
    EXPECT_EQ(f.writer->shutdown(), "invalid or oversized replay write");
}

void thirteen_parts_are_invalid(WriterFixture& f) {
    ASSERT_TRUE(f.begin());
    // Zeroed parts have a null pointer and size 0, which is accepted. Twelve is the largest count
    // a frame may have.
    ReplayWriter::Part parts[13] = {};
    EXPECT_TRUE(f.writer->frame(1, parts, 12));
    EXPECT_FALSE(f.writer->frame(2, parts, 13));
    EXPECT_EQ(f.writer->status(), 2);
}

// A null pointer is refused only together with a nonzero size. The call itself refuses it, so the
// worker never gets such a record.
void payload_without_bytes_is_invalid(WriterFixture& f) {
    ASSERT_TRUE(f.begin());
    EXPECT_FALSE(f.writer->snapshot(nullptr, 5, 'C'));
    EXPECT_EQ(f.writer->status(), 2);
}

// The third field of a Part marks it absent. Its place in the H line then shows the last hash seen
// at that position in the segment, or zeros if there was none.
void absent_part_repeats_the_last_hash(WriterFixture& f) {
    const std::string save = "battery";
    const std::string ram = "ram-1", ram2 = "ram-2";
    ASSERT_TRUE(f.begin());
    ReplayWriter::Part parts[2] = {{ram.data(), ram.size(), false}, {nullptr, 0, true}};
    ASSERT_TRUE(f.writer->frame(1, parts, 2));  // no save hash yet in this segment
    parts[1] = {save.data(), save.size(), false};
    ASSERT_TRUE(f.writer->frame(2, parts, 2));
    // Frame 3 changes the first part and leaves out the second, so its line pairs the new ram hash
    // with the save hash from frame 2.
    parts[0] = {ram2.data(), ram2.size(), false};
    parts[1] = {nullptr, 0, true};
    ASSERT_TRUE(f.writer->frame(3, parts, 2));
    ASSERT_TRUE(f.writer->begin(f.segment + "2", "H2\n", {}, {}));
    ASSERT_TRUE(f.writer->frame(4, parts, 2));  // a new segment forgets the save hash
    EXPECT_EQ(f.writer->shutdown(), std::nullopt);
    const std::string h_ram = hex16(replay_hash(ram.data(), ram.size()));
    const std::string h_ram2 = hex16(replay_hash(ram2.data(), ram2.size()));
    const std::string h_save = hex16(replay_hash(save.data(), save.size()));
    EXPECT_EQ(testfiles::read_text(f.segment), "HEADER\nH 1 " + h_ram + " 0000000000000000\nH 2 " + h_ram + " " +
                                                   h_save + "\nH 3 " + h_ram2 + " " + h_save + "\n");
    EXPECT_EQ(testfiles::read_text(f.segment + "2"), "H2\nH 4 " + h_ram2 + " 0000000000000000\n");
}

// An S line holds offset, size, hash and kind. "first blob" has 10 bytes, so the second blob of 6
// bytes starts at offset 10 in the .state file.
void checkpoints_append_and_print_their_offsets(WriterFixture& f) {
    const std::string a = "first blob", b = "second";
    ASSERT_TRUE(f.begin());
    ASSERT_TRUE(f.writer->snapshot(a.data(), a.size(), 'C'));
    ASSERT_TRUE(f.writer->snapshot(b.data(), b.size(), 'R'));
    EXPECT_EQ(f.writer->shutdown(), std::nullopt);
    EXPECT_EQ(testfiles::read_text(f.segment), "HEADER\nS 0 10 " + hex16(replay_hash(a.data(), a.size())) +
                                                   " C\nS 10 6 " + hex16(replay_hash(b.data(), b.size())) + " R\n");
    EXPECT_EQ(testfiles::read_text(f.segment + ".state"), a + b);
}

void records_wrapping_the_ring_are_written_as_queued(WriterFixture& f) {
    // With an empty header the segment holds nothing but the lines collected in expected.
    ASSERT_TRUE(f.begin(""));
    std::mt19937 rng(7);
    // The largest start, 1,048,575, plus the largest length, 3,000,000, is 4,048,575. That is
    // below the pool's 4,194,304 bytes, so substr never comes back short.
    std::string pool(4 << 20, '\0');
    for (char& c : pool) c = static_cast<char>('a' + rng() % 26);
    std::string expected, blobs;
    // Queueing twice the ring's size forces the write position past the ring's end at least once.
    for (u64 written = 0; written < 2 * ReplayWriter::kRingBytes;) {
        std::string text = pool.substr(rng() % (1 << 20), 1 + rng() % 3'000'000);
        text.back() = '\n';
        if (rng() % 4 == 0) {
            // The offset is the length of blobs before this text is added, so the line has to be
            // built before blobs grows.
            const std::string line = "S " + std::to_string(blobs.size()) + " " + std::to_string(text.size()) + " " +
                                     hex16(replay_hash(text.data(), text.size())) + " C\n";
            while (!f.writer->snapshot(text.data(), text.size(), 'C')) ASSERT_EQ(f.writer->status(), 1);
            expected += line;
            blobs += text;
        } else {
            ASSERT_TRUE(replaytest::line_waiting(*f.writer, text));
            expected += text;
        }
        written += text.size() + kHeaderBytes;
    }
    EXPECT_EQ(f.writer->shutdown(), std::nullopt);
    // A plain comparison keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(read_all(f.segment) == expected);
    EXPECT_TRUE(read_all(f.segment + ".state") == blobs);
}

// For a copy, the first field of a Sidecar is the source path. For a written one it is the text
// itself. The second field is the target in both.
void sidecars_are_copied_and_written(WriterFixture& f) {
    const fs::path source = f.dir.write("config.ini", "[Diagnostics]\n");
    const std::vector<ReplayWriter::Sidecar> copies = {{source.string(), f.segment + ".config.ini"},
                                                       {(f.dir / "absent").string(), f.segment + ".sav"}};
    const std::vector<ReplayWriter::Sidecar> writes = {{"--rom\ngame.gba\n", f.segment + ".args.txt"}};
    ASSERT_TRUE(f.writer->begin(f.segment, "HEADER\n", copies, writes));
    EXPECT_EQ(f.writer->shutdown(), std::nullopt);
    EXPECT_EQ(testfiles::read_text(f.segment + ".config.ini"), "[Diagnostics]\n");
    EXPECT_EQ(testfiles::read_text(f.segment + ".args.txt"), "--rom\ngame.gba\n");
    EXPECT_FALSE(fs::exists(f.segment + ".sav")) << "a missing source leaves no file";
}

// remove() only queues the work, so the file is checked after shutdown().
void removing_present_and_missing_files_succeeds(WriterFixture& f) {
    const fs::path old = f.dir.write("old.replay", "x");
    ASSERT_TRUE(f.writer->remove(old.string()));
    ASSERT_TRUE(f.writer->remove((f.dir / "never-there").string()));
    EXPECT_EQ(f.writer->shutdown(), std::nullopt);
    EXPECT_FALSE(fs::exists(old));
}

void full_disk_fails_the_writer(WriterFixture& f) {
    // Writes to /dev/full fail with "no space left", and the link makes the segment path lead
    // there. begin() still returns true, since the failure comes up later on the worker.
    fs::create_symlink("/dev/full", f.segment);
    ASSERT_TRUE(f.begin());
    ASSERT_TRUE(f.failed());
    EXPECT_EQ(f.writer->error(), "replay file write failed");
    EXPECT_FALSE(f.writer->line("x\n"));
    EXPECT_EQ(f.writer->shutdown(), "replay file write failed");
}

void line_without_segment_fails_the_writer(WriterFixture& f) {
    // The line is queued without complaint. That no segment is open comes out only when the worker
    // handles it.
    ASSERT_TRUE(f.writer->line("orphan\n"));
    ASSERT_TRUE(f.failed());
    EXPECT_EQ(f.writer->shutdown(), "replay file write failed");
}

void nothing_is_queued_after_shutdown(WriterFixture& f) {
    ASSERT_TRUE(f.begin());
    ASSERT_TRUE(f.writer->end());
    EXPECT_EQ(f.writer->shutdown(), std::nullopt);
    EXPECT_EQ(f.writer->shutdown(), std::nullopt) << "a second shutdown only reports";
    EXPECT_FALSE(f.writer->line("late\n"));
    EXPECT_FALSE(f.writer->end());
    EXPECT_EQ(testfiles::read_text(f.segment), "HEADER\n");
}

// A failed ASSERT inside run returns from that function alone, so the loop in the test goes on
// with the next row.
struct WriterCase {
    const char* what;
    void (*run)(WriterFixture&);
};

constexpr WriterCase kWriterCases[] = {
    {"a record of exactly ring size minus one fits an empty ring", largest_record_fits_an_empty_ring},
    {"one byte more sets status 2", one_byte_more_is_invalid},
    {"a frame of 13 parts sets status 2", thirteen_parts_are_invalid},
    {"a payload with no bytes sets status 2", payload_without_bytes_is_invalid},
    {"an absent part repeats the segment's last hash, 0 after a begin", absent_part_repeats_the_last_hash},
    {"checkpoints go to the .state file at rising offsets", checkpoints_append_and_print_their_offsets},
    {"records wrapping the ring end reach the disk byte for byte", records_wrapping_the_ring_are_written_as_queued},
    {"copy and written sidecars; a missing source is no error", sidecars_are_copied_and_written},
    {"removing a file and a file already gone both succeed", removing_present_and_missing_files_succeeds},
    {"a segment on /dev/full gives status 3 and shutdown reports it", full_disk_fails_the_writer},
    {"a line with no segment open fails the worker", line_without_segment_fails_the_writer},
    {"after shutdown every queueing call is refused", nothing_is_queued_after_shutdown},
};

}  // namespace

TEST(ReplayWriter, EdgeCases) {
    for (const WriterCase& c : kWriterCases) {
        SCOPED_TRACE(c.what);
        // Each row needs its own writer, because status 2, a failed write and a shutdown cannot be
        // undone.
        WriterFixture f;
        ASSERT_NE(f.writer, nullptr);
        c.run(f);
    }
}

// The test delay makes every frame record cost the worker 20 ms, so a producer soon fills the
// ring; the next accepted record clears the queue-full status.
TEST(ReplayWriter, SlowWorkerFillsTheRingAndRecovers) {
    ::setenv("VANTLE_DIAGNOSTICS_TEST_WRITER_DELAY_US", "20000", 1);
    // The delay variable is set only while the fixture is built, so it does not slow the writers
    // of later tests.
    WriterFixture f;
    ::unsetenv("VANTLE_DIAGNOSTICS_TEST_WRITER_DELAY_US");
    ASSERT_TRUE(f.begin());
    const std::vector<u8> region(6 << 20, 0x5A);
    const ReplayWriter::Part part{region.data(), region.size(), false};
    // The count doubles as the frame number. Its limit of 1000 ends the loop with a failed check
    // if the ring never fills.
    int accepted = 0;
    while (accepted < 1000 && f.writer->frame(static_cast<u64>(accepted), &part, 1)) ++accepted;
    EXPECT_LT(accepted, 1000) << "the ring never filled";
    EXPECT_EQ(f.writer->status(), 1);
    EXPECT_EQ(f.writer->error(), "replay disk writer fell behind; bounded queue full");
    // line_waiting tries again while the ring is full. Success here shows that status 1, unlike
    // status 2, goes away once the worker has freed space.
    EXPECT_TRUE(replaytest::line_waiting(*f.writer, "after\n"));
    EXPECT_EQ(f.writer->status(), 0);
    EXPECT_EQ(f.writer->error(), std::nullopt);
    EXPECT_EQ(f.writer->shutdown(), std::nullopt);
}
