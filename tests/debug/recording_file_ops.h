// A file-operation table for tests: every call goes to the POSIX one and is logged, and any
// numbered call of one operation can be made to fail with an error code instead.
#pragma once

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/file_ops.h"

namespace file_test {

struct Plan {
    std::vector<std::string> log;
    std::map<std::string, int> calls;
    std::map<std::string, std::set<int>> failing;  // operation -> 1-based call numbers

    // The error code for this call of `op`, 0 to let it through.
    int next(const std::string& op, const std::string& what) {
        const int call = ++calls[op];
        log.push_back(op + " " + what);
        return failing[op].count(call) ? EIO : 0;
    }
};

inline Plan* g_plan = nullptr;

inline std::string base(const std::string& path) { return std::filesystem::path(path).filename().string(); }

inline const vantle::debug::FileOps& recording_ops() {
    using vantle::debug::posix_file_ops;
    static const vantle::debug::FileOps ops{
        [](const std::string& path, int* fd) {
            if (int e = g_plan->next("open", base(path))) return e;
            return posix_file_ops().open_new(path, fd);
        },
        [](int fd, const void* data, std::size_t size) {
            if (int e = g_plan->next("write", "")) {
                // A failed write may still have put part of the data down.
                posix_file_ops().write_all(fd, data, size / 2);
                return e;
            }
            return posix_file_ops().write_all(fd, data, size);
        },
        [](int fd) {
            if (int e = g_plan->next("fsync", "")) return e;
            return posix_file_ops().sync(fd);
        },
        [](int fd) {
            const int e = g_plan->next("close", "");
            const int closed = posix_file_ops().close(fd);
            return e != 0 ? e : closed;
        },
        [](const std::string& from, const std::string& to) {
            if (int e = g_plan->next("rename", base(from) + " " + base(to))) return e;
            return posix_file_ops().rename(from, to);
        },
        [](const std::string& path) {
            g_plan->log.push_back("remove " + base(path));
            return posix_file_ops().remove(path);
        },
        [](const std::string& path) { return posix_file_ops().status(path); },
        [](const std::string& directory) {
            if (int e = g_plan->next("fsync-dir", "")) return e;
            return posix_file_ops().sync_directory(directory);
        },
    };
    return ops;
}

// Installs the recording table for one scope.
class Recording {
public:
    Recording() {
        g_plan = &plan;
        vantle::debug::install_file_ops(&recording_ops());
    }
    ~Recording() {
        vantle::debug::install_file_ops(nullptr);
        g_plan = nullptr;
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    Plan plan;
};

}  // namespace file_test
