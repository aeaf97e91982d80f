// The checker must reject what a broken writer would leave: it is the judge of the kill test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recorder_fixture.h"

using replaytest::check_segments;
using replaytest::RecorderFixture;
namespace fs = std::filesystem;

namespace {

// Reads the whole file, edits it in memory and writes it over the old one. Binary mode on writing
// matters because checkpoint files pass through here as well as the text segments.
void rewrite(const fs::path& path, const std::function<void(std::string&)>& edit) {
    std::string text = testfiles::read_text(path);
    edit(text);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `corrupt` gets the segments in recording order. The two flags are the verdicts expected without
// and with --last-partial, which excuses a cut only at the end of the last segment.
struct CorruptionCase {
    const char* what;
    void (*corrupt)(const std::vector<fs::path>& segments);
    bool passes_whole;
    bool passes_last_partial;
};

const CorruptionCase kCorruptions[] = {
    {"untouched", [](const std::vector<fs::path>&) {}, true, true},
    {"a checkpoint byte flipped",
     [](const std::vector<fs::path>& s) { rewrite(s[1].string() + ".state", [](std::string& t) { t[10] ^= 1; }); },
     false, false},
    {"the last line cut",
     [](const std::vector<fs::path>& s) { rewrite(s[1], [](std::string& t) { t.resize(t.size() - 3); }); }, false,
     true},
    {"a fingerprint lost in a finished segment",
     [](const std::vector<fs::path>& s) {
         // Erases from the newline before the first H record up to the newline after it: "\nH 0
         // ab\nI" becomes "\nI". The neighbouring lines stay whole, so only the missing record can
         // give the damage away.
         rewrite(s[0], [](std::string& t) {
             const size_t h = t.find("\nH ");
             t.erase(h, t.find('\n', h + 1) - h);
         });
     },
     false, false},
    {"a checkpoint file longer than its S records",
     [](const std::vector<fs::path>& s) { rewrite(s[0].string() + ".state", [](std::string& t) { t += "x"; }); },
     false, false},
    {"an input record with a wrong view width",
     [](const std::vector<fs::path>& s) {
         // The replacement is also nine characters long, so nothing but the width differs.
         rewrite(s[1], [](std::string& t) {
             const size_t at = t.find(" 240 160 ");
             t.replace(at, 9, " 241 160 ");
         });
     },
     false, false},
};

}  // namespace

TEST(ReplayChecker, RejectsDamagedSegments) {
    if (!replaytest::checker_available()) GTEST_SKIP() << "python3 not found";
    for (const CorruptionCase& c : kCorruptions) {
        SCOPED_TRACE(c.what);
        // Each case damages its files in place and therefore needs a fresh recording.
        RecorderFixture f;
        f.m.guest_settings = "renderer=native";  // P records among the others
        ASSERT_TRUE(f.start());
        // Long enough to run into a second segment; the cases index s[0] and s[1], hence the size
        // check before corrupting.
        f.frames(605);
        f.finish();
        const auto segments = f.segments();
        ASSERT_EQ(segments.size(), 2u);
        c.corrupt(segments);
        const auto whole = check_segments(segments, false);
        // A rejection must be exit code 1 exactly, so a checker that could not be started, which
        // reports -1, does not count as one.
        EXPECT_EQ(whole.exit_code, c.passes_whole ? 0 : 1) << whole.output;
        const auto partial = check_segments(segments, true);
        EXPECT_EQ(partial.exit_code, c.passes_last_partial ? 0 : 1) << partial.output;
    }
}
