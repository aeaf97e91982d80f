/*
 * Checks how a session's settings are read: which TOML keys land in which Args fields, the error
 * texts, the regional overlay files, and a few path and file helpers. Most tests write their files
 * into a TempDir of their own and go through load(), which points config_path at game.toml and
 * calls vantle::load_config. The outcome is read from the Args fields and the error string. Many
 * messages are compared in full, so a reworded error in the loader also needs an edit here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launch/session_config.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;
using vantle::Args;

// Loads dir/game.toml through the session's entry point.
bool load(const TempDir& dir, Args& args, std::string& error) {
    // Naming the file makes it mandatory: a named file that is missing is an error, while an
    // absent default game.toml is not.
    args.config_path = (dir / "game.toml").string();
    return vantle::load_config(args, &error);
}

// One document mixes the accepted spellings: booleans as true, "true", 1 and "1", and integers as
// numbers or as text. The [unknown] table shows that keys the loader does not know are passed over
// without an error.
TEST(SessionToml, KeysAndValueRules) {
    TempDir dir;
    dir.write("game.toml", R"(# a comment line
[game]
short_name = "my_game"

[bios]
path = "bios/../gba_bios.bin"
sha1 = "ABCDEF0123"
crc32 = 0x1234ABCD
hle = "yes"
hle_keep_intro = 1
skip_intro = true

[rom]
path = "/abs/game#1.gba" # the hash inside quotes stays
sha1 = "TBD"
crc32 = "89abcdef"

[save]
type = "FlAsH1M"
size = "0x20000"

[video]
screen = "gba"
resize_view = "true"
sharp_filter = false
internal_resolution = 4
affine_filter = "1"

[audio]
shadow = true

[unknown]
anything = 5
)");
    Args args;
    // Set beforehand so that the "TBD" hash in the file can be seen to clear an older value, not
    // just to leave an empty one.
    args.rom_sha1 = "from-run-options";
    std::string error;
    ASSERT_TRUE(load(dir, args, error)) << error;
    EXPECT_EQ(args.short_name, "my_game");
    // A relative path is taken from the folder of game.toml and then normalised, so "bios/.."
    // cancels out.
    EXPECT_EQ(args.bios_path, (dir.path() / "gba_bios.bin").string());
    // Hash text is stored in lower case, whatever the file uses.
    EXPECT_EQ(args.bios_sha1, "abcdef0123");
    EXPECT_EQ(args.bios_crc32, 0x1234ABCDu);
    // "yes" is not a word for true: the load still succeeds and the flag is false.
    EXPECT_FALSE(args.bios_hle);
    EXPECT_TRUE(args.keep_intro);
    EXPECT_EQ(args.skip_intro, 1);
    EXPECT_EQ(args.rom_path, "/abs/game#1.gba");
    EXPECT_EQ(args.rom_sha1, "");
    // A checksum given as text is read as hexadecimal even without the 0x prefix.
    EXPECT_EQ(args.rom_crc32, 0x89ABCDEFu);
    // Type names match in any letter case. flash1m counts megabits: 1 Mbit is 128 KB, the same
    // 0x20000 bytes as the size key above.
    EXPECT_EQ(args.save_type, static_cast<int>(gba::SaveType::Flash128K));
    EXPECT_TRUE(args.save_type_given);
    EXPECT_EQ(args.save_size, 0x20000u);
    EXPECT_EQ(args.screen, "gba");
    EXPECT_TRUE(args.resize_view);
    EXPECT_FALSE(args.sharp_filter);
    EXPECT_EQ(args.internal_resolution, 4);
    EXPECT_TRUE(args.affine_filter);
    EXPECT_TRUE(args.audio_shadow);
}

// "TBD" acts by kind of key: a path keeps the value it had, a hash becomes empty, and a save type
// counts as not given.
TEST(SessionToml, TbdLeavesPathsAndClearsTexts) {
    TempDir dir;
    dir.write("game.toml", "[rom]\npath = \"TBD\"\nsha1 = \"TBD\"\n[bios]\nsha1 = \"TBD\"\n[save]\ntype = \"TBD\"\n");
    Args args;
    args.rom_path = "kept.gba";
    std::string error;
    ASSERT_TRUE(load(dir, args, error)) << error;
    EXPECT_EQ(args.rom_path, "kept.gba");
    EXPECT_EQ(args.rom_sha1, "");
    EXPECT_EQ(args.bios_sha1, "");
    EXPECT_FALSE(args.save_type_given);
}

// Both keys write view_width, so the one further down the file decides. widescreen adds its number
// to both sides of the 240-pixel screen: 10 gives 240 + 2 * 10 = 260.
TEST(SessionToml, ViewWidthAndWidescreenLaterWins) {
    struct Case {
        const char* what;
        const char* text;
        int width;
    };
    const Case cases[] = {
        {"widescreen after view_width", "[video]\nview_width = 400\nwidescreen = 10\n", 260},
        {"view_width after widescreen", "[video]\nwidescreen = 10\nview_width = 400\n", 400},
        {"too narrow is ignored", "[video]\nview_width = 100\n", 240},
        {"negative widescreen is ignored", "[video]\nwidescreen = -1\n", 240},
        {"text integers count", "[video]\nview_width = \"0x200\"\n", 512},
        {"a dotted key is a key of its table", "video.view_width = 300\n", 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("game.toml", c.text);
        // A new Args for each case, so that 240 in the ignored cases is the default and not a
        // leftover.
        Args args;
        std::string error;
        ASSERT_TRUE(load(dir, args, error)) << error;
        EXPECT_EQ(args.view_width, c.width);
    }
}

TEST(SessionToml, Errors) {
    struct Case {
        const char* what;
        const char* text;
        std::string error;  // "@" stands for the file's path
    };
    // Quoting decides who refuses a value: "32K" is valid TOML and fails the size check, while
    // bare 32K fails in the parser at the K, column 10. For a repeated key the column is that of
    // the second value, not of the key. The NUL is written as a TOML escape, so the C string
    // itself holds no zero byte that would cut it short.
    const Case cases[] = {
        {"save type unknown", "[save]\ntype = \"flash\"\n",
         "invalid [save].type value \"flash\" in @ (expected sram|eeprom|flash512|flash1m)"},
        {"save size with a unit", "[save]\nsize = \"32K\"\n", "invalid [save].size value in @"},
        {"save size negative", "[save]\nsize = -1\n", "invalid [save].size value in @"},
        {"save size bare unit is not TOML", "[save]\nsize = 32K\n", "invalid TOML in @ at line 2, column 10: "},
        {"internal resolution TBD", "[video]\ninternal_resolution = \"TBD\"\n",
         "video.internal_resolution must be from 1 through 128"},
        {"internal resolution 129", "[video]\ninternal_resolution = 129\n",
         "video.internal_resolution must be from 1 through 128"},
        {"a bare TBD is not TOML", "[rom]\nsha1 = TBD\n", "invalid TOML in @ at line 2, column 8: "},
        {"a key twice is not TOML", "[rom]\nsha1 = \"a\"\nsha1 = \"b\"\n", "invalid TOML in @ at line 3, column 8: "},
        {"an unterminated string", "[game]\n\nshort_name = \"x\n", "invalid TOML in @ at line 3, column "},
        {"a text key needs a string", "[rom]\nsha1 = 12\n", "invalid [rom].sha1 value in @ (expected a string)"},
        {"a path with a NUL", "[bios]\npath = \"a\\u0000b\"\n",
         "invalid [bios].path value in @ (a path cannot hold a NUL character)"},
        {"a value that is not UTF-8", "[rom]\npath = \"r\xff.gba\"\n", "invalid TOML in @ at line 2, column "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir.write("game.toml", c.text);
        std::string expected = c.error;
        // The path is known only once the file is written, so it is filled in here. One
        // replacement is enough, as no expected text holds more than one "@".
        if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, file.string());
        Args args;
        std::string error;
        EXPECT_FALSE(load(dir, args, error));
        // A trailing space marks the expected text as a prefix, for parser errors whose ending is
        // the library's own. Other messages must match to the last character.
        if (expected.back() == ' ') {
            EXPECT_EQ(error.substr(0, expected.size()), expected) << error;  // the library's description follows
            EXPECT_GT(error.size(), expected.size());
        } else {
            EXPECT_EQ(error, expected);
        }
    }
}

// Values are applied in file order and not rolled back: [game] before the bad type stays set,
// [audio] after it is not reached. After a failed load, Args may be half filled.
TEST(SessionToml, FieldsBeforeAnErrorStaySet) {
    TempDir dir;
    dir.write("game.toml", "[game]\nshort_name = \"first\"\n[save]\ntype = \"bogus\"\n[audio]\nshadow = true\n");
    Args args;
    std::string error;
    EXPECT_FALSE(load(dir, args, error));
    EXPECT_EQ(args.short_name, "first");
    EXPECT_FALSE(args.audio_shadow);
}

// Up to three overlays from config/ follow game.toml: region, short name with region, then the
// same with the underscores dropped from the short name (my_game, mygame). Later files override
// earlier ones key by key, so the width and the shadow flag survive from the first two. The region
// comes from game.toml alone: "eur" in an overlay does not bring in eur.toml.
TEST(SessionToml, RegionalOverlaysInOrderWhenPresent) {
    TempDir dir;
    dir.write("game.toml", "[game]\nshort_name = \"my_game\"\ndefault_region = \"usa\"\n[video]\nscreen = \"main\"\n");
    dir.write("config/usa.toml", "[video]\nscreen = \"usa\"\nwidescreen = 1\n[game]\ndefault_region = \"eur\"\n");
    dir.write("config/my_game_usa.toml", "[video]\nscreen = \"my_game_usa\"\n[audio]\nshadow = true\n");
    dir.write("config/mygame_usa.toml", "[video]\nscreen = \"mygame_usa\"\n");
    dir.write("config/eur.toml", "[video]\nscreen = \"eur\"\n");
    Args args;
    std::string error;
    ASSERT_TRUE(load(dir, args, error)) << error;
    EXPECT_EQ(args.screen, "mygame_usa");
    // widescreen = 1 from usa.toml gives 240 + 2 * 1.
    EXPECT_EQ(args.view_width, 242);
    EXPECT_TRUE(args.audio_shadow);

    // With two of the three overlays gone, the load passes over the gaps and the remaining one
    // still applies.
    fs::remove(dir / "config/mygame_usa.toml");
    fs::remove(dir / "config/usa.toml");
    Args partial;
    ASSERT_TRUE(load(dir, partial, error)) << error;
    EXPECT_EQ(partial.screen, "my_game_usa");
    EXPECT_EQ(partial.view_width, 240);
}

// The message names the overlay that failed, not game.toml.
TEST(SessionToml, AFailingOverlayStopsTheRest) {
    TempDir dir;
    const fs::path game = dir.write("game.toml", "[game]\ndefault_region = \"jpn\"\nshort_name = \"x\"\n");
    const fs::path bad = dir.write("config/jpn.toml", "[save]\ntype = \"tape\"\n");
    dir.write("config/x_jpn.toml", "[video]\nscreen = \"never\"\n");
    Args args;
    std::string error;
    EXPECT_FALSE(load(dir, args, error));
    EXPECT_EQ(error, "invalid [save].type value \"tape\" in " + bad.string() +
                         " (expected sram|eeprom|flash512|flash1m)");
    // x_jpn.toml comes after the bad file and would have set this to "never".
    EXPECT_EQ(args.screen, "");
}

// Joined naively, "../evil" would give config/../evil_usa.toml, which is the file written beside
// game.toml below. That overlay is skipped, while the plain region overlay still loads.
TEST(SessionToml, OverlayNamesCannotLeaveTheConfigFolder) {
    TempDir dir;
    dir.write("game.toml", "[game]\nshort_name = \"../evil\"\ndefault_region = \"usa\"\n");
    dir.write("config/usa.toml", "[video]\nscreen = \"usa\"\n");
    dir.write("evil_usa.toml", "[video]\nscreen = \"escaped\"\n");
    Args args;
    std::string error;
    ASSERT_TRUE(load(dir, args, error)) << error;
    EXPECT_EQ(args.screen, "usa");
    // The odd name is refused only as part of a file name; the field itself keeps it.
    EXPECT_EQ(args.short_name, "../evil");

    // The same check for the region: config/../usa.toml would be the usa.toml written next.
    dir.write("game.toml", "[game]\ndefault_region = \"../usa\"\n");
    dir.write("usa.toml", "[video]\nscreen = \"escaped\"\n");
    Args region;
    ASSERT_TRUE(load(dir, region, error)) << error;
    EXPECT_EQ(region.screen, "");
}

TEST(SessionToml, MissingUnreadableAndCartridgeFiles) {
    TempDir dir;
    const fs::path cwd = fs::current_path();
    // Without a config_path the loader looks in the current directory, so the test steps into the
    // empty folder.
    fs::current_path(dir.path());
    Args defaults;
    std::string error;
    EXPECT_TRUE(vantle::load_config(defaults, &error));  // no game.toml here: normal
    // The current directory belongs to the whole process and must be put back. The check above is
    // an EXPECT, not an ASSERT, so a failure still reaches this line.
    fs::current_path(cwd);

    Args named;
    named.config_path = (dir / "other.toml").string();
    EXPECT_FALSE(vantle::load_config(named, &error));
    EXPECT_EQ(error, "config file does not exist: " + named.config_path);

    // A folder exists but cannot be read as a file, so it gets a different message from a missing
    // path.
    fs::create_directory(dir / "folder.toml");
    Args folder;
    folder.config_path = (dir / "folder.toml").string();
    EXPECT_FALSE(vantle::load_config(folder, &error));
    EXPECT_EQ(error, "could not open config " + folder.config_path);

    // The byte 0xFF cannot occur in UTF-8. The file is really written, so the name is what gets
    // refused, not its absence.
    const std::string bad_name = (dir / "bad\xff.toml").string();
    dir.write("bad\xff.toml", "[game]\n");
    Args bad_utf8;
    bad_utf8.config_path = bad_name;
    EXPECT_FALSE(vantle::load_config(bad_utf8, &error));
    EXPECT_EQ(error, "invalid UTF-8 file path: " + bad_name);

    // The extension alone is enough here, in any letter case, since the content has no cartridge
    // header.
    const fs::path rom = dir.write("Game.GBA", "not even a header");
    Args cartridge;
    cartridge.config_path = rom.string();
    EXPECT_FALSE(vantle::load_config(cartridge, &error));
    EXPECT_EQ(error, rom.string() + " is a cartridge image, not a configuration file; pass it with --rom " +
                         rom.string());
}

TEST(SessionToml, CartridgeByHeaderNamesRom) {
    // Here the content must give the image away, as .bin says nothing. A cartridge header is 0xC0
    // bytes long and holds the fixed value 0x96 at 0xB2.
    std::string image(0xC0, '\0');
    image[3] = static_cast<char>(0xEA);  // B instruction, condition AL
    image[0xB2] = static_cast<char>(0x96);
    TempDir dir;
    const fs::path rom = dir.write("renamed.bin", image);
    Args args;
    args.config_path = rom.string();
    std::string error;
    EXPECT_FALSE(vantle::load_config(args, &error));
    EXPECT_NE(error.find("pass it with --rom"), std::string::npos);
}

// An absolute path ignores the base folder, a relative one is joined to it, and both come out
// normalised. For player files a null or empty name falls back to the default name.
TEST(SessionToml, PathsAndPlayerFiles) {
    EXPECT_EQ(vantle::resolve_config_path("/games/x", "roms/../r.gba"), "/games/x/r.gba");
    EXPECT_EQ(vantle::resolve_config_path("/games/x", "/abs//r.gba"), "/abs/r.gba");
    EXPECT_EQ(vantle::player_config_file("/base", nullptr, "bios.cfg"), fs::path("/base/bios.cfg"));
    EXPECT_EQ(vantle::player_config_file("/base", "", "rom.cfg"), fs::path("/base/rom.cfg"));
    EXPECT_EQ(vantle::player_config_file("/base", "mine.cfg", "rom.cfg"), fs::path("/base/mine.cfg"));
    EXPECT_EQ(vantle::player_config_file("/base", "/etc/x.cfg", "rom.cfg"), fs::path("/etc/x.cfg"));
}

TEST(SessionToml, SessionReadFile) {
    TempDir dir;
    // Filled beforehand to show that reading an empty file succeeds and empties the buffer.
    std::vector<u8> bytes{1, 2, 3};
    std::string error;
    EXPECT_TRUE(vantle::session::read_file(dir.write("empty.sav", "").string(), bytes, error));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(vantle::session::read_file(dir.write("x.sav", "abc").string(), bytes, error));
    EXPECT_EQ(bytes, (std::vector<u8>{'a', 'b', 'c'}));
    EXPECT_FALSE(vantle::session::read_file((dir / "missing.sav").string(), bytes, error));
    EXPECT_EQ(error, "could not open " + (dir / "missing.sav").string());
    // A folder is refused with the same text as a missing file.
    EXPECT_FALSE(vantle::session::read_file(dir.path().string(), bytes, error));
    EXPECT_EQ(error, "could not open " + dir.path().string());
}

}  // namespace
