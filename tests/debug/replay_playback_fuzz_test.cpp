// Seeded random mutations of a real two-segment recording and its checkpoint files (cut
// lines, changed fields, offsets and sizes past the file, endless lines, damaged blobs),
// played back: every run ends MATCHED or FAILED within the recorded frames, and memory stays
// bounded. VANTLE_FUZZ_SEED and VANTLE_FUZZ_RUNS change the seed and the number of runs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "debug/diagnostic_replay.h"
#include "recorder_fixture.h"
#include "replay_machine.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using replaytest::FoldingMachine;

constexpr int kFramesRecorded = 700;
// A playback that reaches no verdict within these 2100 boundaries leaves the play loop with both
// flags false, so the test fails instead of hanging.
constexpr int kMostBoundaries = 3 * kFramesRecorded;

// Base 0 accepts decimal, 0x and octal forms. Unset or empty gives the fallback; text that is no
// number gives 0.
u64 env_number(const char* name, u64 fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && text[0] != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "a\nb\n" and "a\nb" both give {a, b}: the final newline is lost here, and join_lines takes it
// back as a flag. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines, bool final_newline) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() || final_newline ? "\n" : "");
    return text;
}

// All draws come from one engine, so a run depends on the draws of the runs before it: repeating
// run 900 takes the same seed and the 900 runs ahead of it.
class Mutator {
public:
    explicit Mutator(u64 seed) : random_(seed) {}

    // A number in [0, n). For n = 0 the test keeps n - 1 from wrapping round, but the 0 it gives
    // is no valid index, so callers check for emptiness first.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // One change to a segment's text; `state_size` is the size of its checkpoint file.
    void text(std::string& bytes, std::size_t state_size) {
        std::vector<std::string> lines = split_lines(bytes);
        // An earlier change of the same run may have cut the file to nothing.
        if (lines.empty()) return;
        bool final_newline = true;
        // This refers into the vector, so the cases that insert, erase or append do not touch it
        // afterwards.
        std::string& line = lines[below(lines.size())];
        switch (below(9)) {
        case 0:  // cut the file anywhere, as a kill would
            // Returning here skips the join, which would put a newline after the cut.
            bytes.resize(below(bytes.size() + 1));
            return;
        case 1:
            lines.erase(lines.begin() + static_cast<long>(below(lines.size())));
            break;
        case 2:
            lines.insert(lines.begin() + static_cast<long>(below(lines.size())), lines[below(lines.size())]);
            break;
        case 3:
        case 4:
            replace_field(line);
            break;
        case 5:  // a checkpoint record pointing past its file
            for (std::string& l : lines) {
                if (l.rfind("S ", 0) != 0 || below(2) == 0) continue;
                // At least one byte past the end. With a state file of 1000 bytes and a draw of 0,
                // the record becomes "S 1001 64 0 C" (offset past the end) or "S 0 1001 1 R" (size
                // past the end).
                const std::size_t past = state_size + 1 + below(1u << 20);
                l = below(2) == 0 ? "S " + std::to_string(past) + " 64 0 C" : "S 0 " + std::to_string(past) + " 1 R";
            }
            break;
        case 6:
            line.resize(below(line.size() + 1));
            break;
        case 7:
            final_newline = false;
            break;
        default:
            if (below(6) == 0) {  // an endless line: longer than any record may be
                lines.push_back("I " + std::string(vantle::DiagnosticReplay::kLongestLine + 2 + below(64), '7'));
                final_newline = below(2) == 0;
            } else {
                // The fill is one character from '!' to 'z', neither space nor newline, so the
                // line gains a single field.
                line += " " + std::string(below(300), static_cast<char>('!' + below(90)));
            }
            break;
        }
        bytes = join_lines(lines, final_newline);
    }

    void state(std::string& bytes) {
        if (bytes.empty()) return;
        switch (below(3)) {
        case 0:
            for (std::size_t n = 1 + below(8); n > 0; --n) bytes[below(bytes.size())] = static_cast<char>(below(256));
            break;
        case 1:
            bytes.resize(below(bytes.size()));
            break;
        default:
            // The recorded offsets still reach the same bytes after this, so such a run may match.
            bytes += std::string(1 + below(4096), static_cast<char>(below(256)));
            break;
        }
    }

private:
    void replace_field(std::string& line) {
        static const char* const kValues[] = {"",   "-1", "0",  "18446744073709551615", "99999999999999999999999",
                                              "zz", "ffffffffffffffff", "x", "3ff", "65535", "R", "C", "h", "l"};
        std::vector<std::size_t> starts = {0};
        for (std::size_t i = 0; i < line.size(); ++i)
            if (line[i] == ' ') starts.push_back(i + 1);
        // A field runs from its start to the next space or the line's end. In "S 0 64 1 R" the
        // starts are 0, 2, 4, 7 and 9; taking 4 replaces "64", for example giving "S 0 -1 1 R".
        // Start 0 changes the kind of record.
        const std::size_t start = starts[below(starts.size())];
        const std::size_t end = std::min(line.find(' ', start), line.size());
        line.replace(start, end - start, kValues[below(std::size(kValues))]);
    }

    std::mt19937_64 random_;
};

TEST(ReplayPlaybackFuzz, MutatedRecordingsEndMatchedOrFailed) {
    testfiles::TempDir dir;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    const vantle::DiagnosticReplayConfig config = replaytest::test_config(dir);
    {
        FoldingMachine m, other;
        for (int i = 0; i < 40; ++i) other.run_frame();
        vantle::DiagnosticReplay replay;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(replay.start_recording(config, m.host()));
        for (int f = 0; f < kFramesRecorded; ++f) {
            replay.frame_end();
            if (f == 300) m.load(other.save());  // an 'R' checkpoint inside segment 1
            // The input follows the loop, not the machine's frame, and changes from one frame to
            // the next: 0x3FF for f = 0, 0x3DA for f = 1.
            m.keys = static_cast<u16>(0x3FF ^ (f * 37 % 0x3FF));
            replay.frame_begin('h');
            m.run_frame();
        }
        replay.shutdown();
        testing::internal::GetCapturedStderr();
    }
    const std::vector<fs::path> segments = replaytest::segments_in(dir / "replays");
    ASSERT_EQ(segments.size(), 2u);
    std::vector<std::string> originals;
    // Text and checkpoints alternate: segment s has its text at 2 * s and its checkpoints at 2 * s
    // + 1. The mutation loop tells them apart by the even or odd index.
    for (const fs::path& s : segments) {
        originals.push_back(read_bytes(s));
        originals.push_back(read_bytes(s.string() + ".state"));
    }

    const u64 seed = env_number("VANTLE_FUZZ_SEED", 0x5EED39);
    const u64 runs = env_number("VANTLE_FUZZ_RUNS", 1500);
    std::printf("fuzz seed=0x%llx runs=%llu\n", static_cast<unsigned long long>(seed), static_cast<unsigned long long>(runs));
    Mutator mutate(seed);
    int matched = 0, failed = 0;
    for (u64 run = 0; run < runs; ++run) {
        // Each run starts from the untouched files; its one to three changes may pile up on the
        // same one.
        std::vector<std::string> files = originals;
        for (std::size_t n = 1 + mutate.below(3); n > 0; --n) {
            const std::size_t which = mutate.below(files.size());
            if (which % 2 == 0) {
                mutate.text(files[which], files[which + 1].size());
            } else {
                mutate.state(files[which]);
            }
        }
        const fs::path folder = dir / ("run" + std::to_string(run % 4));
        // Four folders are used in turn, so what an earlier run left must go first.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (std::size_t s = 0; s < segments.size(); ++s) {
            // Both share a stem and have consecutive six-digit numbers, which lets playback of the
            // first go on into the second.
            const fs::path segment = folder / ("fuzz-00000" + std::to_string(s + 1) + ".replay");
            write_bytes(segment, files[2 * s]);
            write_bytes(segment.string() + ".state", files[2 * s + 1]);
        }
        const replaytest::PlayOutcome out =
            replaytest::play_on_fresh_machine((folder / "fuzz-000001.replay").string(), config, kMostBoundaries);
        SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed));
        // A recording refused at the start must count as failed too, since `started` is not looked
        // at.
        ASSERT_TRUE(out.finished || out.failed) << out.log.substr(0, 2000);
        const bool was_matched = out.log.find("replay MATCHED") != std::string::npos;
        const bool was_failed = out.log.find("replay FAILED") != std::string::npos;
        // Exactly one of the two verdicts must be in the log: neither and both are errors.
        ASSERT_NE(was_matched, was_failed) << out.log.substr(0, 2000);
        (was_matched ? matched : failed) += 1;
    }
    std::printf("matched=%d failed=%d\n", matched, failed);
    EXPECT_GT(failed, 0);

    // The largest checkpoint a record may ask for is 64 MiB and a line is cut at 16 MiB.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so the limit is 1.5 GiB. It is the peak of the whole process,
    // including earlier tests run in it.
    EXPECT_LT(usage.ru_maxrss, 1536L * 1024) << "peak resident KiB";
    fs::current_path(old_cwd);
}

}  // namespace
