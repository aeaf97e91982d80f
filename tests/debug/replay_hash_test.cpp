/*
 * Checks the replay hash against fixed values, against itself when the data arrives in pieces, and
 * against the separate Python checker. Random input comes from generators with fixed seeds, so a
 * failure repeats with the same bytes. The checker test writes its inputs to files, hashes them
 * all in one run and compares the output line by line, so the files and the expected values must
 * stay in the same order. The build's own executable hash and engine revision are checked too.
 */
#include "debug/replay_hash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "replay_check_runner.h"
#include "replay_text.h"
#include "support/temp_dir.h"

using vantle::debug::replay_hash;
using vantle::debug::ReplayHash;
using replaytest::hex16;

namespace {

// The generator is taken by reference and moves on, so successive buffers differ.
std::vector<u8> random_bytes(std::mt19937_64& rng, size_t n) {
    std::vector<u8> out(n);
    for (auto& b : out) b = static_cast<u8>(rng());
    return out;
}


}  // namespace

TEST(ReplayHash, KnownValues) {
    EXPECT_EQ(replay_hash(nullptr, 0), 0xB8CB396DE59EAB6Aull);
    EXPECT_EQ(replay_hash("abc", 3), 0x4D406D7A5EB2181Bull);
    ReplayHash h;
    h.update("a", 1);
    h.update("bc", 2);
    EXPECT_EQ(h.finish(), replay_hash("abc", 3));
    EXPECT_EQ(h.finish(), h.finish()) << "finish leaves the state alone";
}

TEST(ReplayHash, AnySplitOfOneMebibyteGivesTheOneShotValue) {
    std::mt19937_64 rng(38);
    const std::vector<u8> data = random_bytes(rng, 1 << 20);
    const u64 expected = replay_hash(data.data(), data.size());
    // Step 0 stands for random pieces of 1 to 100000 bytes. The other steps cut evenly until the
    // remainder: with 7, the last piece of the 1048576 bytes has 4.
    for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{4099}, size_t{0}}) {
        SCOPED_TRACE(step);
        ReplayHash h;
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(data.size() - at, step != 0 ? step : 1 + rng() % 100000);
            h.update(data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(h.finish(), expected);
    }
}

TEST(ReplayHash, MatchesTheIndependentChecker) {
    if (!replaytest::checker_available()) GTEST_SKIP() << "python3 not found";
    testfiles::TempDir dir;
    std::mt19937_64 rng(1138);
    std::vector<std::string> args{"hash"};
    std::vector<std::string> expected;
    // Covers the empty input and every short length up to 64 bytes.
    for (size_t n = 0; n <= 64; ++n) {
        const auto bytes = random_bytes(rng, n);
        args.push_back(dir.write("small-" + std::to_string(n), {reinterpret_cast<const char*>(bytes.data()), n}));
        expected.push_back(hex16(replay_hash(bytes.data(), n)));
    }
    for (size_t n : {size_t{1} << 20, (size_t{3} << 20) + 5}) {
        const auto bytes = random_bytes(rng, n);
        args.push_back(dir.write("large-" + std::to_string(n), {reinterpret_cast<const char*>(bytes.data()), n}));
        expected.push_back(hex16(replay_hash(bytes.data(), n)));
    }
    const auto result = replaytest::run_checker(args);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    for (const std::string& want : expected) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, want);
    }
    // The link is resolved here because /proc/self in the checker's process would name the Python
    // interpreter.
    const auto exe = replaytest::run_checker({"hash", std::filesystem::read_symlink("/proc/self/exe").string()});
    ASSERT_EQ(exe.exit_code, 0) << exe.output;
    EXPECT_EQ(exe.output, vantle::diagnostic_executable_hash() + "\n");
}

TEST(ReplayHash, EngineRevisionIsTwelveHexDigitsOrEmpty) {
    const std::string& revision = vantle::diagnostic_engine_revision();
    // An empty revision is accepted and ends the test as passed.
    if (revision.empty()) return;
    ASSERT_EQ(revision.size(), 12u);
    for (char c : revision) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << revision;
}
