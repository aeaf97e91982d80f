// The overlay cache on disk, held to one rule: nothing under the cache base is loaded or
// written unless every directory from the base down, and the file itself, is a real directory
// or regular file (no symbolic link) of this user that no one else can write. A planted
// shared object would run its constructors at load, before any check inside it could refuse
// it, so the checks come first and the file is loaded through the descriptor they checked.
// Any thread; keeps no state.
#pragma once

#include <string>

namespace vantle {

// The trusted base (absolute) and one directory beneath it.
struct OverlayCacheDir {
    std::string base;
    std::string dir;
};

// `path` made absolute against the working directory (unchanged when it already is).
std::string absolute_cache_path(const std::string& path);

// Creates the missing directories of `dir` with mode 0700. Failures show in the check.
void make_private_dirs(const std::string& dir);

// True when every directory from cache.base down to cache.dir is private; else *why names the
// first one that is not, and what is wrong with it.
bool cache_dir_private(const OverlayCacheDir& cache, std::string* why);

// Opens a private regular file read-only without following a link; -1 with *why on refusal,
// -2 when nothing is there.
int open_private_file(const std::string& path, std::string* why);

// 40 lower-case hexadecimal digits of the SHA-1 of everything the descriptor reads from its
// start; empty on a read error.
std::string sha1_of_fd(int fd);

// The digests a cache entry is published with: of the shared object and of its source.
struct OverlaySums {
    std::string object;
    std::string source;
};
bool read_overlay_sums(const std::string& path, OverlaySums* sums);
// Writes them through a per-process temporary renamed over `path`.
bool write_overlay_sums(const std::string& path, const OverlaySums& sums);

}  // namespace vantle
