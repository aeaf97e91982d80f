// State files on disk: the order of the file operations of one save, what each outcome of a
// save leaves behind, and the files a load refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/file_ops.h"
#include "debug/save_state.h"
#include "recording_file_ops.h"
#include "state_fixture.h"
#include "support/temp_dir.h"

namespace {

using file_test::Recording;
using state_test::Bytes;
namespace fs = std::filesystem;

// The marker keeps a missing file apart from an empty one, which reads as "".
std::string contents(const fs::path& path) { return fs::exists(path) ? testfiles::read_text(path) : "<absent>"; }

// The order is what protects the old file. The data is flushed under the temporary name before the
// rename, so the target name never stands for half-written data after a crash. The directory flush
// comes last because it makes the rename itself lasting.
TEST(SaveStateFiles, OneSaveWritesFlushesClosesRenamesAndFlushesTheDirectory) {
    REQUIRE_OPEN_BIOS();
    state_test::Machine m;
    m.run(2);
    testfiles::TempDir dir;
    const std::string target = (dir / "slot1.state").string();
    // Created after the machine has run and checked before the load, so the log holds the
    // operations of this one save.
    Recording recording;
    std::string error;
    ASSERT_TRUE(vantle::debug::save_state(target.c_str(), m.context(), &error)) << error;
    EXPECT_EQ(recording.plan.log, (std::vector<std::string>{"open slot1.state.tmp", "write ", "fsync ", "close ",
                                                            "rename slot1.state.tmp slot1.state", "fsync-dir "}));
    const Bytes on_disk = testfiles::read_file(target);
    EXPECT_EQ(state_test::state_hash(on_disk), m.hash());
    ASSERT_TRUE(vantle::debug::load_state(target.c_str(), m.context(), &error)) << error;
}

// One row gives the files present before a save, the calls that fail during it, and what must be
// left afterwards.
struct SaveOutcome {
    const char* name;
    bool target_before;
    bool backup_before;
    // Maps an operation to the numbers of its calls that fail, counted from 1. {"rename", {1, 3}}
    // lets the second rename through.
    std::map<std::string, std::set<int>> failing;
    bool saved;
    const char* message;  // "" on success; %T temporary, %P target, %B backup
    const char* target_after;  // "old", "new" or "<absent>"
    const char* temp_after;
    const char* backup_after;  // "old", "older" (an earlier backup) or "<absent>"
};

// Fills in the paths, which differ from row to row because each has its own directory. A key is
// replaced until it no longer occurs, so no value may contain its own key.
std::string expand(std::string text, const std::string& dir) {
    const auto replace = [&](const std::string& key, const std::string& value) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    replace("%T", dir + "/s.state.tmp");
    replace("%B", dir + "/s.state.bak");
    replace("%P", dir + "/s.state");
    replace("%D", dir);
    // The planned failures are expected to report EIO, so the message must carry the system's text
    // for that error.
    replace("%E", vantle::debug::os_error_text(EIO));
    return text;
}

// The rename numbers follow the save's steps: 1 puts the temporary file over the target, 2 moves
// the target aside to .bak, 3 tries the temporary file again, and 4 moves the backup back. So {1,
// 3} ends with the old target in place, while {1, 3, 4} leaves it only in .bak. An older backup
// survives when the first rename works and is gone once that has failed. Failures before the
// renames leave no temporary file; failed renames keep it, since it holds the new data.
const SaveOutcome kOutcomes[] = {
    {"first rename", true, true, {}, true, "", "new", "<absent>", "older"},
    {"after moving aside", true, true, {{"rename", {1}}}, true, "", "new", "<absent>", "<absent>"},
    {"cannot open", true, false, {{"open", {1}}}, false, "snapshot: cannot open for write: %T", "old", "<absent>",
     "<absent>"},
    {"write fails", true, false, {{"write", {1}}}, false, "snapshot: write failed: %T", "old", "<absent>", "<absent>"},
    {"close fails", true, false, {{"close", {1}}}, false, "snapshot: write failed: %T", "old", "<absent>", "<absent>"},
    {"fsync fails", true, false, {{"fsync", {1}}}, false, "snapshot: fsync failed: %T", "old", "<absent>", "<absent>"},
    {"target cannot move aside", true, true, {{"rename", {1, 2}}}, false,
     "snapshot: cannot replace %P (%E); new data kept in %T", "old", "new", "<absent>"},
    {"second rename, moved back", true, false, {{"rename", {1, 3}}}, false,
     "snapshot: cannot replace %P (%E); new data kept in %T", "old", "new", "<absent>"},
    {"second rename, move back fails", true, false, {{"rename", {1, 3, 4}}}, false,
     "snapshot: cannot replace %P (%E); new data kept in %T, previous copy in %B", "<absent>", "new", "old"},
    {"second rename, no target", false, true, {{"rename", {1, 2}}}, false,
     "snapshot: cannot replace %P (%E); new data kept in %T", "<absent>", "new", "<absent>"},
    {"directory flush fails", true, false, {{"fsync-dir", {1}}}, false, "snapshot: fsync failed: %D", "new",
     "<absent>", "<absent>"},
};

TEST(SaveStateFiles, EachOutcomeLeavesItsFiles) {
    REQUIRE_OPEN_BIOS();
    state_test::Machine m;
    m.run(2);
    const Bytes fresh = m.save();
    const std::string new_state(fresh.begin(), fresh.end());
    for (const SaveOutcome& row : kOutcomes) {
        // A new directory for each row keeps the leftovers of one outcome out of the next.
        testfiles::TempDir dir;
        const std::string d = dir.path().string();
        if (row.target_before) dir.write("s.state", "old");
        if (row.backup_before) dir.write("s.state.bak", "older");
        std::string error;
        bool saved = false;
        {
            // The inner scope ends the recording with the save, so the planned failures cannot
            // reach anything after it.
            Recording recording;
            recording.plan.failing = row.failing;
            saved = vantle::debug::save_state((dir / "s.state").c_str(), m.context(), &error);
        }
        EXPECT_EQ(saved, row.saved) << row.name;
        EXPECT_EQ(error, expand(row.message, d)) << row.name;
        // Files are named by what they hold, so a mismatch prints a word, not a state.
        const auto label = [&](const fs::path& path) {
            const std::string text = contents(path);
            // The size has to match as well as the first four letters, so a file that was cut
            // short is labelled "partial".
            if (text.size() == new_state.size() && text.compare(0, 4, "GBAS") == 0) return std::string("new");
            return text == "old" || text == "older" || text == "<absent>" ? text : "partial";
        };
        EXPECT_EQ(label(dir / "s.state"), row.target_after) << row.name;
        EXPECT_EQ(label(dir / "s.state.tmp"), row.temp_after) << row.name;
        EXPECT_EQ(label(dir / "s.state.bak"), row.backup_after) << row.name;
    }

    // A failed serialisation touches no file; a missing directory creates nothing.
    testfiles::TempDir dir;
    std::string error;
    // The state is serialised before a file is opened, so an unwired context leaves the directory
    // empty. The is_empty check below covers this save and the next.
    EXPECT_FALSE(vantle::debug::save_state((dir / "s.state").c_str(), vantle::debug::SnapshotContext{}, &error));
    EXPECT_EQ(error, "snapshot: bus/ppu not wired");
    const std::string nested = (dir / "no" / "s.state").string();
    EXPECT_FALSE(vantle::debug::save_state(nested.c_str(), m.context(), &error));
    EXPECT_EQ(error, "snapshot: cannot open for write: " + nested + ".tmp");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(vantle::debug::save_state(nested.c_str(), m.context(), nullptr));
    EXPECT_FALSE(vantle::debug::save_state("", m.context(), &error));
    EXPECT_EQ(error, "snapshot: cannot open for write: ");
    // Adding the suffix to an empty path would name a file ".tmp" in the working directory, so its
    // absence is checked there.
    EXPECT_FALSE(fs::exists(".tmp"));
}

TEST(SaveStateFiles, LoadRefusesWhatIsNoStateFile) {
    REQUIRE_OPEN_BIOS();
    state_test::Machine m;
    m.run(2);
    testfiles::TempDir dir;
    const Bytes state = m.save();
    const std::string hash = m.hash();
    const std::string empty = dir.write("empty.state", "").string();
    const std::string missing = (dir / "missing.state").string();
    const std::string folder = (dir / "folder").string();
    fs::create_directory(folder);
    // Opening a pipe for reading normally waits for a writer, and there is none here. A loader
    // that opened it that way would hang the test instead of failing it.
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.write("huge.state", "GBAS").string();
    // Growing the file sets its length one byte over the limit without writing that much data.
    fs::resize_file(huge, vantle::debug::kLargestStateFile + 1);
    std::string trailing_bytes(state.begin(), state.end());
    trailing_bytes.push_back('\0');
    const std::string trailing = dir.write("trailing.state", trailing_bytes).string();
    // The temporary file an interrupted save left is never read in place of the target.
    dir.write("missing.state.tmp", std::string(state.begin(), state.end()));

    // The first five messages name the path, because the file itself is refused. The last file can
    // be read, so its error comes from the container check and has no path.
    const struct {
        std::string path;
        std::string message;
    } rows[] = {
        {missing, "snapshot: cannot open for read: " + missing},
        {empty, "snapshot: empty/unreadable: " + empty},
        {folder, "snapshot: cannot open for read: " + folder},
        {fifo, "snapshot: cannot open for read: " + fifo},
        {huge, "snapshot: file too large: " + huge},
        {trailing, "snapshot: trailing container data"},
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_FALSE(vantle::debug::load_state(row.path.c_str(), m.context(), &error)) << row.path;
        EXPECT_EQ(error, row.message);
        EXPECT_FALSE(vantle::debug::load_state(row.path.c_str(), m.context(), nullptr));
    }
    // One check after the loop is enough, since a change made by one of the refused loads would
    // still show here.
    EXPECT_EQ(m.hash(), hash);
}

}  // namespace
