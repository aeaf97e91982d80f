// The [Menu] section of "config.ini": the strict value rule, the reading rules, the rewrite that
// keeps every other line, and the replacement that leaves the old file whole when a write fails.
#include "session/menu_persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/file_ops.h"
#include "support/temp_dir.h"

namespace {

using namespace vantle::session;

TEST(MenuValue, OnlyWholeDecimal32BitNumbers) {
    struct Case {
        const char* text;
        bool taken;
        s32 value;
    } cases[] = {
        {"50", true, 50},          {"-3", true, -3},         {"+7", true, 7},
        {"0", true, 0},            {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},              {"2147483648", false, 0},
        {"-2147483649", false, 0}, {"99999999999", false, 0}, {"abc", false, 0},
        {"yes", false, 0},         {"", false, 0},           {"-", false, 0},
        {"5x", false, 0},          {"5 # five", false, 0},   {"0x10", false, 0},
        {"1.5", false, 0},         {"- 5", false, 0},
    };
    for (const Case& c : cases) {
        // No accepted case expects -99, so a parser that returns true without storing a number
        // fails the value check below.
        s32 value = -99;
        EXPECT_EQ(parse_menu_value(c.text, &value), c.taken) << '"' << c.text << '"';
        // The output is compared only for accepted text. What it holds after a refusal is left
        // open here, so callers should go by the return value.
        if (c.taken) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(MenuSection, ReadsPairsOfEveryMenuSectionInFileOrder) {
    // Each literal is one line of the file, and the numbers beside them are the ones the reader
    // reports. A line added near the top shifts the expected 7 and 14 below.
    const std::string text =
        "audio.volume = 10\n"           // 1: outside any section
        "[Menu]\r\n"                    // 2
        "  audio.volume = 40  \r\n"     // 3
        "# audio.volume = 1\n"          // 4
        "; also a comment\n"            // 5
        "no equals sign\n"              // 6
        "audio.enabled = yes\n"         // 7: not a number, reported
        "\tunknown.key=3\n"             // 8
        "unknown.other = abc\n"         // 9: not ours, not reported
        "[Launcher]\n"                  // 10
        "audio.volume = 20\n"           // 11
        "[Menu]  \n"                    // 12
        "audio.volume\t=\t-5\n"         // 13
        "system.state_slot = 99999999999\n";  // 14: beyond 32 bits, reported
    const MenuSection s = parse_menu_section(text);
    ASSERT_EQ(s.pairs.size(), 3u);
    EXPECT_EQ(s.pairs[0].key, "audio.volume");
    EXPECT_EQ(s.pairs[0].value, 40);
    EXPECT_EQ(s.pairs[1].key, "unknown.key");
    EXPECT_EQ(s.pairs[1].value, 3);
    // The second [Menu] section adds its own audio.volume instead of replacing the 40 from the
    // first. Tabs around the equals sign are trimmed just as spaces are.
    EXPECT_EQ(s.pairs[2].value, -5);
    ASSERT_EQ(s.ignored.size(), 2u);
    EXPECT_EQ(s.ignored[0].line, 7);
    EXPECT_EQ(s.ignored[0].key, "audio.enabled");
    EXPECT_EQ(s.ignored[1].line, 14);
    EXPECT_EQ(s.ignored[1].key, "system.state_slot");
}

TEST(MenuSection, RewriteKeepsOtherLinesAndPutsMenuLast) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        // These are std::string rather than const char* because the last case has a NUL byte
        // inside its text. Its literals need the s suffix too, or the conversion would stop at
        // that NUL.
        std::string before;
        std::string after;
    } cases[] = {
        {"the comment goes and [Menu] moves behind [Launcher]",
         "[Menu]\n# saved by the menu\naudio.volume=50\n[Launcher]\nintegerscale = 1\n",
         "[Launcher]\nintegerscale = 1\n\n[Menu]\naudio.volume = 55\n"},
        {"an empty file", "", "[Menu]\naudio.volume = 55\n"},
        {"trailing empty lines dropped", "[KeyMap]\nPause=Shift+P\n\n\n",
         "[KeyMap]\nPause=Shift+P\n\n[Menu]\naudio.volume = 55\n"},
        {"a last line without a line feed gets one", "[KeyMap]\nPause=Shift+P",
         "[KeyMap]\nPause=Shift+P\n\n[Menu]\naudio.volume = 55\n"},
        {"carriage returns, NUL bytes and invalid UTF-8 outside [Menu] stay",
         "[KeyMap]\r\nx=\xff\xfe\r\n[Menu]\r\naudio.volume = 3\r\n[Touch]\r\nname=a\0b\r\n"s,
         "[KeyMap]\r\nx=\xff\xfe\r\n[Touch]\r\nname=a\0b\r\n\n[Menu]\naudio.volume = 55\n"s},
    };
    // The list passed in becomes the whole section: the old values 50 and 3 vanish instead of
    // being merged. One empty line separates the section from what precedes it, and none is
    // written when nothing does.
    for (const Case& c : cases) EXPECT_EQ(rewrite_menu_section(c.before, {{"audio.volume", 55}}), c.after) << c.what;
}

TEST(MenuSection, SavingSetsEveryPairOfTheKeyOrAppendsOne) {
    testfiles::TempDir dir;
    // The first and last keys differ only in letter case. Saving audio.volume must set both to 70
    // and leave each spelling, the order and x = 2 as they were.
    const std::string path = dir.write("config.ini", "[Menu]\nAudio.Volume = 1\nx = 2\naudio.volume = 3\n").string();
    std::string reason;
    ASSERT_TRUE(save_menu_setting(path, "audio.volume", 70, &reason)) << reason;
    // No line has this key yet, so the pair goes after the existing ones, and the 70 saved just
    // before must survive this second rewrite.
    ASSERT_TRUE(save_menu_setting(path, "graphics.scanlines", 1, &reason)) << reason;
    EXPECT_EQ(testfiles::read_text(path), "[Menu]\nAudio.Volume = 70\nx = 2\naudio.volume = 70\ngraphics.scanlines = 1\n");
    EXPECT_TRUE(save_menu_setting("", "audio.volume", 1, &reason)) << "no path: nothing to do";
}

// The writer's write step puts down only the first n bytes and fails, for every n.
std::size_t g_bytes_before_failure = 0;

// The table is static because install_file_ops is given its address and uses it after this
// function has returned. The replaced step reads g_bytes_before_failure on each call, so a test
// can move the failure point without installing the table again.
const vantle::debug::FileOps& short_write_ops() {
    static vantle::debug::FileOps ops = [] {
        vantle::debug::FileOps o = vantle::debug::posix_file_ops();
        o.write_all = [](int fd, const void* data, std::size_t size) {
            // With a limit of 10 and 60 bytes to write, ten reach the file. A limit at or above
            // the size lets the whole text through, and the step still reports failure.
            const std::size_t n = std::min(size, g_bytes_before_failure);
            const int code = vantle::debug::posix_file_ops().write_all(fd, data, n);
            // A real error from the partial write is passed on first. Zero would mean success, so
            // it is turned into ENOSPC.
            return code != 0 ? code : ENOSPC;
        };
        return o;
    }();
    return ops;
}

TEST(MenuSection, AFailedWriteLeavesTheFileByteIdenticalWithoutATemporary) {
    testfiles::TempDir dir;
    const std::string old_text = "[Launcher]\nintegerscale = 0\n\n[Menu]\naudio.volume = 50\n";
    const std::string path = dir.write("config.ini", old_text).string();
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // This is the length of the text the save will try to write, so the loop covers each cut from
    // no bytes up to the complete text with a failure reported after it.
    const std::size_t new_size = rewrite_menu_section(old_text, {{"audio.volume", 55}}).size();
    vantle::debug::install_file_ops(&short_write_ops());
    // The failing table is installed for the whole process. The loop uses EXPECT so that a
    // mismatch still reaches the reset below; an ASSERT would return early and leave later tests
    // with broken writes.
    for (std::size_t n = 0; n <= new_size; ++n) {
        g_bytes_before_failure = n;
        std::string reason;
        EXPECT_FALSE(save_menu_setting(path, "audio.volume", 55, &reason)) << n;
        EXPECT_EQ(reason, "No space left on device") << n;
        EXPECT_EQ(testfiles::read_text(path), old_text) << "after " << n << " bytes";
        std::size_t entries = 0;
        // Counting directory entries catches a leftover under any name, since config.ini is the
        // only file expected here.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u) << "a temporary file stayed after " << n << " bytes";
    }
    vantle::debug::install_file_ops(nullptr);

    // A symbolic link stays a link, to the new content, and the mode is kept.
    const std::string link = (dir / "linked.ini").string();
    // The target is relative and resolves from the link's own directory, so the link and path name
    // the same file. Renaming a new file over the link itself would leave a regular file there and
    // the old text in config.ini.
    ASSERT_EQ(::symlink("config.ini", link.c_str()), 0);
    std::string reason;
    ASSERT_TRUE(save_menu_setting(link, "audio.volume", 55, &reason)) << reason;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testfiles::read_text(path), "[Launcher]\nintegerscale = 0\n\n[Menu]\naudio.volume = 55\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, which must still be
    // the 0640 set before the first save.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(MenuSection, FilesThatAreNotOursAreNeitherReadNorRewritten) {
    testfiles::TempDir dir;
    std::filesystem::create_directory(dir / "adir");
    // 2u << 20 is 2,097,152 line feeds, followed by a valid pair. A reader that ignored the size
    // would find that pair, so the empty result below shows that the file was turned away.
    const std::string big = std::string(2u << 20, '\n') + "[Menu]\naudio.volume = 5\n";
    const std::string big_path = dir.write("big.ini", big).string();
    for (const std::string& path : {(dir / "adir").string(), big_path}) {
        EXPECT_EQ(read_menu_section(path).state, MenuFileState::refused) << path;
        EXPECT_TRUE(read_menu_section(path).pairs.empty()) << path;
        std::string reason;
        EXPECT_FALSE(save_menu_setting(path, "audio.volume", 55, &reason)) << path;
        EXPECT_FALSE(reason.empty());
    }
    EXPECT_EQ(testfiles::read_text(big_path), big);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "adir"));
    EXPECT_EQ(read_menu_section((dir / "none.ini").string()).state, MenuFileState::absent);
}

TEST(MenuSection, AnUnreadableFileIsNotReplaced) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    testfiles::TempDir dir;
    const std::string path = dir.write("config.ini", "[KeyMap]\nPause=Shift+P\n").string();
    // Mode 0200 lets the owner write but not read. A save that took the failed read for an empty
    // file could replace the key map with a lone [Menu] section.
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
    std::string reason;
    EXPECT_FALSE(save_menu_setting(path, "audio.volume", 55, &reason));
    // Reading has to be allowed again before the contents can be compared.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(testfiles::read_text(path), "[KeyMap]\nPause=Shift+P\n");
}

}  // namespace
