/*
 * Checks how state files are named and when a suspend state still belongs to the battery save on
 * disk. A save path is turned into a fingerprint: a SHA-1 text, a fixed word, or an empty string
 * when the save cannot be judged. A marker file stores a frame number and the fingerprint of its
 * moment, and it matches only while the save still gives that same fingerprint. The tests that
 * touch files each work in a temporary directory of their own.
 */
#include "session/state_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

std::string read_text(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = testfiles::read_file(path);
    return {bytes.begin(), bytes.end()};
}

TEST(StateFiles, PathsWithAndWithoutAStateDirectory) {
    struct Case {
        std::string state_dir;
        std::string rom;
        std::string slot2;
        std::string slot_minus1;
        std::string suspend;
        std::string marker;
    };
    // With a state directory the expected names carry nothing of the ROM's name. Without one, the
    // files sit beside the ROM and only its last extension is dropped: "roms.d/game.v1.gba" gives
    // "roms.d/game.v1.state2", and a ROM with no extension keeps its whole name.
    const Case cases[] = {
        {"states", "roms/game.gba", "states/state2", "states/state-1", "states/suspend.state", "states/suspend.pending"},
        {"", "roms/game.gba", "roms/game.state2", "roms/game.state-1", "roms/game.suspend.state",
         "roms/game.suspend.pending"},
        {"", "roms/game", "roms/game.state2", "roms/game.state-1", "roms/game.suspend.state",
         "roms/game.suspend.pending"},
        {"", "roms.d/game.v1.gba", "roms.d/game.v1.state2", "roms.d/game.v1.state-1", "roms.d/game.v1.suspend.state",
         "roms.d/game.v1.suspend.pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state_dir + " | " + c.rom);
        EXPECT_EQ(vantle::state_slot_path(c.state_dir, c.rom, 2), c.slot2);
        EXPECT_EQ(vantle::state_slot_path(c.state_dir, c.rom, -1), c.slot_minus1);
        EXPECT_EQ(vantle::suspend_state_path(c.state_dir, c.rom), c.suspend);
        EXPECT_EQ(vantle::suspend_marker_path(c.state_dir, c.rom), c.marker);
    }
}

TEST(StateFiles, BatteryFingerprints) {
    const testfiles::TempDir dir;
    const std::string small = dir.write("small.sav", "battery bytes").string();
    const std::string empty = dir.write("empty.sav", "").string();
    const std::string largest = dir.write("largest.sav", "").string();
    const std::string too_large = dir.write("too_large.sav", "").string();
    // truncate() grows the empty file to the exact length and the added bytes read as zeros, so no
    // large buffer is needed. The two files sit on both sides of the limit: the limit itself is
    // still hashed, one byte more is not.
    ASSERT_EQ(::truncate(largest.c_str(), static_cast<off_t>(vantle::kLargestFingerprintedSave)), 0);
    ASSERT_EQ(::truncate(too_large.c_str(), static_cast<off_t>(vantle::kLargestFingerprintedSave + 1)), 0);
    struct Case {
        std::string path;
        std::string expected;
    };
    // An absent file and an empty one must stay distinct: the first gives the word "missing", the
    // second the digest of zero bytes. The empty string means that no fingerprint could be made.
    const Case cases[] = {
        {"", "disabled"},
        {(dir / "absent.sav").string(), "missing"},
        {small, testfiles::sha1sum_of(small)},
        {empty, testfiles::sha1sum_of(empty)},
        {largest, testfiles::sha1sum_of(largest)},
        {too_large, ""},
        {dir.path().string(), ""},  // a directory cannot be read as a save
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Checks the expected value before it is used: a SHA-1 in hex has 40 characters.
        if (!c.expected.empty() && c.expected != "disabled" && c.expected != "missing") {
            ASSERT_EQ(c.expected.size(), 40u);
        }
        EXPECT_EQ(vantle::suspend_battery_fingerprint(c.path), c.expected);
    }
}

TEST(StateFiles, MarkerWrittenForAKnownSaveMatchesUntilTheSaveChanges) {
    const testfiles::TempDir dir;
    const std::string battery = dir.write("game.sav", "first").string();
    const std::string marker = (dir / "suspend.pending").string();
    ASSERT_TRUE(vantle::write_suspend_marker(marker, battery, 1234));
    EXPECT_EQ(read_text(marker), "1234\n" + testfiles::sha1sum_of(battery) + "\n");
    EXPECT_TRUE(vantle::suspend_marker_matches_battery(marker, battery));
    // Only the save changes here. The marker still holds the digest of "first", so it must stop
    // matching.
    dir.write("game.sav", "second");
    EXPECT_FALSE(vantle::suspend_marker_matches_battery(marker, battery));
}

TEST(StateFiles, UnknownFingerprintWritesNoMarker) {
    const testfiles::TempDir dir;
    const std::string battery = dir.write("game.sav", "").string();
    ASSERT_EQ(::truncate(battery.c_str(), static_cast<off_t>(vantle::kLargestFingerprintedSave + 1)), 0);
    // The old marker text shows whether a refused write touches the file. The fingerprint has to
    // be known before the marker is opened for writing, or "7\nkept\n" would be lost.
    const std::string marker = dir.write("suspend.pending", "7\nkept\n").string();
    EXPECT_FALSE(vantle::write_suspend_marker(marker, battery, 9));
    EXPECT_EQ(read_text(marker), "7\nkept\n");
    // An empty battery path has the known fingerprint "disabled", so this failure comes from the
    // directory that does not exist.
    EXPECT_FALSE(vantle::write_suspend_marker((dir / "no-such-dir" / "m").string(), "", 9));
}

TEST(StateFiles, MarkerMatching) {
    const testfiles::TempDir dir;
    const std::string battery = dir.write("game.sav", "bytes").string();
    const std::string digest = testfiles::sha1sum_of(battery);
    const std::string absent = (dir / "absent.sav").string();
    struct Case {
        const char* name;
        std::string marker_text;  // empty: no marker file
        std::string battery_path;
        bool matches;
    };
    // A match needs plain decimal digits that fit 64 bits on the first line and exactly the
    // current fingerprint on the second. The frame must be readable but its value is not compared:
    // 999999 passes, while 99999999999999999999 exceeds the 64-bit maximum of 18446744073709551615
    // and fails.
    const Case cases[] = {
        {"current digest", "10\n" + digest + "\n", battery, true},
        {"frame not compared", "999999\n" + digest + "\n", battery, true},
        {"disabled without a path", "10\ndisabled\n", "", true},
        {"disabled once a path exists", "10\ndisabled\n", battery, false},
        {"missing while absent", "10\nmissing\n", absent, true},
        {"missing once the file exists", "10\nmissing\n", battery, false},
        {"stale digest", "10\n" + std::string(40, '0') + "\n", battery, false},
        {"garbage first line", "ten\n" + digest + "\n", battery, false},
        {"signed first line", "-10\n" + digest + "\n", battery, false},
        {"plus sign", "+10\n" + digest + "\n", battery, false},
        {"too large for 64 bits", "99999999999999999999\n" + digest + "\n", battery, false},
        {"one line only", "10\n", battery, false},
        {"empty file", "", battery, false},
        {"digest with extra text", "10\n" + digest + "x\n", battery, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file, so the row with empty text tests a marker of zero
        // bytes. A marker that does not exist is checked after the loop.
        const std::string marker = dir.write("suspend.pending", c.marker_text).string();
        EXPECT_EQ(vantle::suspend_marker_matches_battery(marker, c.battery_path), c.matches);
    }
    EXPECT_FALSE(vantle::suspend_marker_matches_battery((dir / "none.pending").string(), battery));
}

TEST(StateFiles, RemovingTheMarkerIgnoresAMissingFile) {
    const testfiles::TempDir dir;
    const std::string marker = dir.write("suspend.pending", "1\nmissing\n").string();
    vantle::remove_suspend_marker_file(marker);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The second call finds nothing to remove and only has to return normally.
    vantle::remove_suspend_marker_file(marker);
}

}  // namespace
