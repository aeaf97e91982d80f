// The "GBCA" archive's layout, its reader, and the file's load and staged store.
#include "multiplayer/checkpoint_archive.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/file_ops.h"
#include "common/file_read.h"
#include "gba/digest.h"
#include "gba/simulation_archive.h"

namespace vantle {

namespace {

// Turns a checkpoint into one checksummed block of bytes and back, and moves that block to and
// from disk. The block holds header, identity, tick, state digest, state length and state, then a
// digest over everything before it. Decoding checks the outer digest first and parses afterwards;
// loading puts a bounded file read in front of that. Storing writes a staging file, flushes and
// closes it, then renames it over the target, so a failed write leaves the previous file in place.
constexpr u8 kMagic[4] = {'G', 'B', 'C', 'A'};
constexpr std::size_t kTrailer = 20;
constexpr std::size_t kWritePiece = 0x100000;

// Shared by the whole process, so two stores running at once draw different numbers; the process
// id in the name keeps processes apart.
std::atomic<u64> g_staging_sequence{0};

bool refuse(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

std::string system_text(const char* operation, int code) {
    return std::string(operation) + ": " + debug::os_error_text(code);
}

// Reads the covered bytes (all but the trailer); throws with the reader's texts.
GbaConfirmedCheckpoint read_covered(std::span<const u8> covered, std::string_view identity) {
    if (covered.size() < 4) gba::archive_fault("truncated simulation state");
    if (std::memcmp(covered.data(), kMagic, 4) != 0) gba::archive_fault("simulation state identity mismatch");
    if (covered.size() < 8) gba::archive_fault("truncated simulation state");
    // Matches the u8 1, u8 0 and u16 0 that the encoder writes after the magic.
    if (covered[4] != 1 || covered[5] != 0 || covered[6] != 0 || covered[7] != 0)
        gba::archive_fault("simulation state identity mismatch");
    gba::SimulationArchive<true> in(covered.data() + 8, covered.size() - 8);
    in.text_identity(identity);
    u32 tick = 0;
    gba::Sha1Digest digest;
    u32 length = 0;
    in.value(tick);
    // At least 24 bytes are needed here: 20 of digest and 4 of length.
    if (covered.size() - 8 - in.consumed() < digest.bytes.size() + 4) gba::archive_fault("truncated simulation state");
    in.region(digest.bytes.data(), digest.bytes.size());
    in.value(length);
    if (length > kCheckpointStateBound) gba::archive_fault("state vector exceeds bound");
    const std::size_t at = 8 + in.consumed();
    if (covered.size() - at < length) gba::archive_fault("truncated state vector");
    // The state must fill the rest exactly and not be empty: with 500 bytes left, a length of 499
    // or 0 is refused here, and 501 was refused above.
    if (covered.size() - at != length || length == 0 || gba::sha1(covered.data() + at, length) != digest)
        throw std::invalid_argument("invalid paired checkpoint archive");
    return {tick, std::vector<u8>(covered.begin() + static_cast<std::ptrdiff_t>(at), covered.end())};
}

}  // namespace

std::vector<u8> gba_encode_checkpoint_archive(std::string_view identity, const GbaConfirmedCheckpoint& checkpoint) {
    gba::SimulationArchive<false> out(checkpoint.state.size() + 1200);
    out.region(kMagic, 4);
    out.value(u8{1});
    out.value(u8{0});
    out.value(u16{0});
    out.text_identity(identity);
    out.value(checkpoint.tick);
    const gba::Sha1Digest state_digest = gba::sha1(checkpoint.state.data(), checkpoint.state.size());
    out.region(state_digest.bytes.data(), state_digest.bytes.size());
    out.vector(checkpoint.state, kCheckpointStateBound);
    std::vector<u8> bytes = out.take();
    // Taken before the trailer is appended, because a digest cannot cover itself; the decoder
    // hashes the same range.
    const gba::Sha1Digest whole = gba::sha1(bytes.data(), bytes.size());
    bytes.insert(bytes.end(), whole.bytes.begin(), whole.bytes.end());
    return bytes;
}

bool gba_decode_checkpoint_archive(std::span<const u8> bytes, std::string_view identity,
                                   GbaConfirmedCheckpoint& checkpoint, std::string* error) {
    // The lower bound also keeps the subtraction below from wrapping.
    if (bytes.size() < kTrailer || bytes.size() > kCheckpointArchiveMax)
        return refuse(error, "invalid paired checkpoint archive size");
    const std::span<const u8> covered = bytes.first(bytes.size() - kTrailer);
    const gba::Sha1Digest whole = gba::sha1(covered.data(), covered.size());
    if (std::memcmp(whole.bytes.data(), bytes.data() + covered.size(), kTrailer) != 0)
        return refuse(error, "paired checkpoint archive checksum mismatch");
    try {
        // The caller's checkpoint is assigned only once the whole block has passed, so a refusal
        // leaves it unchanged.
        checkpoint = read_covered(covered, identity);
    } catch (const std::exception& e) {
        return refuse(error, e.what());
    }
    if (error != nullptr) error->clear();
    return true;
}

bool gba_load_checkpoint_archive(const std::string& path, std::string_view identity,
                                 GbaConfirmedCheckpoint& checkpoint, std::string* error) {
    fileio::UniqueFd fd;
    u64 size = 0;
    if (fileio::open_regular(path, fd, size) != fileio::OpenResult::Ok)
        return refuse(error, "cannot open paired checkpoint");
    // The limit is applied before the buffer is allocated, so an oversized file costs no memory.
    if (size == 0 || size > kCheckpointArchiveMax) return refuse(error, "invalid paired checkpoint file size");
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    if (!fileio::read_exact_at(fd.get(), bytes.data(), size, 0)) return refuse(error, "short checkpoint read");
    return gba_decode_checkpoint_archive(bytes, identity, checkpoint, error);
}

bool gba_store_checkpoint_archive(std::span<const u8> archive, const std::string& path, std::string* error) {
    const std::filesystem::path target(path);
    if (!target.has_filename()) return refuse(error, "checkpoint path has no filename");
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    // The staging file sits beside the target because a rename works only within one filesystem; a
    // target /x/b gives a name like /x/b.tmp-4242-0.
    const std::string base = (ec ? target : absolute).string() + ".tmp-" + std::to_string(::getpid()) + "-";
    const debug::FileOps& ops = debug::file_ops();

    std::string staging;
    int fd = -1;
    for (u32 attempt = 0;; ++attempt) {
        if (attempt == kCheckpointStagingNames) return refuse(error, "checkpoint staging names are occupied");
        staging = base + std::to_string(g_staging_sequence.fetch_add(1));
        const int code = ops.open_new(staging, &fd);
        if (code == 0) break;
        // An existing name leads to a try with the next number; another error ends the store at
        // once.
        if (code != EEXIST) return refuse(error, system_text("create checkpoint staging file", code));
    }
    // From here a failure closes (unless the close itself failed) and removes the staging file.
    auto abandon = [&](const std::string& text, bool open) {
        if (open) ops.close(fd);
        ops.remove(staging);
        return refuse(error, text);
    };
    for (std::size_t at = 0; at < archive.size(); at += kWritePiece) {
        const std::size_t piece = std::min(kWritePiece, archive.size() - at);
        if (const int code = ops.write_all(fd, archive.data() + at, piece); code != 0)
            return abandon(system_text("write checkpoint", code), true);
    }
    // Flushed before the rename, so that the target name does not come to refer to data that has
    // not reached the disk.
    if (const int code = ops.sync(fd); code != 0) return abandon(system_text("flush checkpoint", code), true);
    if (const int code = ops.close(fd); code != 0) return abandon(system_text("close checkpoint", code), false);
    if (const int code = ops.rename(staging, path); code != 0)
        return abandon(system_text("replace paired checkpoint", code), false);
    // The staging name is gone after the rename, so there is nothing to abandon; a failure here
    // returns false although the new file is already in place.
    if (const int code = ops.sync_directory(debug::parent_directory(path)); code != 0)
        return refuse(error, system_text("replace paired checkpoint", code));
    if (error != nullptr) error->clear();
    return true;
}

}  // namespace vantle
