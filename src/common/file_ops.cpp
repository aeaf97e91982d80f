// The POSIX file operations and the replacement step shared by every file that must never be
// left half-written.
#include "common/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vantle::debug {

namespace {

// A failed call that leaves errno at 0 would otherwise return 0, which callers read as success;
// the fallback keeps each failure non-zero.
int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

int posix_open_new(const std::string& path, int* fd) {
    *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return *fd < 0 ? errno_or(EIO) : 0;
}

int posix_write_all(int fd, const void* data, std::size_t size) {
    const auto* cursor = static_cast<const char*>(data);
    // A short write is not an error: if 100 bytes are asked for and 60 are taken, the next round
    // writes the 40 that remain. An interrupted call repeats with the same cursor and size.
    while (size > 0) {
        const ssize_t written = ::write(fd, cursor, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno_or(EIO);
        }
        // No progress and no errno to report, so this ends the loop with EIO instead of spinning.
        if (written == 0) return EIO;
        cursor += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int posix_sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno_or(EIO); }

int posix_close(int fd) { return ::close(fd) == 0 ? 0 : errno_or(EIO); }

int posix_rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno_or(EIO);
}

int posix_remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno_or(EIO); }

PathStatus posix_status(const std::string& path) {
    struct stat info {};
    // lstat looks at the name itself, so a dangling symbolic link counts as existing.
    if (::lstat(path.c_str(), &info) == 0) return PathStatus::exists;
    return errno == ENOENT || errno == ENOTDIR ? PathStatus::absent : PathStatus::unknown;
}

int posix_sync_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_or(EIO);
    // The code is taken before the close below, which could overwrite errno.
    const int result = ::fsync(fd) == 0 ? 0 : errno_or(EIO);
    ::close(fd);
    return result;
}

const FileOps kPosix{posix_open_new,   posix_write_all, posix_sync,   posix_close,
                     posix_rename,     posix_remove,    posix_status, posix_sync_directory};

// Not owned and not locked: an installed table has to outlive its use, and swapping it must not
// race with file operations on other threads.
const FileOps* g_installed = &kPosix;

}  // namespace

const FileOps& posix_file_ops() { return kPosix; }
const FileOps& file_ops() { return *g_installed; }

const FileOps* install_file_ops(const FileOps* ops) {
    const FileOps* previous = g_installed;
    g_installed = ops != nullptr ? ops : &kPosix;
    return previous;
}

std::string os_error_text(int code) { return std::system_category().message(code); }

std::string parent_directory(const std::string& path) {
    // "a/b.sav" gives "a", "/b.sav" gives "/" and "b.sav" gives ".".
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

// Writes, forces and closes an open descriptor; the close happens on every path.
SyncedWrite finish_synced(int fd, const void* data, std::size_t size, int* code) {
    const FileOps& ops = file_ops();
    // *code is set before the cleanup close, whose own result is ignored, so the caller sees the
    // error that came first.
    if ((*code = ops.write_all(fd, data, size)) != 0) {
        ops.close(fd);
        return SyncedWrite::write_failed;
    }
    if ((*code = ops.sync(fd)) != 0) {
        ops.close(fd);
        return SyncedWrite::sync_failed;
    }
    // A close can still report a failed write, so its failure is not passed off as done.
    if ((*code = ops.close(fd)) != 0) return SyncedWrite::write_failed;
    return SyncedWrite::done;
}

}  // namespace

int open_temporary(const std::string& path, int* fd) {
    const FileOps& ops = file_ops();
    // A failed removal shows as the create's EEXIST.
    if (ops.status(path) != PathStatus::absent) ops.remove(path);
    return ops.open_new(path, fd);
}

SyncedWrite write_file_synced(const std::string& path, const void* data, std::size_t size, int* code) {
    int fd = -1;
    if ((*code = open_temporary(path, &fd)) != 0) return SyncedWrite::open_failed;
    return finish_synced(fd, data, size, code);
}

SyncedWrite write_new_file_synced(const std::string& path, const void* data, std::size_t size, int* code) {
    int fd = -1;
    if ((*code = file_ops().open_new(path, &fd)) != 0) return SyncedWrite::open_failed;
    return finish_synced(fd, data, size, code);
}

bool replace_file_preserving(const std::string& temp, const std::string& target, std::string* error) {
    const FileOps& ops = file_ops();
    const int first = ops.rename(temp, target);
    if (first == 0) return true;

    // The fallback gives up atomic replacement: between the two renames nothing exists under the
    // target name, and the backup holds the old copy.
    const std::string backup = target + ".bak";
    ops.remove(backup);
    bool moved_aside = false;
    // A target that is absent or whose status is unknown is not moved; the rename is simply tried
    // once more.
    if (ops.status(target) == PathStatus::exists) {
        if (ops.rename(target, backup) != 0) {
            if (error) *error = "cannot replace " + target + " (" + os_error_text(first) + "); new data kept in " + temp;
            return false;
        }
        moved_aside = true;
    }
    const int second = ops.rename(temp, target);
    if (second == 0) {
        // The old copy goes only once the new file is in place.
        ops.remove(backup);
        return true;
    }
    // Putting the old copy back is tried before the message is built, because the message names
    // the backup only if the old copy is still there.
    const bool moved_back = moved_aside && ops.rename(backup, target) == 0;
    if (error) {
        *error = "cannot replace " + target + " (" + os_error_text(second) + "); new data kept in " + temp;
        if (moved_aside && !moved_back) *error += ", previous copy in " + backup;
    }
    return false;
}

}  // namespace vantle::debug
