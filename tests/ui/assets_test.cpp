/*
 * Checks how a BIOS or cartridge file is validated, picked and remembered between starts, using
 * files in a temporary folder. Session builds the specs from paths in that folder; resolve_asset
 * then tries an explicit path, the remembered line and the chooser, in that order, with
 * ScriptedDialogs or a forked child on a terminal giving the answers. Resolving does not store the
 * choice: a test passes the result to remember, and a later resolve_asset with an empty path reads
 * back what was written. Tests that need the public images skip without them; the others make
 * their own files.
 */
#include "ui/assets.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "launch/session_config.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;
using vantle::AssetResult;
using vantle::AssetSpec;
using vantle::NoticeKind;

// Answers the chooser from a script and records every notice; asking past the script cancels.
class ScriptedDialogs final : public vantle::AssetDialogs {
public:
    // With no script the first request already cancels, so a test that expects no dialog passes an
    // empty one and checks that titles stays empty.
    explicit ScriptedDialogs(std::deque<std::string> answers = {}) : answers_(std::move(answers)) {}

    std::optional<std::string> choose_file(const char* title, const char*) override {
        // Recorded before the script is consulted, so a cancelled request counts too and the size
        // of titles is the number of times the chooser was asked.
        titles.emplace_back(title != nullptr ? title : "");
        if (answers_.empty()) return std::nullopt;
        std::string next = answers_.front();
        answers_.pop_front();
        return next;
    }
    // The caption becomes a std::string and so must not be null, whereas choose_file accepts a
    // null title.
    void notify(NoticeKind kind, const char* caption, const std::string& text) override {
        notices.push_back({kind, caption, text});
    }

    struct Notice {
        NoticeKind kind;
        std::string caption;
        std::string text;
    };
    std::vector<std::string> titles;
    std::vector<Notice> notices;

private:
    std::deque<std::string> answers_;
};

fs::path open_bios() { return testfiles::testroms_dir() / "open-bios" / "bios.bin"; }
fs::path public_rom() { return testfiles::testroms_dir() / "gba-tests" / "arm" / "arm.gba"; }

// This has to be a macro: GTEST_SKIP returns from the enclosing function, which must be the test
// body itself. Both images are required, even by a test that reads just one.
#define SKIP_WITHOUT_OPEN_BIOS()                                                                 \
    do {                                                                                         \
        SKIP_WITHOUT_TESTROMS();                                                                 \
        if (!fs::exists(open_bios()) || !fs::exists(public_rom())) GTEST_SKIP() << "no open BIOS"; \
    } while (0)

// What the session passes for the BIOS and the cartridge, with the files in dir.
struct Session {
    // Only a reference to the folder is kept, so the TempDir must be declared before the Session
    // and outlive it. No file is created here; the .cfg paths start out missing.
    explicit Session(const TempDir& d)
        : dir(d), program((d / "vantle").string()), bios_cfg((d / "bios.cfg").string()),
          rom_cfg((d / "rom.cfg").string()) {}
    // The specs are built anew on each call, so a change to label or to a digest takes effect from
    // the next call. The CRC of 0 means that none is expected: a matching digest then gives no
    // warning.
    AssetSpec bios() const { return vantle::bios_asset_spec(bios_cfg, bios_sha1, 0); }
    AssetSpec rom() const { return vantle::cartridge_asset_spec(label, rom_cfg, rom_sha1, 0, false); }

    const TempDir& dir;
    std::string program;
    std::string bios_cfg;
    std::string rom_cfg;
    std::string bios_sha1;  // empty: the retail digest
    std::string rom_sha1 = std::string(40, '0');
    std::string label;
};

// What a session does once the files have booted.
void remember(const AssetResult& result, const AssetSpec& spec, const std::string& program) {
    // asset_memo returns nothing for a result that must not be remembered, such as a cartridge
    // with the wrong digest, and then no file is written.
    if (auto memo = vantle::asset_memo(result, spec, program)) vantle::remember_asset(*memo);
}

void copy_to(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // copy_file carries the source's permissions over, so a copy of a read-only image could not be
    // overwritten later without this.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

TEST(Assets, MismatchReportByteForByte) {
    SKIP_WITHOUT_OPEN_BIOS();
    TempDir dir;
    Session s(dir);
    const std::string path = open_bios().string();
    const std::string sha1 = testfiles::sha1sum_of(open_bios());
    // The CRC and size below hold for this one image, so another file stops the test here, as does
    // the empty string that sha1sum_of returns when it cannot run.
    ASSERT_EQ(sha1, "2e41f9d30ecdf1c4540edf89ac16f49bf327edb7");
    const std::string tail = "\n\nThis is not the recompiled-against image. Behavior is undefined; proceeding anyway.";

    AssetResult plain = vantle::validate_asset_path(path, s.bios());
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.sha1_hex, sha1);
    EXPECT_EQ(plain.crc32, 0x99056EA6u);
    EXPECT_EQ(plain.bytes.size(), 16384u);
    // Since the spec expects no CRC, the report gives only the computed one, with no "expected"
    // line after it.
    EXPECT_EQ(plain.warning, std::string("GBA BIOS hash mismatch:\n  SHA-1 got ") + sha1 +
                                 "\n        expected " + vantle::kRetailBiosSha1 + "\n  CRC32 got 99056EA6" + tail);

    // The expected digest is the file's own, so the CRC alone differs, yet the report still lists
    // both pairs. With reject_mismatch set the report moves from warning to error and loses the
    // closing sentence about proceeding.
    AssetSpec with_crc = vantle::bios_asset_spec(s.bios_cfg, sha1, 0x0000ABCD);
    with_crc.reject_mismatch = 1;
    AssetResult rejected = vantle::validate_asset_path(path, with_crc);
    EXPECT_FALSE(rejected.ok);
    EXPECT_EQ(rejected.error, "GBA BIOS hash mismatch:\n  SHA-1 got " + sha1 + "\n        expected " + sha1 +
                                  "\n  CRC32 got 99056EA6\n        expected 0000ABCD");
}

TEST(Assets, DigestComparison) {
    SKIP_WITHOUT_OPEN_BIOS();
    TempDir dir;
    Session s(dir);
    std::string upper = testfiles::sha1sum_of(open_bios());
    // sha1sum prints lower case, so this makes the expected digest differ in case only. The cast
    // to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string sha1;
        u32 crc;
        bool clean;
    };
    // The 39 and 41 character rows agree with the real digest as far as the shorter text goes, so
    // a comparison by prefix would wrongly accept them. In the last row the digest matches and the
    // CRC of 1 alone causes the warning.
    const Case cases[] = {
        {"uppercase expected digest matches", upper, 0, true},
        {"matching CRC too", upper, 0x99056EA6u, true},
        {"39 characters never match", upper.substr(0, 39), 0, false},
        {"41 characters never match", upper + "0", 0, false},
        {"right digest, wrong CRC", upper, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AssetResult r = vantle::validate_asset_path(open_bios().string(), vantle::bios_asset_spec(s.bios_cfg, c.sha1, c.crc));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.warning.empty(), c.clean);
    }
}

TEST(Assets, ValidationFailures) {
    TempDir dir;
    Session s(dir);
    // One byte more than the 16384 of a BIOS image, the smallest excess that the size check must
    // catch.
    const std::string big = dir.write("big.bin", std::string(16385, 'x')).string();
    const std::string empty_rom = dir.write("empty.gba", "").string();
    struct Case {
        const char* what;
        std::string path;
        AssetSpec spec;
        std::string error;
    };
    // The first failing check decides the text: a directory is reported as not being a regular
    // file, before its size matters, and an empty cartridge as a failed read. With no label set,
    // the cartridge is called "game ROM".
    const Case cases[] = {
        {"empty path", "", s.bios(), "GBA BIOS: no file selected."},
        {"a directory", dir.path().string(), s.bios(), "GBA BIOS: file is missing or is not a regular file."},
        {"missing", (dir / "none.bin").string(), s.rom(), "game ROM: file is missing or is not a regular file."},
        {"wrong size", big, s.bios(), "GBA BIOS size mismatch or unavailable file: " + big},
        {"an empty cartridge", empty_rom, s.rom(), "read failed: " + empty_rom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AssetResult r = vantle::validate_asset_path(c.path, c.spec);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.path, c.path);
    }
}

TEST(Assets, RememberedPathForms) {
    TempDir dir;
    const std::string cfg = (dir / "bios.cfg").string();
    // Just the text of this path is compared; the test never creates the file, which would lie
    // outside its own folder.
    const fs::path outside = dir.path().parent_path() / "bios.bin";
    struct Case {
        const char* what;
        std::string old_content;  // empty: no file yet
        std::string value;
        std::string stored;
    };
    dir.write("bios.bin", "b");
    dir.write("sub/bios.bin", "b");
    // For example, dir/sub/./bios.bin loses the dot and the folder prefix and is stored as
    // sub/bios.bin. In the row with an equivalent entry, ./sub/../bios.bin and the new value name
    // the same file, so the old spelling stays while its trailing space, the CR and the second
    // line go.
    const Case cases[] = {
        {"a file beside it is stored bare", "", (dir / "bios.bin").string(), "bios.bin\n"},
        {"deeper files join with /", "", (dir / "sub/./bios.bin").string(), "sub/bios.bin\n"},
        {"one level up is absolute", "", (dir / ".." / "bios.bin").string(), outside.string() + "\n"},
        {"a relative value is taken from the file's folder", "", "sub/bios.bin", "sub/bios.bin\n"},
        {"an equivalent relative entry is kept", "./sub/../bios.bin \r\nsecond\n", (dir / "bios.bin").string(),
         "./sub/../bios.bin\n"},
        {"an empty value leaves the file alone", "kept\r\n", "", "kept\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts without the previous row's entry, because an existing equivalent entry
        // changes what is stored. An empty old_content therefore means a missing file, not an
        // empty one.
        fs::remove(cfg);
        if (!c.old_content.empty()) dir.write("bios.cfg", c.old_content);
        vantle_seam::write_single_line(cfg, c.value);
        EXPECT_EQ(testfiles::read_text(cfg), c.stored);
    }
    // No row may leave a file with .tmp in its name beside the real one.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

    // Reading stops at the first line end and drops the CR, but keeps trailing spaces, since they
    // can belong to a file name.
    dir.write("crlf.cfg", "sub/bios.bin\r\nignored\r\n");
    EXPECT_EQ(vantle::read_remembered_line((dir / "crlf.cfg").string()), "sub/bios.bin");
    dir.write("spaces.cfg", "name with spaces  \n");
    EXPECT_EQ(vantle::read_remembered_line((dir / "spaces.cfg").string()), "name with spaces  ");
}

TEST(Assets, ExplicitThenRememberedThenChooser) {
    SKIP_WITHOUT_OPEN_BIOS();
    TempDir dir;
    Session s(dir);
    copy_to(open_bios(), dir / "sub" / "bios.bin");
    const std::string bios = (dir / "sub" / "bios.bin").string();

    // The same object serves all three calls below, so its empty titles at the end cover every one
    // of them.
    ScriptedDialogs none;
    testing::internal::CaptureStderr();
    AssetResult first = vantle::resolve_asset(bios, s.bios(), s.program, none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(first.ok);
    EXPECT_FALSE(first.warning.empty());  // the open BIOS is not the retail one: accepted anyway
    EXPECT_FALSE(fs::exists(s.bios_cfg)) << "remembered only once the session has booted";
    remember(first, s.bios(), s.program);
    EXPECT_EQ(testfiles::read_text(s.bios_cfg), "sub/bios.bin\n");

    // Next start: found through bios.cfg (CRLF), no chooser, no notice, no rewrite.
    dir.write("bios.cfg", "sub/bios.bin\r\n");
    AssetResult second = vantle::resolve_asset("", s.bios(), s.program, none);
    EXPECT_TRUE(second.ok);
    // The stored line is relative, and is joined to the folder of bios.cfg to give the full path
    // again.
    EXPECT_EQ(second.path, bios);
    EXPECT_TRUE(none.titles.empty());
    EXPECT_TRUE(none.notices.empty());
    // The CRLF is the evidence that nothing was rewritten: write_single_line would have left a
    // bare newline.
    EXPECT_EQ(testfiles::read_text(s.bios_cfg), "sub/bios.bin\r\n");

    // A named file that cannot be used is refused with its reason: the remembered one is not
    // taken in its place.
    const std::string wrong = dir.write("wrong.bin", std::string(16385, 'x')).string();
    testing::internal::CaptureStderr();
    // bios.cfg still names a usable file at this point, so a fallback to it would show up as ok.
    AssetResult third = vantle::resolve_asset(wrong, s.bios(), s.program, none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(third.ok);
    EXPECT_EQ(third.error, "GBA BIOS size mismatch or unavailable file: " + wrong);
    EXPECT_EQ(third.path, wrong);
    EXPECT_TRUE(none.titles.empty());
}

TEST(Assets, ChooserRetriesUntilAFileIsAccepted) {
    SKIP_WITHOUT_OPEN_BIOS();
    TempDir dir;
    Session s(dir);
    const std::string wrong = dir.write("wrong.bin", std::string(16385, 'x')).string();
    const std::string missing = (dir / "missing.bin").string();
    // One answer for each round: wrong size, missing, then usable. A further request would find
    // the script empty and cancel.
    ScriptedDialogs dialogs({wrong, missing, open_bios().string()});
    AssetResult r = vantle::resolve_asset("", s.bios(), s.program, dialogs);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.path, open_bios().string());
    // Two errors for the refused files, then the hash warning for the accepted one.
    ASSERT_EQ(dialogs.notices.size(), 3u);
    EXPECT_EQ(dialogs.notices[0].kind, NoticeKind::Error);
    EXPECT_EQ(dialogs.notices[0].caption, "GBA BIOS");
    EXPECT_EQ(dialogs.notices[0].text,
              "GBA BIOS size mismatch or unavailable file: " + wrong + "\n\nPlease pick a different file.");
    EXPECT_EQ(dialogs.notices[1].text,
              "GBA BIOS size mismatch or unavailable file: " + missing + "\n\nPlease pick a different file.");
    EXPECT_EQ(dialogs.notices[2].kind, NoticeKind::Warning);
    EXPECT_EQ(dialogs.notices[2].text, r.warning);
    EXPECT_EQ(dialogs.titles, std::vector<std::string>(3, "Select your GBA BIOS dump (gba_bios.bin)"));
    remember(r, s.bios(), s.program);
    // The chosen image lies outside the folder of bios.cfg, so it is stored as an absolute,
    // normalised path.
    EXPECT_EQ(testfiles::read_text(s.bios_cfg), open_bios().lexically_normal().string() + "\n");
}

TEST(Assets, AWrongCartridgeIsNeverRemembered) {
    SKIP_WITHOUT_OPEN_BIOS();
    TempDir dir;
    Session s(dir);
    s.label = "Test Game";
    copy_to(public_rom(), dir / "arm.gba");
    const std::string rom = (dir / "arm.gba").string();

    ScriptedDialogs pick({rom});
    AssetResult chosen = vantle::resolve_asset("", s.rom(), s.program, pick);
    EXPECT_TRUE(chosen.ok);  // the session refuses it by its own digest check
    ASSERT_EQ(pick.notices.size(), 1u);
    EXPECT_EQ(pick.notices[0].kind, NoticeKind::Warning);
    // The mismatch leaves ok set; the missing memo is what keeps the file from being offered at
    // the next start.
    EXPECT_FALSE(vantle::asset_memo(chosen, s.rom(), s.program).has_value());

    // An explicit --rom with the wrong digest is handed on (and so refused by the session).
    testing::internal::CaptureStderr();
    // The script in pick is used up by now, so a request to the chooser would cancel and ok would
    // be false.
    const AssetResult named = vantle::resolve_asset(rom, s.rom(), s.program, pick);
    EXPECT_TRUE(named.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(vantle::asset_memo(named, s.rom(), s.program).has_value());

    // A remembered wrong cartridge (from an older build) is not taken: the chooser asks.
    dir.write("rom.cfg", "arm.gba\n");
    ScriptedDialogs cancel;
    AssetResult asked = vantle::resolve_asset("", s.rom(), s.program, cancel);
    EXPECT_FALSE(asked.ok);
    EXPECT_EQ(asked.error, "Test Game: no file selected (dialog cancelled).");
    EXPECT_EQ(cancel.titles, std::vector<std::string>{"Select the game ROM (.gba)"});

    // With the right digest it is remembered and found again without asking.
    s.rom_sha1 = chosen.sha1_hex;
    // Without this the arm.gba entry, which now matches, would be taken and the chooser never
    // asked.
    fs::remove(s.rom_cfg);
    ScriptedDialogs again({rom});
    const AssetResult right = vantle::resolve_asset("", s.rom(), s.program, again);
    EXPECT_TRUE(right.ok);
    remember(right, s.rom(), s.program);
    EXPECT_EQ(testfiles::read_text(s.rom_cfg), "arm.gba\n");
    ScriptedDialogs quiet;
    EXPECT_TRUE(vantle::resolve_asset("", s.rom(), s.program, quiet).ok);
    EXPECT_TRUE(quiet.titles.empty());
}

TEST(Assets, UnusableExplicitFilesAreRefusedWithTheirReason) {
    TempDir dir;
    Session s(dir);
    const fs::path huge = dir.write("huge.gba", "");
    // This sets the length without writing the contents, a cheap way to get a file one byte over
    // the limit.
    fs::resize_file(huge, vantle::kLargestAssetBytes + 1);
    // The byte 0xFF cannot occur in UTF-8. No such file exists, yet the expected error is about
    // the encoding, so that check has to come before the one for existence.
    const std::string bad_utf8 = (dir / "bad\xff.gba").string();
    struct Case {
        const char* what;
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {"above the largest cartridge", huge.string(), "game ROM size mismatch or unavailable file: " + huge.string()},
        {"a directory", dir.path().string(), "open failed: " + dir.path().string()},
        {"not UTF-8", bad_utf8, "invalid UTF-8 file path: " + bad_utf8},
        {"missing", (dir / "gone.gba").string(),
         "game ROM: file is missing or is not a regular file: " + (dir / "gone.gba").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDialogs cancel;
        // Every row has a remembered entry to fall back on, and the error must still be the one
        // for the explicit path.
        dir.write("rom.cfg", "elsewhere.gba\n");
        testing::internal::CaptureStderr();
        AssetResult r = vantle::resolve_asset(c.path, s.rom(), s.program, cancel);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.line);
        EXPECT_EQ(r.path, c.path);
        EXPECT_TRUE(cancel.titles.empty()) << "the chooser is not asked";
    }
}

TEST(Assets, NoTerminalMeansCancelledAtOnce) {
    TempDir dir;
    Session s(dir);
    // Without a dialogs argument resolve_asset uses its own chooser. The child's output must equal
    // the returned error exactly, which also shows that no prompt was printed.
    const auto done = testchild::run_detached([&] { return vantle::resolve_asset("", s.bios(), s.program).error; });
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.out, "GBA BIOS: no file selected (dialog cancelled).");
    EXPECT_EQ(done.err, "");
}

TEST(Assets, TerminalChooserRefusesThenRemembers) {
    SKIP_WITHOUT_OPEN_BIOS();
    TempDir dir;
    Session s(dir);
    const std::string wrong = dir.write("wrong.bin", std::string(16385, 'x')).string();
    copy_to(open_bios(), dir / "bios.bin");
    // The body runs in the forked child, whose memory the parent cannot see, so the result comes
    // back as a line of text on the terminal.
    testchild::TerminalChild child([&] {
        const AssetResult r = vantle::resolve_asset("", s.bios(), s.program);
        return std::string("RESULT ok=") + (r.ok ? "1" : "0") + " path=" + r.path + "\n";
    });
    ASSERT_TRUE(child.started());
    // Each wait_for searches only after the previous match, so these waits also check the order on
    // screen, and the second wait for the prompt cannot be met by the first prompt.
    ASSERT_TRUE(child.wait_for("Select your GBA BIOS dump (gba_bios.bin)"));
    ASSERT_TRUE(child.wait_for("an empty line cancels): "));
    child.type_line(wrong);
    ASSERT_TRUE(child.wait_for("GBA BIOS: GBA BIOS size mismatch or unavailable file: " + wrong));
    ASSERT_TRUE(child.wait_for("Please pick a different file."));
    ASSERT_TRUE(child.wait_for("an empty line cancels): "));
    child.type_line((dir / "bios.bin").string());
    ASSERT_TRUE(child.wait_for("GBA BIOS hash mismatch:"));
    ASSERT_TRUE(child.wait_for("RESULT ok=1 path=" + (dir / "bios.bin").string()));
    EXPECT_EQ(child.finish(), 0) << child.shown();
    EXPECT_FALSE(fs::exists(s.bios_cfg)) << "remembered only once the session has booted";
}

TEST(Assets, ZenityArguments) {
    // Names and patterns alternate, each ended by a NUL. The literal's own final NUL follows the
    // last explicit one and forms the empty string that ends the list. In the result *.gba;*.GBA
    // becomes space-separated and *.* becomes *, which also matches names without a dot.
    const char* filter = "GBA ROM (*.gba;*.GBA)\0*.gba;*.GBA\0All Files (*.*)\0*.*\0";
    EXPECT_EQ(vantle::zenity_chooser_args("Select the game ROM (.gba)", filter),
              (std::vector<std::string>{"zenity", "--file-selection", "--title=Select the game ROM (.gba)",
                                        "--file-filter=GBA ROM (*.gba;*.GBA) | *.gba *.GBA",
                                        "--file-filter=All Files (*.*) | *"}));
    EXPECT_EQ(vantle::zenity_chooser_args(nullptr, nullptr),
              (std::vector<std::string>{"zenity", "--file-selection", "--file-filter=All Files | *"}));
    // The arguments form a list, not a shell command, so quotes and the line break need no
    // escaping, and --no-markup makes <b> appear as plain text.
    EXPECT_EQ(vantle::zenity_notice_args(NoticeKind::Warning, "GBA BIOS", "a <b>\n\"c\""),
              (std::vector<std::string>{"zenity", "--warning", "--title=GBA BIOS", "--text=a <b>\n\"c\"", "--no-markup"}));
}

}  // namespace
