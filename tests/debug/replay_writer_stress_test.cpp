// Many records of every kind and random sizes through the writer, wrapping the ring many times,
// checked against the files the records must give. Run under ThreadSanitizer in CI (tsan preset).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "debug/replay_hash.h"
#include "debug/replay_writer.h"
#include "replay_text.h"
#include "support/temp_dir.h"

using vantle::debug::replay_hash;
using vantle::debug::ReplayHash;
using vantle::debug::ReplayWriter;
namespace fs = std::filesystem;
using replaytest::hex16;

namespace {

// What one file must hold: its length and hash, built as records are queued.
struct ExpectedFile {
    explicit ExpectedFile(fs::path p) : path(std::move(p)) {}
    fs::path path;
    u64 size = 0;
    ReplayHash hash;
    // Must be called in the order the records are queued, since both the hash and the file depend
    // on it.
    void add(const void* data, u64 n) {
        hash.update(data, n);
        size += n;
    }
    void add(const std::string& text) { add(text.data(), text.size()); }
};

u64 file_hash(const fs::path& path, u64& size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    ReplayHash h;
    size = 0;
    // The last read comes up short and sets the stream's fail state, but gcount still gives its
    // bytes, so they are hashed before the loop ends. A file that cannot be opened gives size 0.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        h.update(block.data(), static_cast<u64>(in.gcount()));
        size += static_cast<u64>(in.gcount());
    }
    return h.finish();
}


// Retries a queueing call while the ring is full; the producer of this test may wait.
template <typename Queue>
bool queue_waiting(ReplayWriter& w, Queue&& q) {
    // The call may run many times, so callers draw their random values before it and each retry
    // offers the same record. A status other than 1 ends the wait, which could otherwise spin
    // without end.
    while (!q()) {
        if (w.status() != 1) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(ReplayWriterStress, RandomRecordsReachTheDiskExactly) {
    testfiles::TempDir dir;
    auto writer = ReplayWriter::create();
    ASSERT_NE(writer, nullptr);
    std::mt19937_64 rng(200000);
    std::vector<u8> pool(4 << 20);
    for (auto& b : pool) b = static_cast<u8>(rng());
    // The n bytes stay inside the pool as long as n is smaller than it; the largest request here
    // is 1 MiB of 4 MiB. The pool is not written again, so the pointers stay good while records
    // wait.
    const auto bytes_at = [&](u64 n) { return pool.data() + rng() % (pool.size() - n); };

    std::vector<ExpectedFile> files;
    // The last hash sent for each part, which the H line repeats when a part is marked as
    // unchanged.
    u64 last_hash[ReplayWriter::kMaxParts] = {};
    u64 checkpoint_offset = 0;
    u64 ring_bytes = 0;
    constexpr int kRecords = 200000;
    for (int i = 0; i < kRecords; ++i) {
        // Starts eight segments. The first begins at i = 0, so the records below have a pair of
        // files to go to.
        if (i % 25000 == 0) {
            const std::string path = (dir / ("stress-" + std::to_string(i / 25000 + 1) + ".replay")).string();
            const std::string header = "HEADER " + std::to_string(i) + "\n";
            const std::vector<ReplayWriter::Sidecar> writes = {{"args " + std::to_string(i), path + ".args.txt"}};
            ASSERT_TRUE(queue_waiting(*writer, [&] { return writer->begin(path, header, {}, writes); }));
            files.emplace_back(path);
            files.emplace_back(path + ".state");
            files[files.size() - 2].add(header);
            // Hashes and checkpoint offsets start over with each segment: a part marked unchanged
            // before its first data prints as sixteen zeros.
            for (u64& h : last_hash) h = 0;
            checkpoint_offset = 0;
            continue;
        }
        ExpectedFile& text = files[files.size() - 2];
        ExpectedFile& state = files.back();
        // Out of 1000 draws, on average 1 is a checkpoint, 10 are removals, 339 are frames and 650
        // are plain lines.
        const u32 pick = static_cast<u32>(rng() % 1000);
        if (pick < 1) {
            const u64 n = 1 + rng() % (1 << 20);
            const u8* blob = bytes_at(n);
            const char kind = (rng() & 1) ? 'C' : 'R';
            ASSERT_TRUE(queue_waiting(*writer, [&] { return writer->snapshot(blob, n, kind); }));
            state.add(blob, n);
            // The writer adds this line to the text by itself. After a first blob of 1000 bytes,
            // the next one's record starts "S 1000".
            text.add("S " + std::to_string(checkpoint_offset) + " " + std::to_string(n) + " " +
                     hex16(replay_hash(blob, n)) + " " + kind + "\n");
            checkpoint_offset += n;
            ring_bytes += n;
        } else if (pick < 11) {
            // No such file was made, and the removal adds nothing to either expected file.
            const std::string path = (dir / ("gone-" + std::to_string(i))).string();
            ASSERT_TRUE(queue_waiting(*writer, [&] { return writer->remove(path); }));
        } else if (pick < 350) {
            ReplayWriter::Part parts[ReplayWriter::kMaxParts];
            // From none to kMaxParts inclusive; with none the line is just "H " and the number.
            const u32 count = static_cast<u32>(rng() % (ReplayWriter::kMaxParts + 1));
            std::string line = "H " + std::to_string(i);
            for (u32 p = 0; p < count; ++p) {
                if (rng() % 4 == 0) {
                    parts[p] = {nullptr, 0, true};
                } else {
                    const u64 n = rng() % 800;
                    parts[p] = {bytes_at(n), n, false};
                    last_hash[p] = replay_hash(parts[p].data, n);
                    ring_bytes += n;
                }
                line += " " + hex16(last_hash[p]);
            }
            ASSERT_TRUE(queue_waiting(*writer, [&] { return writer->frame(static_cast<u64>(i), parts, count); }));
            text.add(line + "\n");
        } else {
            const u64 n = rng() % 400;
            // Random bytes may include zeros and newlines, so the length is passed explicitly and
            // the result is compared as bytes, not as lines.
            std::string line(reinterpret_cast<const char*>(bytes_at(n)), n);
            line += '\n';
            ASSERT_TRUE(queue_waiting(*writer, [&] { return writer->line(line); }));
            text.add(line);
            ring_bytes += line.size();
        }
    }
    // Records may still be waiting in the ring, so the writer is shut down before the files are
    // read.
    ASSERT_EQ(writer->shutdown(), std::nullopt);
    EXPECT_GT(ring_bytes, 4 * ReplayWriter::kRingBytes) << "the payloads alone wrap the ring several times";
    for (const ExpectedFile& f : files) {
        SCOPED_TRACE(f.path.string());
        u64 size = 0;
        const u64 hash = file_hash(f.path, size);
        // Compared apart from the hash, so a failure shows whether bytes are missing or merely
        // different.
        EXPECT_EQ(size, f.size);
        EXPECT_EQ(hash, f.hash.finish());
    }
}
