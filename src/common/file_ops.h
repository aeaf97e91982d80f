// The file-system operations that state files, battery saves, mod sidecars and the self-heal
// reports are written through, and the one write/flush/replace layer they share. They sit in
// the lowest layer so that the self-heal layer, below the save states, can use them too; the
// namespace stays vantle::debug, where their first users live.
//
// All of them report an operating-system error code (0 on success) and never throw. Tests
// install a table of their own to fail any single step; the process starts with the POSIX one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantle::debug {

enum class PathStatus { exists, absent, unknown };

struct FileOps {
    // Creates `path` for writing; refuses a name that exists and a symbolic link in the last
    // component, so a planted file or link is never written through. The descriptor lands in *fd.
    int (*open_new)(const std::string& path, int* fd);
    // Writes all `size` bytes (retrying short writes).
    int (*write_all)(int fd, const void* data, std::size_t size);
    int (*sync)(int fd);
    int (*close)(int fd);
    int (*rename)(const std::string& from, const std::string& to);
    int (*remove)(const std::string& path);
    PathStatus (*status)(const std::string& path);
    // Forces the directory's entries (a rename into it) to the device.
    int (*sync_directory)(const std::string& directory);
};

const FileOps& posix_file_ops();
const FileOps& file_ops();
// Installs `ops` (null: the POSIX table again); returns the table that was installed.
const FileOps* install_file_ops(const FileOps* ops);

std::string os_error_text(int code);
// The directory that holds `path` ("." for a bare name).
std::string parent_directory(const std::string& path);

// Which step of write_file_synced failed.
enum class SyncedWrite { done, open_failed, write_failed, sync_failed };

// Opens the temporary file `path` afresh: whatever the name holds (a stale temporary left by an
// earlier run, a planted link; never what a link points to) is removed, then the file is created
// with open_new.
int open_temporary(const std::string& path, int* fd);

// Writes `data` to the temporary file `path` (opened with open_temporary), forces it to the
// device and closes it, in that order. A failure after the open leaves the partial file for the
// caller to keep or remove; *code gets the operating system's error code.
SyncedWrite write_file_synced(const std::string& path, const void* data, std::size_t size, int* code);
// The same for a file that must not exist yet: an existing name is refused, not removed.
SyncedWrite write_new_file_synced(const std::string& path, const void* data, std::size_t size, int* code);

// Moves the complete temporary file `temp` over `target`. When the plain rename fails, the
// target is moved aside to target + ".bak" and the rename retried; on a failure the message
// says where the new data stays. Renames only: the caller forces the directory afterwards.
bool replace_file_preserving(const std::string& temp, const std::string& target, std::string* error);

}  // namespace vantle::debug
