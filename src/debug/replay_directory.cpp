// Choosing the replays directory. The copies beside each segment hold the player's saves, settings
// and command line, so the shared temporary fallback is used only when every directory of ours
// in it is a real directory, owned by us and writable by nobody else.
#include "debug/replay_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace vantle::debug {
namespace fs = std::filesystem;
namespace {

// Makes every missing directory of path, each private to the user.
void make_private_directories(const fs::path& path) {
    fs::path partial;
    for (const fs::path& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) ::chmod(partial.c_str(), 0700);
    }
}

bool probe_directory(const fs::path& dir) {
    make_private_directories(dir);
    const fs::path probe = dir / (".probe-" + std::to_string(::getpid()));
    FILE* f = std::fopen(probe.c_str(), "wb");
    if (!f) return false;
    std::fclose(f);
    std::error_code ec;
    fs::remove(probe, ec);
    return true;
}

// Makes dir when missing; then it must be a directory itself (not a link), ours, and not writable
// by group or others.
bool private_directory(const fs::path& dir) {
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> choose_replays_directory(const std::string& configured, const std::string& prefix) {
    std::error_code ec;
    const fs::path first = configured.empty() ? fs::path("diagnostics") / "replays" : fs::path(configured);
    if (probe_directory(first)) return fs::absolute(first, ec).string();
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec || temp.empty()) return std::nullopt;
    const fs::path base = temp / (prefix.empty() ? "vantle" : prefix);
    const fs::path replays = base / "replays";
    if (!private_directory(base) || !private_directory(replays) || !probe_directory(replays)) return std::nullopt;
    return fs::absolute(replays, ec).string();
}

std::string session_stem(const std::string& directory, const std::string& prefix) {
    char when[32] = "session";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr || std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local) == 0) {
        std::snprintf(when, sizeof when, "session");
    }
    const std::string name = (prefix.empty() ? "vantle" : prefix) + "-" + when + "-" + std::to_string(::getpid());
    return (fs::path(directory) / name).string();
}

}  // namespace vantle::debug
