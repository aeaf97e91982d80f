// The remembered-path files "bios.cfg" and "rom.cfg": one path and a line break.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "common/file_read.h"
#include "ui/assets.h"

namespace fs = std::filesystem;

namespace vantle {
namespace {

std::string first_line(const std::string& file) {
    std::vector<u8> bytes;
    // A missing or unreadable file reads as an empty line, so callers need no separate error path.
    if (fileio::read_whole_file(file, bytes) != fileio::ReadResult::Ok) return {};
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\n'));
}

std::string strip_trailing(std::string text, std::string_view characters) {
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.pop_back();
    return text;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        // write may take only part of the text, so the loop goes on from where it stopped.
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Writes text to a new file beside target, then renames it over target, so a crash or a full
// disk never leaves a truncated remembered path.
void replace_file(const std::string& target, const std::string& text) {
    static std::atomic<unsigned> counter{0};
    // The process id and the counter keep two writers from sharing a temporary name, and O_EXCL
    // refuses a leftover file of that name.
    const std::string temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // The data is forced to disk before the rename, so the new name cannot point at contents that
    // were never stored. The descriptor is closed even when writing failed.
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

// The text to store for value (see write_single_line); throws filesystem_error.
std::string stored_form(const std::string& file, const std::string& value) {
    const std::string old_entry = strip_trailing(first_line(file), " \t\r\n");
    // Made absolute first, because a bare file name has an empty parent path.
    const fs::path base = fs::weakly_canonical(fs::absolute(fs::path(file)).parent_path());
    const fs::path given(value);
    // A relative value is taken from the file's directory, not from the working directory.
    const fs::path target = given.is_absolute() ? given : base / given;

    if (!old_entry.empty() && !fs::path(old_entry).is_absolute()) {
        std::error_code ec;
        // The comparison fails when either file is missing; a fresh entry is then worked out
        // below.
        if (fs::equivalent(base / old_entry, target, ec) && !ec) return old_entry;
    }
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(target, ec);
    if (!ec) {
        // With base /g, /g/roms/a.gba is stored as "roms/a.gba", while /b.gba would need
        // "../b.gba" and is stored as an absolute path.
        const fs::path relative = canonical.lexically_relative(base);
        if (!relative.empty() && !relative.is_absolute() && *relative.begin() != "..") return relative.generic_string();
    }
    return target.lexically_normal().string();
}

}  // namespace

std::string read_remembered_line(const std::string& file) { return strip_trailing(first_line(file), "\r\n"); }

}  // namespace vantle

namespace vantle_seam {

void write_single_line(const std::string& file, const std::string& value) {
    if (value.empty()) return;
    std::string text = value;
    try {
        text = vantle::stored_form(file, value);
    } catch (const fs::filesystem_error&) {
        // When the directory cannot be resolved, the value is stored as it was given.
        text = value;
    }
    vantle::replace_file(file, text + "\n");
}

}  // namespace vantle_seam
