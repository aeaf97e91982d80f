/*
 * Decides whether a client's path stays below the working directory. Text checks come first and
 * refuse absolute paths, NUL bytes and ".." components without touching the disk. The walk then
 * runs lstat on each longer prefix, so a symbolic link is caught in a middle directory as well as
 * in the last name.
 */
#include "debug/debug_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace vantle::debug {

bool path_inside_working_directory(const std::string& path, PathUse use) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    if (path == ".." || path.starts_with("../") || path.ends_with("/..") || path.find("/../") != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view component(path.data() + start, end - start);
        const bool last = end == path.size();
        if (!component.empty() && component != ".") {
            struct stat info{};
            // For "states/a.bin" the prefixes are "states" and then "states/a.bin"; empty and "."
            // components are skipped.
            const std::string prefix = path.substr(0, end);
            if (::lstat(prefix.c_str(), &info) != 0) {
                // Nothing below a missing name can exist; the command fails on its own.
                return errno == ENOENT || errno == ENOTDIR;
            }
            if (S_ISLNK(info.st_mode)) return false;
            if (last && use == PathUse::read && !S_ISREG(info.st_mode)) return false;
        } else if (last) {
            return false;  // names a directory ("states/", ".")
        }
        start = end + 1;
    }
    return true;
}

}  // namespace vantle::debug
