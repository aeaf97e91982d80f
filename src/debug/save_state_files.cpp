// State files: exactly one container each, written beside the target and moved over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_read.h"
#include "common/file_ops.h"
#include "debug/save_state.h"

namespace vantle::debug {

namespace {

bool refuse(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

bool save_state(const char* path, const SnapshotContext& context, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (!save_state_bytes(&bytes, context, error)) return false;
    const std::string target = path != nullptr ? path : "";
    // An empty target would put the temporary file in the working directory under ".tmp".
    if (target.empty()) return refuse(error, "snapshot: cannot open for write: ");
    const std::string temp = target + ".tmp";
    int code = 0;
    switch (write_file_synced(temp, bytes.data(), bytes.size(), &code)) {
        case SyncedWrite::done: break;
        case SyncedWrite::open_failed: return refuse(error, "snapshot: cannot open for write: " + temp);
        case SyncedWrite::write_failed:
            file_ops().remove(temp);
            return refuse(error, "snapshot: write failed: " + temp);
        case SyncedWrite::sync_failed:
            file_ops().remove(temp);
            return refuse(error, "snapshot: fsync failed: " + temp);
    }
    std::string replace_error;
    if (!replace_file_preserving(temp, target, &replace_error)) return refuse(error, "snapshot: " + replace_error);
    // The rename is durable only once the directory entry is on the device.
    const std::string directory = parent_directory(target);
    if (file_ops().sync_directory(directory) != 0) return refuse(error, "snapshot: fsync failed: " + directory);
    return true;
}

bool load_state(const char* path, const SnapshotContext& context, std::string* error) {
    const std::string name = path != nullptr ? path : "";
    // Non-blocking, so that a FIFO named as a state cannot hang the open.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refuse(error, "snapshot: cannot open for read: " + name);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(error, "snapshot: cannot open for read: " + name);
    }
    if (info.st_size <= 0) {
        ::close(fd);
        return refuse(error, "snapshot: empty/unreadable: " + name);
    }
    if (static_cast<std::uint64_t>(info.st_size) > kLargestStateFile) {
        ::close(fd);
        return refuse(error, "snapshot: file too large: " + name);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    const bool read = fileio::read_exact_at(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (!read) return refuse(error, "snapshot: read failed: " + name);
    return load_state_bytes(bytes.data(), bytes.size(), context, error);
}

}  // namespace vantle::debug
