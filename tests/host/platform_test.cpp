/*
 * Checks reading a whole file into bytes and the stack and process helpers as they behave on this
 * platform. A successful read leaves the caller's error text alone, while a failed one returns no
 * bytes and sets that text, so an empty file and a failure differ by the error alone. The stack
 * helpers are called with real and null addresses and from a second thread, and they must change
 * nothing.
 */
#include "host/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

using testfiles::TempDir;

TEST(HostReadFile, ReadsWholeFilesAndKeepsErrorOnSuccess) {
    TempDir dir;
    std::string blob(16384, '\0');
    // 7 is coprime to 256, so the pattern runs through all 256 byte values, including zero and
    // 0xFF. A read that stopped at a zero byte or translated text would not match.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
    const auto path = dir.write("bios.bin", blob).string();
    std::string error = "earlier";
    const auto bytes = vantle::read_file(path, &error);
    ASSERT_EQ(bytes.size(), 16384u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), blob);
    EXPECT_EQ(error, "earlier");

    const auto empty = vantle::read_file(dir.write("empty.bin", "").string(), &error);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(error, "earlier");
}

TEST(HostReadFile, Failures) {
    TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        std::string error;
    };
    const std::string bad_utf8 = (dir / "bad\xff\xfe.bin").string();
    // The malformed forms break different decoder rules: C0 AF is a two-byte spelling of '/', ED
    // A0 80 encodes U+D800, and E2 82 lacks its third byte. The message must carry the path's
    // bytes unchanged.
    const Case cases[] = {
        {"missing file", (dir / "missing.bin").string(), "open failed: " + (dir / "missing.bin").string()},
        {"a directory", dir.path().string(), "open failed: " + dir.path().string()},
        {"a FIFO neither blocks nor reads", (dir / "fifo").string(), "open failed: " + (dir / "fifo").string()},
        {"bytes that are not UTF-8", bad_utf8, "invalid UTF-8 file path: " + bad_utf8},
        {"an overlong UTF-8 form", "/tmp/\xc0\xaf", std::string("invalid UTF-8 file path: ") + "/tmp/\xc0\xaf"},
        {"a UTF-16 surrogate", "/tmp/\xed\xa0\x80", std::string("invalid UTF-8 file path: ") + "/tmp/\xed\xa0\x80"},
        {"above U+10FFFF", "/tmp/\xf4\x90\x80\x80", std::string("invalid UTF-8 file path: ") + "/tmp/\xf4\x90\x80\x80"},
        {"a cut-off sequence", "/tmp/\xe2\x82", std::string("invalid UTF-8 file path: ") + "/tmp/\xe2\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_TRUE(vantle::read_file(c.path, &error).empty());
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(vantle::read_file(c.path).empty());  // no error text wanted
    }
    // Valid multi-byte names are files like any other.
    std::string error;
    EXPECT_EQ(vantle::read_file(dir.write("caf\xc3\xa9-\xe2\x82\xac.bin", "xy").string(), &error).size(), 2u);
    EXPECT_EQ(error, "");
}

int entry_result(int argc, char** argv) { return argc * 10 + (argv[0][0] == 'v' ? 1 : 0); }

TEST(HostStackHelpers, AreInertOnThisPlatform) {
    char name[] = "vantle";
    char* argv[] = {name, nullptr};
    // One argument whose name starts with 'v' gives 1 * 10 + 1 = 11, so both arguments and the
    // return value pass through.
    EXPECT_EQ(vantle::mobile_run_with_stack(entry_result, 1, argv, 1u << 20), 11);

    int local = 0;
    vantle::host_stack_guard_arm_current(2u * 1024 * 1024);
    EXPECT_FALSE(vantle::mobile_stack_over_budget(&local));
    EXPECT_FALSE(vantle::host_stack_critically_low(&local));
    EXPECT_FALSE(vantle::mobile_stack_over_budget(nullptr));
    EXPECT_FALSE(vantle::host_stack_critically_low(nullptr));
    std::thread other([] {
        int there = 0;
        EXPECT_FALSE(vantle::mobile_stack_over_budget(&there));
        EXPECT_FALSE(vantle::host_stack_critically_low(&there));
    });
    other.join();

    std::vector<std::string> args{"vantle", "--quiet"};
    EXPECT_FALSE(vantle::mobile_prepare_process(args, {}));
    EXPECT_EQ(args, (std::vector<std::string>{"vantle", "--quiet"}));
}

}  // namespace
