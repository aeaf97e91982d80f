#include "selfheal/overlay_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/file_ops.h"
#include "gba/digest.h"

namespace vantle {

namespace {

std::string privacy_fault(const struct stat& info, bool directory) {
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return directory ? "is not a directory" : "is not a regular file";
    if (info.st_uid != ::geteuid()) return "belongs to uid " + std::to_string(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by group or others";
    return {};
}

}  // namespace

std::string absolute_cache_path(const std::string& path) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return absolute.empty() ? path : absolute.lexically_normal().string();
}

void make_private_dirs(const std::string& dir) {
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string prefix = dir.substr(0, slash);
        if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
        if (slash == std::string::npos) return;
    }
}

bool cache_dir_private(const OverlayCacheDir& cache, std::string* why) {
    const std::string& dir = cache.dir;
    const std::string& base = cache.base;
    const bool beneath = dir.compare(0, base.size(), base) == 0 &&
                         (dir.size() == base.size() || dir[base.size()] == '/');
    if (base.empty() || base[0] != '/' || !beneath) {
        *why = "cache directory " + dir + " is not beneath the absolute base " + base;
        return false;
    }
    for (std::size_t end = base.size();; end = dir.find('/', end + 1)) {
        const std::string prefix = dir.substr(0, end);
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) {
            *why = prefix + ": " + debug::os_error_text(errno);
            return false;
        }
        const std::string fault = privacy_fault(info, true);
        if (!fault.empty()) {
            *why = prefix + " " + fault;
            return false;
        }
        if (end == std::string::npos) return true;
    }
}

int open_private_file(const std::string& path, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return -2;
        *why = path + (code == ELOOP ? std::string(" is a symbolic link") : ": " + debug::os_error_text(code));
        return -1;
    }
    struct stat info {};
    std::string fault = ::fstat(fd, &info) != 0 ? debug::os_error_text(errno) : privacy_fault(info, false);
    if (!fault.empty()) {
        ::close(fd);
        *why = path + " " + fault;
        return -1;
    }
    return fd;
}

std::string sha1_of_fd(int fd) {
    std::vector<u8> bytes;
    u8 chunk[65536];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
        at += got;
    }
    return gba::sha1(bytes.data(), bytes.size()).hex();
}

bool read_overlay_sums(const std::string& path, OverlaySums* sums) {
    std::string why;
    const int fd = open_private_file(path, &why);
    if (fd < 0) return false;
    char text[128] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    char object[41] = {}, source[41] = {};
    if (got <= 0 || std::sscanf(text, "so=%40[0-9a-f]\nsource=%40[0-9a-f]\n", object, source) != 2) return false;
    sums->object = object;
    sums->source = source;
    return sums->object.size() == 40 && sums->source.size() == 40;
}

bool write_overlay_sums(const std::string& path, const OverlaySums& sums) {
    const std::string text = "so=" + sums.object + "\nsource=" + sums.source + "\n";
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(temp.c_str());
    int code = 0;
    if (debug::write_new_file_synced(temp, text.data(), text.size(), &code) != debug::SyncedWrite::done) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace vantle
