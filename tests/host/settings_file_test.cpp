// The settings writer (replace through a temporary file, keep mode and links, leave foreign files
// alone), the shared INI reader and the two rewriters of "config.ini".
#include "host/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "host/input_settings.h"
#include "settings_test_support.h"

namespace {

using settings_test::read;
using settings_test::ScratchDir;
using settings_test::write;

// Counts the direct entries of a folder, so a temporary file left behind by the writer shows up as
// one too many.
std::size_t entries_in(const std::string& directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
    return count;
}

TEST(SettingsWriter, ReplacesTheFileAndLeavesNoTemporary) {
    ScratchDir dir;
    write(dir / "config.ini", "old\n");
    ASSERT_TRUE(vantle::write_settings_file(dir / "config.ini", "new\n", "test: "));
    EXPECT_EQ(read(dir / "config.ini"), "new\n");
    EXPECT_EQ(entries_in(dir.path()), 1u);
    // A target that does not exist yet is created, not refused.
    ASSERT_TRUE(vantle::write_settings_file(dir / "fresh.ini", "x\n", "test: "));
    EXPECT_EQ(read(dir / "fresh.ini"), "x\n");
}

TEST(SettingsWriter, KeepsModeAndSymbolicLink) {
    ScratchDir dir;
    write(dir / "real.ini", "old\n");
    ASSERT_EQ(::chmod((dir / "real.ini").c_str(), 0600), 0);
    // The link text is relative and resolves against the folder holding the link. Replacing the
    // file at the link's own path would turn the link into a plain file and leave real.ini with
    // the old text.
    ASSERT_EQ(::symlink("real.ini", (dir / "config.ini").c_str()), 0);
    ASSERT_TRUE(vantle::write_settings_file(dir / "config.ini", "new\n", "test: "));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.ini"));
    EXPECT_EQ(read(dir / "real.ini"), "new\n");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "real.ini").c_str(), &info), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(SettingsWriter, LeavesForeignTargetsAlone) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "adir");
    // One byte above the limit is the smallest file that must be refused.
    write(dir / "big.ini", std::string(vantle::kSettingsFileLimit + 1, 'x'));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(vantle::write_settings_file(dir / "adir", "x\n", "test: "));
    EXPECT_FALSE(vantle::write_settings_file(dir / "big.ini", "x\n", "test: "));
    EXPECT_FALSE(vantle::write_settings_file(dir / "missing/config.ini", "x\n", "test: "));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The third argument of the writer is put in front of its messages, so the log shows which
    // caller failed.
    EXPECT_NE(log.find("test: cannot write " + (dir / "adir") + ": not a regular file"), std::string::npos) << log;
    EXPECT_NE(log.find("test: cannot write " + (dir / "big.ini")), std::string::npos) << log;
    EXPECT_NE(log.find("test: cannot write " + (dir / "missing/config.ini")), std::string::npos) << log;
    // The unchanged size shows that the refused write did not truncate the file first.
    EXPECT_EQ(std::filesystem::file_size(dir / "big.ini"), vantle::kSettingsFileLimit + 1);
    std::string text;
    // A file that exists but can't be used reads as refused, which keeps it apart from a missing
    // one. A caller can then start afresh without a file but leave a refused one alone.
    EXPECT_EQ(vantle::read_settings_text(dir / "big.ini", &text), vantle::SettingsText::refused);
    EXPECT_EQ(vantle::read_settings_text(dir / "adir", &text), vantle::SettingsText::refused);
    EXPECT_EQ(vantle::read_settings_text(dir / "none.ini", &text), vantle::SettingsText::absent);
}

TEST(IniReader, SectionLinesAndValues) {
    ScratchDir dir;
    write(dir / "x.ini",
          "top = 0\n"
          "[Other]\nkey = other\n"
          "  [WANTED\r\n"
          "\t key\t = first\r\n"
          "# key = comment\n"
          "; key = comment\n"
          "noequals\n"
          "Guid =  0300abcd   # a comment\n"
          "empty =\n"
          "KEY = second\n"
          "[other]\nkey = after\n");
    std::map<std::string, std::string> seen;
    // The section name matches regardless of case, with leading blanks and even without the
    // closing bracket. Reading stops counting at [other]; otherwise "after" would replace "first"
    // in the map.
    vantle::read_ini_section(dir / "x.ini", "wanted",
                             [&](std::string_view key, std::string_view value) { seen[std::string(key)] = value; });
    const std::map<std::string, std::string> expected = {
        {"key", "first"}, {"Guid", "0300abcd"}, {"empty", ""}, {"KEY", "second"}};
    // Key names arrive in their own case, so "key" and "KEY" stay two entries. An empty value is
    // still reported, while a line without '=' is dropped.
    EXPECT_EQ(seen, expected);
}

TEST(IniReader, NumbersNeverOverflow) {
    struct Case {
        const char* text;
        int as_int;
        double as_real;
    };
    // Integers saturate: 99999999999 is above INT_MAX and becomes INT_MAX. Text that is no number,
    // and "nan", give 0, and 0.25 loses its fraction as an integer.
    const Case cases[] = {{"12", 12, 12.0},         {"yes", 0, 0.0},          {"-3", -3, -3.0},
                          {"99999999999", INT_MAX, 99999999999.0}, {"-99999999999", INT_MIN, -99999999999.0},
                          {"nan", 0, 0.0},          {"0.25", 0, 0.25}};
    for (const Case& c : cases) {
        EXPECT_EQ(vantle::settings_int(c.text), c.as_int) << c.text;
        EXPECT_DOUBLE_EQ(vantle::settings_real(c.text), c.as_real) << c.text;
    }
}

TEST(TouchRewrite, Examples) {
    vantle::TouchSettings shown;
    shown.pad_visible = true;
    // The saved flags decide which keys are written. Without this one, pad_visible would be left
    // out whatever its value, as the bare [Touch] from the default settings shows.
    shown.pad_visibility_saved = true;
    EXPECT_EQ(vantle::rewrite_touch_sections("[Menu]\nx = 1\n\n[Touch]\npad_visible = 0\n\n\n\n", shown),
              "[Menu]\nx = 1\n\n[Touch]\npad_visible = 1\n");
    vantle::TouchSettings none;
    // The rewriter matches its header by exact case, so "[touch]" is kept as a foreign section and
    // a new "[Touch]" is appended.
    EXPECT_EQ(vantle::rewrite_touch_sections("[touch]\na = 1\n", none), "[touch]\na = 1\n\n[Touch]\n");
    EXPECT_EQ(vantle::rewrite_touch_sections("", none), "[Touch]\n");

    vantle::TouchSettings all = shown;
    all.toggle_x = 0.25f;
    all.toggle_y = 1.0f;
    all.toggle_saved = true;
    all.enhanced_saved = true;
    // The old [Audio] section is taken out at the top and written again at the end, after [Touch].
    // Carriage returns are dropped from the lines that stay.
    EXPECT_EQ(vantle::rewrite_touch_sections("[Audio]\nenhanced = 1\r\n[KeyMap]\r\nPause = P\r\n", all),
              "[KeyMap]\nPause = P\n\n[Touch]\npad_visible = 1\ntoggle_x = 0.25\ntoggle_y = 1\n\n[Audio]\nenhanced = 0\n");
}

TEST(PresentationRewrite, Examples) {
    // Inside [Launcher] the three keys are written directly under the header, the old scanlines
    // line goes and assist_tools stays. The key of the same name in [Touch] must survive.
    EXPECT_EQ(vantle::rewrite_presentation_keys("[Menu]\nx = 1\n[Launcher]\nassist_tools = 1\nscanlines = 0\n[Touch]\n"
                                                "scanlines = 7\n",
                                                true, true, 50),
              "[Menu]\nx = 1\n[Launcher]\ninteger_scale = 1\nscanlines = 1\nscanline_strength = 50\nassist_tools = 1\n"
              "[Touch]\nscanlines = 7\n");
    // Without a [Launcher] section one is appended after a blank line, so even an empty file ends
    // up starting with a line break.
    EXPECT_EQ(vantle::rewrite_presentation_keys("", false, false, 35),
              "\n[Launcher]\ninteger_scale = 0\nscanlines = 0\nscanline_strength = 35\n");
    EXPECT_EQ(vantle::rewrite_presentation_keys("[Menu]\r\nx = 1\r\n", false, true, 0),
              "[Menu]\nx = 1\n\n[Launcher]\ninteger_scale = 0\nscanlines = 1\nscanline_strength = 0\n");
}

TEST(PresentationRewrite, WritesThroughTheSettingsWriter) {
    ScratchDir dir;
    // An empty path is turned down before a file is touched.
    EXPECT_FALSE(vantle::save_presentation_settings("", true, true, 50));
    ASSERT_TRUE(vantle::save_presentation_settings(dir / "config.ini", true, false, 40));
    EXPECT_EQ(read(dir / "config.ini"), "\n[Launcher]\ninteger_scale = 1\nscanlines = 0\nscanline_strength = 40\n");
    // This call takes the folder, not the file, and edits the same config.ini. The [Launcher]
    // section written above has to come through unchanged, as the two savers share the file.
    ASSERT_TRUE(vantle::save_touch_config(dir.path(), vantle::TouchSettings{}));
    EXPECT_EQ(read(dir / "config.ini"),
              "\n[Launcher]\ninteger_scale = 1\nscanlines = 0\nscanline_strength = 40\n\n[Touch]\n");
}

}  // namespace
