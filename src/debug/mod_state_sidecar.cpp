// Sidecar file, little-endian, no padding:
//   0 "GBAMODS1" | 8 format u32 = 1 | 12 identity length u32 (<= 256)
//   16 payload length u32 (<= 16 MiB) | 20 CRC-32 of the file with this field zero
//   24 identity | payload
// Files of a slot: KEY.mods (current), KEY.bak (what the last write replaced), KEY.tmp (a write
// under way; never read).
#include "debug/mod_state_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/file_read.h"
#include "common/file_ops.h"
#include "gba/digest.h"

namespace vantle::debug {

namespace {

// Stores one payload per slot in a checksummed file and reads it back only for the identity it was
// written with. A write checks its arguments, builds the whole image in memory, flushes it to a
// temporary file, moves the current file to the backup name and then renames the temporary file
// into place. A read tries the current file and then the backup, passing each through the same
// size, header, checksum and identity tests. The steps share no state in memory, so the order of
// the renames is what keeps a slot readable.
constexpr char kMagic[8] = {'G', 'B', 'A', 'M', 'O', 'D', 'S', '1'};
constexpr std::uint32_t kFormat = 1;
constexpr std::size_t kHeaderBytes = 24;
constexpr std::size_t kChecksumAt = 20;
// Comes to 24 + 256 + 16777216 = 16777496 bytes, which bounds what a reader allocates.
constexpr std::size_t kLargestFile = kHeaderBytes + kMaxSidecarIdentity + kMaxSidecarPayload;

// The reader falls back to the backup on missing and invalid, but stops on identity_mismatch,
// which means a sound file that belongs to something else.
enum class SidecarRead { read, missing, invalid, identity_mismatch };

bool fail(std::string* error, const char* message) {
    if (error) *error = message;
    return false;
}

// True for "C:" and "C:saves", which depend on a drive's own current directory; false for
// "C:/saves" and "saves".
bool is_drive_relative_path(const std::string& path) {
    if (path.size() < 2) return false;
    const char drive = path[0];
    const bool letter = (drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z');
    if (!letter || path[1] != ':') return false;
    return path.size() == 2 || (path[2] != '/' && path[2] != '\\');
}

// Each byte is widened before its shift, because a plain byte would promote to signed int and a
// shift by 24 could reach the sign bit. Bytes 01 02 00 00 give 1 + 512 = 513.
std::uint32_t le32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Takes the image by value, so clearing the field leaves the caller's stored checksum there to
// compare with. The image must hold at least the 24 header bytes.
std::uint32_t checksum_of(std::vector<std::uint8_t> image) {
    put_le32(image.data() + kChecksumAt, 0);
    return gba::crc32(image.data(), image.size());
}

// The whole file when it is a regular file of a size a sidecar can have; opened without
// blocking, so a FIFO in its place cannot hang the reader.
SidecarRead read_file_image(const std::string& path, std::vector<std::uint8_t>& image) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return SidecarRead::missing;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return SidecarRead::invalid;
    // Type and size come from the open descriptor, not from the earlier lstat, so they describe
    // the file actually read even if the path was replaced in between. The lower bound lets the
    // caller read header fields without further checks.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= static_cast<off_t>(kHeaderBytes) &&
              info.st_size <= static_cast<off_t>(kLargestFile);
    if (ok) {
        image.resize(static_cast<std::size_t>(info.st_size));
        ok = fileio::read_exact_at(fd, image.data(), image.size(), 0);
    }
    ::close(fd);
    return ok ? SidecarRead::read : SidecarRead::invalid;
}

SidecarRead read_sidecar_file(const std::string& path, const std::string& identity, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> image;
    const SidecarRead opened = read_file_image(path, image);
    if (opened != SidecarRead::read) return opened;
    const std::uint32_t identity_length = le32(image.data() + 12);
    const std::uint32_t payload_length = le32(image.data() + 16);
    // Both lengths are capped before they are added, and the sum must equal the file size:
    // identity 10 and payload 100 need exactly 134 bytes. Truncated and over-long files both fail.
    if (std::memcmp(image.data(), kMagic, sizeof kMagic) != 0 || le32(image.data() + 8) != kFormat ||
        identity_length > kMaxSidecarIdentity || payload_length > kMaxSidecarPayload ||
        image.size() != kHeaderBytes + identity_length + payload_length) {
        return SidecarRead::invalid;
    }
    // Tested before the identity, so a damaged identity counts as invalid and lets the backup be
    // tried, rather than ending the read as a mismatch.
    if (checksum_of(image) != le32(image.data() + kChecksumAt)) return SidecarRead::invalid;
    const auto* stored = image.data() + kHeaderBytes;
    if (identity_length != identity.size() || std::memcmp(stored, identity.data(), identity.size()) != 0) {
        return SidecarRead::identity_mismatch;
    }
    out.assign(stored + identity_length, stored + identity_length + payload_length);
    return SidecarRead::read;
}

// The header starts zero-filled, so the CRC is taken with its own field at zero, just as
// checksum_of does on reading. The caller must have checked both sizes against their limits.
std::vector<std::uint8_t> sidecar_image(const std::string& identity, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> image(kHeaderBytes);
    std::memcpy(image.data(), kMagic, sizeof kMagic);
    put_le32(image.data() + 8, kFormat);
    put_le32(image.data() + 12, static_cast<std::uint32_t>(identity.size()));
    put_le32(image.data() + 16, static_cast<std::uint32_t>(payload.size()));
    image.insert(image.end(), identity.begin(), identity.end());
    image.insert(image.end(), payload.begin(), payload.end());
    put_le32(image.data() + kChecksumAt, gba::crc32(image.data(), image.size()));
    return image;
}

// An empty directory gets no slash, which would otherwise turn the relative name into one under
// the root.
std::string slot_path(const std::string& directory, const std::string& key, const char* suffix) {
    if (directory.empty()) return key + suffix;
    return directory + "/" + key + suffix;
}

}  // namespace

// "Slot_1" becomes "slot_1", so keys differing only in case share one slot. Dots and slashes are
// refused, which keeps a key from naming another directory or adding a suffix.
bool canonical_mod_slot_key(const std::string& key, std::string* out, std::string* error) {
    if (out == nullptr || key.empty() || key.size() > kMaxSlotKeyLength) return fail(error, "mod state: invalid slot key");
    std::string canonical;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return fail(error, "mod state: slot key contains unsafe characters");
        canonical.push_back(c);
    }
    if (canonical[0] == '-' || canonical[0] == '_') return fail(error, "mod state: slot key must start alphanumeric");
    *out = std::move(canonical);
    return true;
}

bool read_mod_state_slot(const std::string& directory, const std::string& key, const std::string& identity,
                         std::vector<std::uint8_t>* out, std::string* error) {
    if (out == nullptr) return fail(error, "mod state: null payload output");
    std::string canonical;
    if (!canonical_mod_slot_key(key, &canonical, error)) return false;
    if (is_drive_relative_path(directory)) return fail(error, "mod state: drive-relative sidecar directory rejected");
    switch (read_sidecar_file(slot_path(directory, canonical, ".mods"), identity, *out)) {
        case SidecarRead::read: return true;
        case SidecarRead::identity_mismatch: return fail(error, "mod state: sidecar identity mismatch");
        case SidecarRead::missing:
        case SidecarRead::invalid: break;
    }
    // Also covers a write interrupted between its two renames, when .mods is absent and .bak holds
    // the latest complete state.
    switch (read_sidecar_file(slot_path(directory, canonical, ".bak"), identity, *out)) {
        case SidecarRead::read: return true;
        case SidecarRead::identity_mismatch: return fail(error, "mod state: backup identity mismatch");
        case SidecarRead::missing:
        case SidecarRead::invalid: break;
    }
    return fail(error, "mod state: no valid sidecar slot");
}

bool write_mod_state_slot(const std::string& directory, const std::string& key, const std::string& identity,
                          const std::vector<std::uint8_t>& payload, std::string* error) {
    std::string canonical;
    if (!canonical_mod_slot_key(key, &canonical, error)) return false;
    if (is_drive_relative_path(directory)) return fail(error, "mod state: drive-relative sidecar directory rejected");
    if (identity.size() > kMaxSidecarIdentity || payload.size() > kMaxSidecarPayload) {
        return fail(error, "mod state: sidecar identity or payload too large");
    }
    std::error_code code;
    std::filesystem::create_directories(directory, code);
    if (code || !std::filesystem::is_directory(directory, code)) {
        return fail(error, "mod state: cannot create sidecar directory");
    }

    const std::vector<std::uint8_t> image = sidecar_image(identity, payload);
    const std::string current = slot_path(directory, canonical, ".mods");
    const std::string backup = slot_path(directory, canonical, ".bak");
    const std::string temp = slot_path(directory, canonical, ".tmp");
    const FileOps& ops = file_ops();
    int os_code = 0;
    switch (write_file_synced(temp, image.data(), image.size(), &os_code)) {
        case SyncedWrite::done: break;
        case SyncedWrite::open_failed:
        case SyncedWrite::write_failed: return fail(error, "mod state: temporary sidecar write failed");
        case SyncedWrite::sync_failed:
            ops.remove(temp);
            return fail(error, "mod state: temporary sidecar flush failed");
    }
    // Done only once the new image is flushed. After writes A and B, .mods holds B and .bak holds
    // A; writing C drops A, moves B to .bak and puts C in .mods. The first write to a slot skips
    // this.
    if (ops.status(current) == PathStatus::exists) {
        ops.remove(backup);
        if (ops.rename(current, backup) != 0) {
            ops.remove(temp);
            return fail(error, "mod state: cannot make sidecar backup");
        }
    }
    if (ops.rename(temp, current) != 0) return fail(error, "mod state: atomic sidecar replacement failed (backup retained)");
    // Flushes the renames themselves. A failure here returns false although the new file already
    // stands under the current name.
    if (ops.sync_directory(directory.empty() ? "." : directory) != 0) {
        return fail(error, "mod state: sidecar directory fsync failed");
    }
    return true;
}

}  // namespace vantle::debug
