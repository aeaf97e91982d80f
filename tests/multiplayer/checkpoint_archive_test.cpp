// The paired checkpoint archive: written and read back, each refused field of the reader, the
// files the loader refuses without blocking, occupied staging names in a fresh process, and a
// failure at every step of the store leaving the previous file and no staging file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_ops.h"
#include "gba/digest.h"
#include "multiplayer/checkpoint_archive.h"

// POSIX leaves the declaration of this variable to the program. The spawning test copies it to
// build the child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vantle::GbaConfirmedCheckpoint;

constexpr const char* kIdentity = "match qel 2p";
// Tells the child process which folder to fill; the parent test sets it only in the environment it
// passes on.
constexpr const char* kChildVariable = "VANTLE_CHECKPOINT_STAGING_DIR";

// The state length matters to the tests below: 5000 is 0x1388, stored as bytes 0x88, 0x13, 0, 0,
// and the reader cases edit single bytes of it. The contents run 11, 48, 85 and so on, modulo 256.
GbaConfirmedCheckpoint sample_checkpoint() {
    GbaConfirmedCheckpoint c;
    c.tick = 4321;
    for (u32 i = 0; i < 5000; ++i) c.state.push_back(static_cast<u8>(i * 37 + 11));
    return c;
}

// The covered bytes with a correct trailer.
std::vector<u8> sealed(std::vector<u8> covered) {
    // The digest covers every byte before it. Sealing again after an edit lets a broken field get
    // past the checksum and reach the check meant for it.
    const gba::Sha1Digest d = gba::sha1(covered.data(), covered.size());
    covered.insert(covered.end(), d.bytes.begin(), d.bytes.end());
    return covered;
}

// Drops the 20-byte trailer, so the archive passed in must have at least that many bytes.
std::vector<u8> unsealed(const std::vector<u8>& archive) { return {archive.begin(), archive.end() - 20}; }

// The stream is a temporary, so the file is written out and closed by the end of the statement,
// before a test goes on to load it.
void write_file(const fs::path& p, const std::vector<u8>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, which differs from the non-empty contents
// the tests expect.
std::vector<u8> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of its own under the system's temporary folder, removed afterwards.
class ScratchDir {
public:
    // mkdtemp replaces the X characters inside the string itself, so it needs a writable buffer.
    // The returned pointer refers to that buffer, and path takes its own copy before the string
    // goes away.
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "gbca-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Lists everything in the folder, so a staging file left behind shows up. The order is
    // unspecified; callers compare a single name or only the count.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        return out;
    }
    fs::path path;
};

TEST(CheckpointArchive, StoredArchiveLoadsBackEqual) {
    ScratchDir dir;
    const GbaConfirmedCheckpoint c = sample_checkpoint();
    const std::vector<u8> archive = vantle::gba_encode_checkpoint_archive(kIdentity, c);
    // An 8-byte header, identity length, identity, tick, state digest, state length, the state and
    // the trailer: 52 + 5000 + 20 = 5072 bytes.
    EXPECT_EQ(archive.size(), 8 + 4 + 12 + 4 + 20 + 4 + 5000 + 20u);
    const std::string target = (dir.path / "match.paired").string();
    // Filled beforehand to show that a successful store clears the message.
    std::string error = "stale";
    ASSERT_TRUE(vantle::gba_store_checkpoint_archive(archive, target, &error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"match.paired"});
    GbaConfirmedCheckpoint back;
    ASSERT_TRUE(vantle::gba_load_checkpoint_archive(target, kIdentity, back, &error)) << error;
    EXPECT_EQ(back.tick, c.tick);
    EXPECT_TRUE(back.state == c.state);

    // Storing again replaces the file.
    GbaConfirmedCheckpoint later = c;
    later.tick = 5000;
    ASSERT_TRUE(vantle::gba_store_checkpoint_archive(vantle::gba_encode_checkpoint_archive(kIdentity, later), target));
    ASSERT_TRUE(vantle::gba_load_checkpoint_archive(target, kIdentity, back));
    EXPECT_EQ(back.tick, 5000u);
    // The trailing slash leaves the path without a filename, so there is no name to store under.
    EXPECT_FALSE(vantle::gba_store_checkpoint_archive(archive, (dir.path / "sub/").string(), &error));
    EXPECT_EQ(error, "checkpoint path has no filename");
}

TEST(CheckpointArchive, TheReaderRefusesEachBrokenField) {
    const std::vector<u8> good = vantle::gba_encode_checkpoint_archive(kIdentity, sample_checkpoint());
    const std::vector<u8> covered = unsealed(good);
    // Changes one covered byte and seals the result again; without that, each such case would stop
    // at the checksum.
    auto changed = [&](std::size_t at, u8 value) {
        std::vector<u8> b = covered;
        b[at] = value;
        return sealed(b);
    };
    // The encoder accepts an empty state, so the refusal has to come from the reader.
    GbaConfirmedCheckpoint empty_state = sample_checkpoint();
    empty_state.state.clear();
    std::vector<u8> altered_trailer = good;
    // Flips one bit of the trailer and does not seal again, which makes this the case for the
    // checksum itself.
    altered_trailer.back() ^= 1;
    std::vector<u8> extra = covered;
    extra.push_back(0);
    std::vector<u8> long_state = covered;
    // The state length sits at offset 48, after the header, identity length, identity, tick and
    // state digest.
    const std::size_t length_at = 8 + 4 + 12 + 4 + 20;
    long_state[length_at + 3] = 0x01;  // 16 MiB + 5000
    std::vector<u8> short_state = covered;
    // 0x1388 becomes 0x1488, so the length says 5256 with only 5000 bytes present.
    short_state[length_at + 1] = 0x14;  // 256 bytes more than there are
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        const char* error;
    };
    // The cuts follow the layout: 26 bytes end inside the tick at 24 to 27, 40 inside the digest
    // at 28 to 47, and 50 inside the state length at 48 to 51. The wrong digest flips all bits of
    // its last byte, so it is sure to differ.
    const Case cases[] = {
        {"19 bytes", std::vector<u8>(19), "invalid paired checkpoint archive size"},
        {"altered trailer", altered_trailer, "paired checkpoint archive checksum mismatch"},
        {"empty state", vantle::gba_encode_checkpoint_archive(kIdentity, empty_state), "invalid paired checkpoint archive"},
        {"other identity", vantle::gba_encode_checkpoint_archive("match qel 3p", sample_checkpoint()),
         "program identity mismatch"},
        {"three bytes", sealed({'G', 'B', 'C'}), "truncated simulation state"},
        {"other magic", changed(0, 'X'), "simulation state identity mismatch"},
        {"no version", sealed({'G', 'B', 'C', 'A', 1}), "truncated simulation state"},
        {"version 2", changed(4, 2), "simulation state identity mismatch"},
        {"a padding byte set", changed(6, 1), "simulation state identity mismatch"},
        {"identity length beyond the bound", changed(9, 0x10), "state vector exceeds bound"},
        {"no tick", sealed(std::vector<u8>(covered.begin(), covered.begin() + 26)), "truncated simulation state"},
        {"digest cut", sealed(std::vector<u8>(covered.begin(), covered.begin() + 40)), "truncated simulation state"},
        {"no state length", sealed(std::vector<u8>(covered.begin(), covered.begin() + 50)), "truncated simulation state"},
        {"state above 8 MiB", sealed(long_state), "state vector exceeds bound"},
        {"state longer than the rest", sealed(short_state), "truncated state vector"},
        {"a byte after the state", sealed(extra), "invalid paired checkpoint archive"},
        {"state digest wrong", changed(length_at - 1, covered[length_at - 1] ^ 0xFF), "invalid paired checkpoint archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbaConfirmedCheckpoint out;
        // A marker value: if the reader wrote the tick before finishing its checks, 77 would be
        // gone.
        out.tick = 77;
        std::string error;
        EXPECT_FALSE(vantle::gba_decode_checkpoint_archive(c.bytes, kIdentity, out, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out.tick, 77u) << "a refused archive leaves the checkpoint";
        EXPECT_TRUE(out.state.empty());
    }
}

TEST(CheckpointArchive, TheLoaderTakesRegularFilesOfAnArchiveSizeOnly) {
    ScratchDir dir;
    const fs::path fifo = dir.path / "fifo.paired";
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did this
    // would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir.path / "folder.paired";
    fs::create_directory(folder);
    const fs::path empty = dir.path / "empty.paired";
    write_file(empty, {});
    const fs::path huge = dir.path / "huge.paired";
    write_file(huge, std::vector<u8>(8389709));
    const fs::path largest = dir.path / "largest.paired";
    // The largest accepted size, one byte below the refused one. It passes the size check, and so
    // fails later, at the checksum.
    write_file(largest, std::vector<u8>(8389708));
    struct Case {
        const char* what;
        fs::path path;
        const char* error;
    };
    const Case cases[] = {
        {"a FIFO without a writer", fifo, "cannot open paired checkpoint"},
        {"a directory", folder, "cannot open paired checkpoint"},
        {"a missing file", dir.path / "none.paired", "cannot open paired checkpoint"},
        {"an empty file", empty, "invalid paired checkpoint file size"},
        {"8,389,709 bytes", huge, "invalid paired checkpoint file size"},
        {"8,389,708 zero bytes", largest, "paired checkpoint archive checksum mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbaConfirmedCheckpoint out;
        std::string error;
        EXPECT_FALSE(vantle::gba_load_checkpoint_archive(c.path.string(), kIdentity, out, &error));
        EXPECT_EQ(error, c.error);
    }
}

// Runs in a process of its own (started by the test below), so its staging sequence starts at 0.
TEST(CheckpointArchive, DISABLED_OccupiedStagingNamesChild) {
    // Set only by the parent test. When this test is run by hand without it, the check below stops
    // before any file is written.
    const char* dir = std::getenv(kChildVariable);
    ASSERT_NE(dir, nullptr);
    const fs::path target = fs::path(dir) / "match.paired";
    // Takes the sixteen names the store will try, numbered 0 to 15. They contain the process id,
    // so they must be made in the process that calls the store.
    for (int i = 0; i < 16; ++i)
        write_file(target.string() + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(i), {1});
    std::string error;
    EXPECT_FALSE(vantle::gba_store_checkpoint_archive(std::vector<u8>{9, 9}, target.string(), &error));
    EXPECT_EQ(error, "checkpoint staging names are occupied");
}

TEST(CheckpointArchive, SixteenOccupiedStagingNamesRefuseTheStore) {
    ScratchDir dir;
    const fs::path target = dir.path / "match.paired";
    const std::vector<u8> old = {1, 2, 3, 4};
    write_file(target, old);
    // Has to outlive the spawn call, because the environment list holds a pointer into this string
    // and not a copy.
    const std::string variable = std::string(kChildVariable) + "=" + dir.path.string();
    // On Linux this link names the running executable, so the child is the same test program.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CheckpointArchive.DISABLED_OccupiedStagingNamesChild";
    // Tests with the DISABLED_ prefix are skipped even when the filter names them, unless this
    // flag is given.
    std::string disabled = "--gtest_also_run_disabled_tests";
    // posix_spawn takes non-const character pointers and a list ended by null, which is why the
    // strings above are not const.
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    pid_t child = 0;
    // Returns an error number directly instead of setting errno, so 0 means the child was started.
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child exited normally, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
    EXPECT_EQ(read_file(target), old);
    // Also shows that the child test ran: a filter that matched nothing would exit with 0 as well,
    // but leave only the target.
    EXPECT_EQ(dir.names().size(), 17u) << "the target and the sixteen names the child made";
}

// One step of the POSIX table fails with EIO (the close after closing).
struct FailingStep {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything and each writes its
    // error code out itself.
    void (*install)(vantle::debug::FileOps&);
    // The start of the expected message, before the colon and the system's error text.
    const char* text;
};

TEST(CheckpointArchive, AFailedStepLeavesThePreviousFileAndNoStagingFile) {
    const FailingStep steps[] = {
        {"create", [](vantle::debug::FileOps& o) { o.open_new = [](const std::string&, int*) { return EIO; }; },
         "create checkpoint staging file"},
        {"write", [](vantle::debug::FileOps& o) { o.write_all = [](int, const void*, std::size_t) { return ENOSPC; }; },
         "write checkpoint"},
        {"flush", [](vantle::debug::FileOps& o) { o.sync = [](int) { return EIO; }; }, "flush checkpoint"},
        {"close",
         [](vantle::debug::FileOps& o) {
             // Closes the descriptor for real before reporting failure, so the test does not leak
             // it.
             o.close = [](int fd) {
                 ::close(fd);
                 return EIO;
             };
         },
         "close checkpoint"},
        {"rename", [](vantle::debug::FileOps& o) { o.rename = [](const std::string&, const std::string&) { return EXDEV; }; },
         "replace paired checkpoint"},
    };
    // Paired with the steps by index, so a new step needs its code at the same position.
    const int codes[] = {EIO, ENOSPC, EIO, EIO, EXDEV};
    const std::vector<u8> archive = vantle::gba_encode_checkpoint_archive(kIdentity, sample_checkpoint());
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        ScratchDir dir;
        const fs::path target = dir.path / "match.paired";
        const std::vector<u8> old = {5, 6, 7};
        write_file(target, old);
        // Each pass starts from a fresh copy of the real table, so exactly one operation fails at
        // a time.
        vantle::debug::FileOps ops = vantle::debug::posix_file_ops();
        steps[i].install(ops);
        // Installs a pointer to a local table. It is taken out again right after the store, before
        // ops goes out of scope and before any check runs.
        vantle::debug::install_file_ops(&ops);
        std::string error;
        const bool stored = vantle::gba_store_checkpoint_archive(archive, target.string(), &error);
        vantle::debug::install_file_ops(nullptr);
        EXPECT_FALSE(stored);
        EXPECT_EQ(error, std::string(steps[i].text) + ": " + vantle::debug::os_error_text(codes[i]));
        EXPECT_EQ(read_file(target), old);
        // Only the target is left, even when the rename failed with a complete staging file
        // already written.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"match.paired"});
    }
}

}  // namespace
