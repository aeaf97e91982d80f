/*
 * Checks where a recording may be written and whether the configuration file switches it on. The
 * directory tests change the fixture's configuration before starting it, then look at the folders
 * and the log once it has finished. When the configured folder cannot be made, the recorder is
 * expected to use TMPDIR/prefix/replays, but to refuse if a folder on that path is a link, open to
 * others or owned by someone else. TMPDIR is shared by the whole process, so a scoped object sets
 * and restores it. The setting tests write one small file per case and compare the parsed switch.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "debug/replay_host.h"
#include "recorder_fixture.h"

using replaytest::RecorderFixture;
namespace fs = std::filesystem;

namespace {

// Compared with the complete log, so a refused recorder must print this line once and nothing
// else.
constexpr const char* kRefusal = "[vantle:diagnostics] replay capture disabled: no writable diagnostics directory\n";

// Uses lstat, so a link is reported as itself and not as its target. The mask drops the file type
// and keeps the permission, set-id and sticky bits: a private folder gives 0700. A failed call
// leaves the zeroed struct and gives 0, which matches no expected mode.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Points TMPDIR at a folder of the test for the lifetime of the object.
struct TempDirOverride {
    explicit TempDirOverride(const fs::path& dir) {
        // The value is copied because setenv may invalidate the pointer from getenv. The comma
        // puts both assignments under the condition, so `had` stays false when the variable was
        // unset and the destructor removes it instead of leaving it empty.
        if (const char* old = std::getenv("TMPDIR")) saved = old, had = true;
        fs::create_directories(dir);
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TempDirOverride() { had ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR"); }
    std::string saved;
    bool had = false;
};

// The configured folder lies under a regular file, so the recorder must fall back.
void configure_unwritable(RecorderFixture& f) {
    // A regular file in the middle of a path stops directory creation even for root, which
    // permission bits would not.
    f.dir.write("plain-file", "x");
    f.config.replays_dir = (f.dir / "plain-file" / "replays").string();
    f.config.file_prefix = "ridge";
}

}  // namespace

TEST(ReplayDirectory, MadeDirectoriesArePrivate) {
    RecorderFixture f;
    f.config.replays_dir = (f.dir / "a" / "b" / "replays").string();
    ASSERT_TRUE(f.start());
    f.frames(2);
    f.finish();
    // Every level the recorder had to create is checked, not just the last one.
    for (const char* sub : {"a", "a/b", "a/b/replays"}) EXPECT_EQ(mode_of(f.dir / sub), 0700u) << sub;
    EXPECT_EQ(replaytest::segments_in(f.dir / "a" / "b" / "replays").size(), 1u);
}

TEST(ReplayDirectory, FallsBackToAPrivateTemporaryFolder) {
    RecorderFixture f;
    // Declared after the fixture, so TMPDIR is restored before the fixture's folder goes away.
    TempDirOverride tmp(f.dir / "tmp");
    configure_unwritable(f);
    ASSERT_TRUE(f.start());
    f.frames(2);
    f.finish();
    const fs::path fallback = f.dir / "tmp" / "ridge" / "replays";
    EXPECT_EQ(replaytest::segments_in(fallback).size(), 1u);
    EXPECT_EQ(mode_of(f.dir / "tmp" / "ridge"), 0700u);
    EXPECT_EQ(mode_of(fallback), 0700u);
}

// `prepare` runs when TMPDIR exists but `base` does not, and builds the fallback path with a
// single defect in it.
struct UnsafeFallbackCase {
    const char* what;
    void (*prepare)(const fs::path& base);  // base = TMPDIR/ridge
    bool needs_root;
};

const UnsafeFallbackCase kUnsafeFallbacks[] = {
    {"the prefix folder is a symlink",
     [](const fs::path& base) {
         // The link leads to a complete replays folder, so a recorder that followed it would find
         // a place to write.
         fs::create_directories(base.parent_path() / "elsewhere" / "replays");
         fs::create_directory_symlink(base.parent_path() / "elsewhere", base);
     },
     false},
    {"the replays folder is a symlink",
     [](const fs::path& base) {
         fs::create_directories(base.parent_path() / "elsewhere");
         fs::create_directory(base);
         ::chmod(base.c_str(), 0700);
         fs::create_directory_symlink(base.parent_path() / "elsewhere", base / "replays");
     },
     false},
    {"the replays folder is writable by others",
     [](const fs::path& base) {
         // The prefix folder is closed to others with 0700, which leaves the mode 0777 of the
         // inner folder as the only reason to refuse.
         fs::create_directories(base / "replays");
         ::chmod(base.c_str(), 0700);
         ::chmod((base / "replays").c_str(), 0777);
     },
     false},
    {"the prefix folder belongs to another user",
     [](const fs::path& base) {
         fs::create_directories(base / "replays");
         ::chmod(base.c_str(), 0700);
         const passwd* nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         // A failed assertion returns only from this lambda; the test goes on but is already
         // marked as failed.
         ASSERT_EQ(::chown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
     },
     true},
};

TEST(ReplayDirectory, RefusesAnUnsafeFallback) {
    for (const UnsafeFallbackCase& c : kUnsafeFallbacks) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
        RecorderFixture f;
        TempDirOverride tmp(f.dir / "tmp");
        configure_unwritable(f);
        c.prepare(f.dir / "tmp" / "ridge");
        EXPECT_FALSE(f.start());
        // Frames after a failed start must be harmless and add nothing to the log.
        f.frames(2);
        f.finish();
        EXPECT_EQ(f.log, kRefusal);
    }
}

struct SettingCase {
    const char* what;
    const char* text;  // nullptr: no file
    bool expect;
};

// Every row is read with a default of true, so the rows expecting false prove that the value was
// parsed, while the others also cover falling back to the default.
constexpr SettingCase kSettingCases[] = {
    {"0 is off", "[Diagnostics]\nreplay_capture=0\n", false},
    {"blanks around the value", "[Diagnostics]\nreplay_capture =  0  \n", false},
    {"false", "[Diagnostics]\nreplay_capture = false\n", false},
    {"OFF in capitals", "[Diagnostics]\nreplay_capture = OFF\n", false},
    {"no", "[Diagnostics]\r\nreplay_capture = no\r\n", false},
    {"section name in any case", "[diagnostics]\nreplay_capture = 0\n", false},
    {"00 is on", "[Diagnostics]\nreplay_capture = 00\n", true},
    {"an empty value is on", "[Diagnostics]\nreplay_capture =\n", true},
    {"1 is on", "[Diagnostics]\nreplay_capture = 1\n", true},
    {"the key in another section is ignored", "[Video]\nreplay_capture = 0\n[Diagnostics]\n", true},
    {"comments are skipped", "[Diagnostics]\n; replay_capture = 0\n# replay_capture = 0\n", true},
    {"the last value wins", "[Diagnostics]\nreplay_capture = 0\nreplay_capture = 1\n", true},
    {"a missing file gives the default", nullptr, true},
};

TEST(ReplaySetting, ReadsTheDiagnosticsSwitch) {
    testfiles::TempDir dir;
    for (const SettingCase& c : kSettingCases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir / "config.ini";
        // Removes the previous row's file, which the missing-file row depends on.
        fs::remove(path);
        if (c.text) dir.write("config.ini", c.text);
        EXPECT_EQ(vantle::diagnostic_replay_setting(path.string(), true), c.expect);
    }
    // With a default of false the same missing file gives false, so the result follows the default
    // and is not fixed to on.
    EXPECT_FALSE(vantle::diagnostic_replay_setting((dir / "absent.ini").string(), false));
}
