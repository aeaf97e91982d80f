// Mod-state sidecar slots: keys, directories, the file layout with zlib's checksum, backups,
// and what each outcome of a write leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "debug/mod_state_sidecar.h"
#include "recording_file_ops.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vantle::debug::canonical_mod_slot_key;
using vantle::debug::read_mod_state_slot;
using vantle::debug::write_mod_state_slot;
namespace fs = std::filesystem;

// If the function reported success without writing its output, the result would be "unchanged" and
// no row would match.
std::string key_result(const std::string& key) {
    std::string out = "unchanged";
    std::string error;
    return canonical_mod_slot_key(key, &out, &error) ? out : error;
}

// A key has 1 to 48 characters from letters, digits, dash and underscore, starts with a letter or
// digit, and is folded to lowercase. The row "-a.b" breaks two rules and shows that characters are
// checked before the first position.
TEST(ModStateSidecar, SlotKeys) {
    const struct {
        std::string key;
        std::string result;
    } rows[] = {
        {"Slot-A_1", "slot-a_1"},
        {std::string(48, 'k'), std::string(48, 'k')},
        {std::string(49, 'k'), "mod state: invalid slot key"},
        {"", "mod state: invalid slot key"},
        {"a.b", "mod state: slot key contains unsafe characters"},
        {"a b", "mod state: slot key contains unsafe characters"},
        {"a/b", "mod state: slot key contains unsafe characters"},
        {"-abc", "mod state: slot key must start alphanumeric"},
        {"_abc", "mod state: slot key must start alphanumeric"},
        {"-a.b", "mod state: slot key contains unsafe characters"},
    };
    for (const auto& row : rows) EXPECT_EQ(key_result(row.key), row.result) << row.key;
    std::string error;
    // The key is valid here, so the refusal comes from the null output alone.
    EXPECT_FALSE(canonical_mod_slot_key("abc", nullptr, &error));
    EXPECT_EQ(error, "mod state: invalid slot key");
    // With no error string to fill, the refusal is given by the return value only.
    EXPECT_FALSE(canonical_mod_slot_key("a.b", nullptr, nullptr));
}

// Returns the payload on success and the error message on failure, so one comparison covers both.
// The local buffer starts with a byte of its own, so a read that succeeds without storing anything
// would show.
std::string read_result(const std::string& dir, const std::string& key, const std::string& identity,
                        Bytes* out = nullptr) {
    Bytes local{0xEE};
    Bytes* target = out ? out : &local;
    std::string error;
    if (!read_mod_state_slot(dir, key, identity, target, &error)) return error;
    return std::string(target->begin(), target->end());
}

bool write(const std::string& dir, const std::string& key, const std::string& identity, const std::string& payload,
           std::string* error = nullptr) {
    return write_mod_state_slot(dir, key, identity, Bytes(payload.begin(), payload.end()), error);
}

// A drive letter and colon with no slash after it depends on that drive's current directory, so
// both reading and writing refuse it.
TEST(ModStateSidecar, DriveRelativeDirectoriesAreRefused) {
    testfiles::TempDir dir;
    const fs::path old = fs::current_path();
    // Relative directories are resolved against the current directory. Moving into the temporary
    // one keeps the folders created here inside it.
    fs::current_path(dir.path());
    for (const std::string d : {"C:", "c:saves"}) {
        std::string error;
        EXPECT_FALSE(write(d, "k", "id", "p", &error)) << d;
        EXPECT_EQ(error, "mod state: drive-relative sidecar directory rejected");
        EXPECT_EQ(read_result(d, "k", "id"), "mod state: drive-relative sidecar directory rejected");
    }
    // With a root, without a drive, or relative: accepted (on this system they are plain paths).
    for (const std::string& d : std::vector<std::string>{"C:/saves", "C:\\saves", (dir / "rooted").string(), "relative"}) {
        EXPECT_TRUE(write(d, "k", "id", "p")) << d;
        EXPECT_EQ(read_result(d, "k", "id"), "p") << d;
    }
    // An empty directory names nothing to create; a read looks in the current directory.
    std::string error;
    EXPECT_FALSE(write("", "k", "id", "p", &error));
    EXPECT_EQ(error, "mod state: cannot create sidecar directory");
    // Puts a valid slot file straight into the current directory, where the read with an empty
    // directory name looks for it.
    fs::copy_file(dir / "relative" / "k.mods", dir / "k.mods");
    EXPECT_EQ(read_result("", "k", "id"), "p");
    // Goes back before the temporary directory is removed at the end of the scope.
    fs::current_path(old);
}

TEST(ModStateSidecar, FileLayoutAndChecksum) {
    testfiles::TempDir dir;
    const std::string d = dir.path().string();
    // With no identity and no payload the file is just its 24-byte header. The key is lowercased
    // in the file name, so "Empty" and "EMPTY" reach the same slot.
    ASSERT_TRUE(write(d, "Empty", "", ""));
    EXPECT_EQ(fs::file_size(dir / "empty.mods"), 24u);
    EXPECT_EQ(read_result(d, "EMPTY", ""), "");

    ASSERT_TRUE(write(d, "slot", "game-v1", "payload"));
    const std::string file = testfiles::read_text(dir / "slot.mods");
    ASSERT_EQ(file.size(), 24u + 7 + 7);
    EXPECT_EQ(file.substr(0, 8), "GBAMODS1");
    Bytes zeroed(file.begin(), file.end());
    // The checksum is stored little-endian in bytes 20 to 23. The top byte is widened first,
    // because shifting a byte of 128 or more by 24 would not fit a signed int.
    const std::uint32_t stored = zeroed[20] | zeroed[21] << 8 | zeroed[22] << 16 | std::uint32_t(zeroed[23]) << 24;
    // The checksum covers the whole file, header included, with its own four bytes taken as zero.
    std::fill_n(zeroed.begin() + 20, 4, 0);
    EXPECT_EQ(stored, ::crc32(0L, zeroed.data(), static_cast<uInt>(zeroed.size())));
    EXPECT_EQ(file.substr(24), "game-v1payload");

    // 256 bytes of identity and 16 MiB of payload are the largest accepted; one byte more of
    // either is refused below.
    const std::string identity256(256, 'i');
    const std::string big(16u << 20, 'p');
    ASSERT_TRUE(write(d, "big", identity256, big));
    EXPECT_EQ(read_result(d, "big", identity256).size(), big.size());
    std::string error;
    EXPECT_FALSE(write(d, "big", identity256 + "i", "x", &error));
    EXPECT_EQ(error, "mod state: sidecar identity or payload too large");
    error.clear();
    EXPECT_FALSE(write(d, "big", "id", big + "p", &error));
    EXPECT_EQ(error, "mod state: sidecar identity or payload too large");
    EXPECT_EQ(read_result(d, "big", identity256).size(), big.size()) << "a refused write keeps the slot";

    // A directory that is a regular file cannot hold sidecars.
    dir.write("plain", "x");
    EXPECT_FALSE(write((dir / "plain").string(), "k", "id", "p", &error));
    EXPECT_EQ(error, "mod state: cannot create sidecar directory");
}

TEST(ModStateSidecar, BackupAndDamagedFiles) {
    testfiles::TempDir dir;
    const std::string d = dir.path().string();
    EXPECT_EQ(read_result(d, "k", "id"), "mod state: no valid sidecar slot");
    // A leftover temporary file is not used for reading, even when the slot has no other file.
    dir.write("k.tmp", "stray");
    EXPECT_EQ(read_result(d, "k", "id"), "mod state: no valid sidecar slot");

    ASSERT_TRUE(write(d, "k", "id", "first"));
    // "K" names the same slot as "k", so this write moves the first file to k.bak and takes its
    // place.
    ASSERT_TRUE(write(d, "K", "id", "second"));
    EXPECT_EQ(read_result(d, "k", "id"), "second");
    EXPECT_FALSE(fs::exists(dir / "k.tmp"));
    const std::string current = testfiles::read_text(dir / "k.mods");
    const std::string backup = testfiles::read_text(dir / "k.bak");
    // The 24-byte header is skipped; identity and payload follow it with nothing between them.
    EXPECT_EQ(backup.substr(24), "idfirst");

    // Any one byte changed makes the current file invalid: the backup answers.
    for (std::size_t at = 0; at < current.size(); ++at) {
        std::string damaged = current;
        // Flipping the lowest bit changes any byte. Damage inside the identity also leads to the
        // backup and not to a mismatch message, so a file must be intact before its identity
        // counts.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        dir.write("k.mods", damaged);
        EXPECT_EQ(read_result(d, "k", "id"), "first") << at;
    }
    // One byte short of a full header.
    dir.write("k.mods", current.substr(0, 23));
    EXPECT_EQ(read_result(d, "k", "id"), "first");
    dir.write("k.mods", current + "x");
    EXPECT_EQ(read_result(d, "k", "id"), "first");

    // A FIFO or a folder in place of the current file is invalid, and reading never blocks.
    fs::remove(dir / "k.mods");
    ASSERT_EQ(::mkfifo((dir / "k.mods").c_str(), 0600), 0);
    EXPECT_EQ(read_result(d, "k", "id"), "first");
    fs::remove(dir / "k.mods");
    fs::create_directory(dir / "k.mods");
    EXPECT_EQ(read_result(d, "k", "id"), "first");
    fs::remove(dir / "k.mods");

    // Identities: the current file's mismatch is final; the backup's has its own message.
    dir.write("k.mods", current);
    EXPECT_EQ(read_result(d, "k", "other"), "mod state: sidecar identity mismatch");
    // With the current file gone, the backup is the file whose identity is compared.
    fs::remove(dir / "k.mods");
    EXPECT_EQ(read_result(d, "k", "other"), "mod state: backup identity mismatch");
    EXPECT_EQ(read_result(d, "k", "id"), "first");
    fs::remove(dir / "k.bak");
    dir.write("k.mods", current);
    ASSERT_TRUE(write(d, "k2", "other", "x"));
    // The renamed file is intact but belongs to another identity; nothing in it ties it to the
    // name k2.
    fs::rename(dir / "k2.mods", dir / "k.mods");
    dir.write("k.bak", current);
    EXPECT_EQ(read_result(d, "k", "id"), "mod state: sidecar identity mismatch") << "even with a matching backup";

    std::string error;
    EXPECT_FALSE(read_mod_state_slot(d, "k", "id", nullptr, &error));
    EXPECT_EQ(error, "mod state: null payload output");
    // A failed read leaves the caller's buffer as it was.
    Bytes kept{1, 2};
    EXPECT_FALSE(read_mod_state_slot(d, "k", "nothing", &kept, &error));
    EXPECT_EQ(kept, (Bytes{1, 2}));
}

struct WriteOutcome {
    const char* name;
    // Maps a file operation to the calls of it that fail, counted from 1 within the write.
    std::map<std::string, std::set<int>> failing;
    // An empty message marks the row in which the write succeeds.
    const char* message;
    const char* current;  // "old", "new" or "<absent>"
    const char* backup;   // "older", "old" or "<absent>"
    const char* temp;     // "new", "partial" or "<absent>"
    const char* next_read;
};

// A write fills and flushes k.tmp, renames the current file to k.bak, renames k.tmp to the current
// name and flushes the directory. For rename, call 1 is therefore the backup and call 2 the
// replacement. A failed backup step leaves no backup, but the current file still answers. After a
// failed directory flush the write reports an error although the new file is in place.
const WriteOutcome kWrites[] = {
    {"write failure", {{"write", {1}}}, "mod state: temporary sidecar write failed", "old", "older", "partial", "old"},
    {"open failure", {{"open", {1}}}, "mod state: temporary sidecar write failed", "old", "older", "<absent>", "old"},
    {"flush failure", {{"fsync", {1}}}, "mod state: temporary sidecar flush failed", "old", "older", "<absent>", "old"},
    {"backup failure", {{"rename", {1}}}, "mod state: cannot make sidecar backup", "old", "<absent>", "<absent>", "old"},
    {"replacement failure", {{"rename", {2}}}, "mod state: atomic sidecar replacement failed (backup retained)",
     "<absent>", "old", "new", "old"},
    {"directory flush failure", {{"fsync-dir", {1}}}, "mod state: sidecar directory fsync failed", "new", "old",
     "<absent>", "new"},
    {"success", {}, "", "new", "old", "<absent>", "new"},
};

TEST(ModStateSidecar, EachWriteOutcomeLeavesItsFiles) {
    for (const WriteOutcome& row : kWrites) {
        testfiles::TempDir dir;
        const std::string d = dir.path().string();
        // Two good writes set the stage: "old" is current and "older" is its backup.
        ASSERT_TRUE(write(d, "k", "id", "older"));
        ASSERT_TRUE(write(d, "k", "id", "old"));
        const auto label = [&](const char* suffix) {
            const fs::path path = dir / (std::string("k") + suffix);
            if (!fs::exists(path)) return std::string("<absent>");
            const std::string text = testfiles::read_text(path);
            // The header takes 24 bytes and the identity "id" two, so the payload starts at 26; a
            // shorter file cannot hold one.
            if (text.size() < 26) return std::string("partial");
            const std::string payload = text.substr(26);
            return payload == "old" || payload == "older" || payload == "new" ? payload : "partial";
        };
        std::string error;
        {
            // The failures are confined to this scope, so the two writes above and the read below
            // use working file operations.
            file_test::Recording recording;
            recording.plan.failing = row.failing;
            // The write is expected to return true exactly when the row has no message.
            EXPECT_EQ(write(d, "k", "id", "new", &error), std::string(row.message).empty()) << row.name;
        }
        EXPECT_EQ(error, row.message) << row.name;
        EXPECT_EQ(label(".mods"), row.current) << row.name;
        EXPECT_EQ(label(".bak"), row.backup) << row.name;
        EXPECT_EQ(label(".tmp"), row.temp) << row.name;
        EXPECT_EQ(read_result(d, "k", "id"), row.next_read) << row.name;
    }
    // A first write leaves no backup; a later one keeps an older backup untouched only when
    // there was no current file.
    testfiles::TempDir dir;
    // No k.mods exists yet, so the write has nothing to move and must leave this backup as it is.
    dir.write("k.bak", "kept");
    fs::create_directories(dir.path());
    ASSERT_TRUE(write(dir.path().string(), "k", "id", "new"));
    EXPECT_EQ(testfiles::read_text(dir / "k.bak"), "kept");
}

}  // namespace
