// The crash report of a real fault: a program linking the handler is copied into a scratch
// folder and made to fail there; its report lands beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "main_start.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a scratch folder of its own with a private copy of the child program, so
// crash.log and crash.dmp found there can only come from that test's runs. A test calls run to
// make the child fail, reads the two files through log and dump, and turns a reported code offset
// back into a name with function_at.
class CrashReport : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(CRASH_CHILD, dir.path() / "crash_child");
    }
    // The wait status of the child, run from another directory with a half-hour time zone.
    int run(const std::string& mode, const std::string& how) {
        // Starting from / shows that the files land beside the program and not in the working
        // directory. POSIX zones count westward, so XST-5:30 is UTC+5:30. Leak detection is off so
        // that a sanitizer build does not change the exit status.
        const std::string command = "cd / && TZ=XST-5:30 ASAN_OPTIONS=detect_leaks=0 '" +
                                    (dir.path() / "crash_child").string() + "' " + mode + " " + how +
                                    " >/dev/null 2>&1";
        return std::system(command.c_str());
    }
    std::string log() { return testfiles::read_text(dir.path() / "crash.log"); }
    std::string dump() { return testfiles::read_text(dir.path() / "crash.dmp"); }
    // addr2line's function name for an offset into the program.
    std::string function_at(const std::string& offset) {
        // With -f the first line printed is the function name and the file position comes second,
        // so one fgets is enough; -C demangles it.
        const std::string command = "addr2line -f -C -e '" + (dir.path() / "crash_child").string() + "' " + offset;
        FILE* pipe = ::popen(command.c_str(), "r");
        // An empty answer contains no function name, so the caller's search fails the test.
        if (pipe == nullptr) return {};
        char line[512] = {};
        const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        ::pclose(pipe);
        return got ? std::string(line) : std::string();
    }
    testfiles::TempDir dir;
};

// The report's local time in UTC+5:30, as the child's time zone gives it.
std::time_t local_seconds(const std::string& stamp) {
    std::tm t{};
    // An unreadable stamp gives 0, which the caller's lower time bound rejects.
    if (std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6)
        return 0;
    // tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm ignores the test's own time zone; 05:30:00 in the report minus 19800 seconds is
    // midnight UTC.
    return ::timegm(&t) - (5 * 3600 + 30 * 60);
}

TEST_F(CrashReport, FaultsAreReportedAndEndAsTheyWouldWithout) {
    const struct {
        const char* how;
        const char* access;
        const char* function;
    } cases[] = {{"read", ", reading 0x10", "crash_read"}, {"write", ", writing 0x10", "crash_write"}};
    // The log grows while the dump is replaced, so the second case must find two entries.
    int entries = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::time_t before = std::time(nullptr);
        const int with = run("handler", c.how);
        EXPECT_EQ(with, run("plain", c.how)) << "the crash goes on as it would without the report";
        ++entries;
        const std::string text = log();
        // Groups: 1 the time, 2 the offset in the program, 3 the optional access text, 4 the
        // build. 0x0B is 11, SIGSEGV on Linux.
        const std::regex entry(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) crash: exception 0x0000000B at 0x[0-9a-f]+ \(exe\+0x([0-9A-F]+)\)(, \w+ 0x[0-9A-F]+)?\n  build ([0-9a-f]{64})\n\n)");
        std::vector<std::smatch> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
            found.push_back(*it);
        // Fatal on a mismatch, because back() on an empty vector is undefined.
        ASSERT_EQ(static_cast<int>(found.size()), entries) << text;
        const std::smatch& last = found.back();
        EXPECT_EQ(last[3].str(), c.access);
        EXPECT_EQ(last[4].str(), qel::kBuildIdentity);
        const std::time_t at = local_seconds(last[1].str());
        EXPECT_GE(at, before - 2) << last[1].str();
        EXPECT_LE(at, std::time(nullptr) + 2) << last[1].str();
        EXPECT_NE(function_at("0x" + last[2].str()).find(c.function), std::string::npos) << last[2].str();
        // The dump is replaced each time: it is the latest crash's.
        const std::string dmp = dump();
        // Skips the leading comma and space: ", reading 0x10" is looked up as "reading 0x10".
        EXPECT_NE(dmp.find(std::string(c.access + 2)), std::string::npos) << dmp.substr(0, 200);
        EXPECT_NE(dmp.find("registers:\n"), std::string::npos);
        EXPECT_NE(dmp.find("memory map:\n"), std::string::npos);
        EXPECT_NE(dmp.find("stack from 0x"), std::string::npos);
        EXPECT_NE(dmp.find("backtrace:\n"), std::string::npos);
    }
}

TEST_F(CrashReport, OverflowAndUncaughtExceptionAreReported) {
    const struct {
        const char* how;
        const char* code;
    } cases[] = {{"recurse", "crash: exception 0x0000000B at 0x"}, {"throw", "crash: exception 0x00000006 at 0x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Without this the second case could match the first one's entry; removing a file that
        // does not exist is no error.
        fs::remove(dir.path() / "crash.log");
        const int status = run("handler", c.how);
        // Equality alone would also hold if both runs ended cleanly.
        EXPECT_NE(status, 0);
        EXPECT_EQ(status, run("plain", c.how));
        EXPECT_NE(log().find(c.code), std::string::npos) << log();
    }
}

TEST_F(CrashReport, OnlyTheFirstReportOfAProcessIsWritten) {
    EXPECT_EQ(run("handler", "direct"), 0);
    const std::string text = log();
    EXPECT_NE(text.find(" crash: exception 0x00000000 at 0x0 (exe+0x"), std::string::npos) << text;
    // First and last match at the same place mean a single entry; the check above has shown there
    // is one.
    EXPECT_EQ(text.find("crash:"), text.rfind("crash:")) << "two calls, one entry";
    EXPECT_NE(dump().find("none (no signal context)"), std::string::npos);
}

}  // namespace
