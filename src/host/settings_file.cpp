// The INI reader and the replacing writer shared by the settings files.
#include "host/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_ops.h"
#include "common/file_read.h"

namespace vantle {

namespace {

constexpr std::string_view kBlanks = " \t";

// The file a write lands on: path itself, or the end of its chain of symbolic links.
bool resolve_write_target(const std::string& path, std::string* target, std::string* reason) {
    *target = path;
    // The limit ends a cycle of links, which would otherwise loop forever.
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info {};
        if (::lstat(target->c_str(), &info) != 0) {
            // Nothing exists at this name, which is fine for a write: it is a new file, or the
            // missing end of a dangling link, and the file is created there.
            if (errno == ENOENT) return true;
            *reason = std::strerror(errno);
            return false;
        }
        if (!S_ISLNK(info.st_mode)) return true;
        char link[PATH_MAX];
        const ssize_t length = ::readlink(target->c_str(), link, sizeof link - 1);
        if (length < 0) {
            *reason = std::strerror(errno);
            return false;
        }
        // readlink adds no terminating null, so the string is built from the returned length.
        const std::string next(link, static_cast<std::size_t>(length));
        *target = next.front() == '/' ? next : debug::parent_directory(*target) + "/" + next;
    }
    *reason = "too many symbolic links";
    return false;
}

}  // namespace

std::string_view trim_left(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_right(std::string_view text, std::string_view chars) {
    const std::size_t last = text.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// The view is copied because strtol needs a terminated string and a view may end in the middle of
// a line. Parsing stops at the first character that does not fit, so "12abc" gives 12. A long can
// be wider than int, hence the clamping.
int settings_int(std::string_view value) {
    const std::string text(value);
    const long parsed = std::strtol(text.c_str(), nullptr, 10);
    if (parsed > INT_MAX) return INT_MAX;
    if (parsed < INT_MIN) return INT_MIN;
    return static_cast<int>(parsed);
}

// Only NaN is replaced; "inf" is still returned as infinity.
double settings_real(std::string_view value) {
    const std::string text(value);
    const double parsed = std::strtod(text.c_str(), nullptr);
    return std::isnan(parsed) ? 0.0 : parsed;
}

SettingsText read_settings_text(const std::string& path, std::string* text) {
    text->clear();
    fileio::UniqueFd fd;
    u64 size = 0;
    switch (fileio::open_regular(path, fd, size)) {
        case fileio::OpenResult::Ok: break;
        case fileio::OpenResult::NotRegular: return SettingsText::refused;
        default: return SettingsText::absent;
    }
    // Checked before the buffer is sized, so an oversized file costs no memory.
    if (size > kSettingsFileLimit) return SettingsText::refused;
    text->resize(static_cast<std::size_t>(size));
    // A failed read drops what had arrived, so a caller does not see half a file.
    if (!fileio::read_exact_at(fd.get(), reinterpret_cast<u8*>(text->data()), size, 0)) {
        text->clear();
        return SettingsText::absent;
    }
    return SettingsText::ok;
}

// "a\n\nb\n" gives "a", "" and "b": blank lines are kept, and a final line feed adds no extra
// entry. Carriage returns stay in the text.
std::vector<std::string> split_settings_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void read_ini_section(const std::string& path, std::string_view section, const IniVisitor& visit) {
    std::string text;
    if (read_settings_text(path, &text) != SettingsText::ok) return;
    bool inside = false;
    for (const std::string& raw : split_settings_lines(text)) {
        // The carriage return is trimmed here too, so files with Windows line endings read the
        // same.
        const std::string_view line = trim_right(trim_left(raw), " \t\r\n");
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // Takes the text between the brackets: in "[video]" the bracket is at 6, so 5
            // characters follow the first. Without a closing bracket the rest of the line is the
            // name.
            const std::string_view name = line.substr(1, line.find(']') == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : line.find(']') - 1);
            // Evaluated at every header, so a section that appears twice is read both times.
            inside = equals_ignoring_case(name, section);
            continue;
        }
        if (!inside) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim_right(line.substr(0, equals), kBlanks);
        std::string_view value = trim_left(line.substr(equals + 1));
        // The split is at the first equals sign, so later ones belong to the value. "3 # fast"
        // becomes "3"; without a "#", find returns npos and substr keeps everything.
        value = trim_right(value.substr(0, value.find('#')), kBlanks);
        // Both views point into the current line's storage, so a visitor that keeps them must copy
        // them.
        visit(key, value);
    }
}

bool write_settings_file(const std::string& path, const std::string& text, const char* log_prefix) {
    std::string reason;
    if (replace_settings_file(path, text, &reason)) return true;
    std::fprintf(stderr, "%scannot write %s: %s\n", log_prefix, path.c_str(), reason.c_str());
    std::fflush(stderr);
    return false;
}

// The old file stays in place until the rename, the last step that can fail. Failures before then
// remove the temporary file, if it was created, and leave the target as it was.
bool replace_settings_file(const std::string& path, const std::string& text, std::string* reason) {
    const auto fail = [&](const std::string& why) {
        *reason = why;
        return false;
    };
    std::string target;
    if (!resolve_write_target(path, &target, reason)) return false;

    mode_t mode = 0644;
    struct stat info {};
    // If stat fails, as for a new file, the default mode 0644 is used.
    if (::stat(target.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return fail("not a regular file");
        if (static_cast<u64>(info.st_size) > kSettingsFileLimit) return fail("larger than 1 MiB, left alone");
        mode = info.st_mode & 07777;
    }

    // Placed beside the target because a rename cannot cross file systems.
    std::string temp = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(std::strerror(errno));
    const debug::FileOps& ops = debug::file_ops();
    // mkstemp creates the file with owner-only access, so the wanted mode is set explicitly. From
    // here on each step runs only while code is 0, which preserves the first error.
    int code = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (code == 0) code = ops.write_all(fd, text.data(), text.size());
    // Has to come before the rename, or a crash could leave the new name pointing at data that
    // never reached the device.
    if (code == 0) code = ops.sync(fd);
    // Runs even after a failure so the descriptor is not leaked; its own error counts only if
    // nothing failed earlier.
    const int closed = ops.close(fd);
    if (code == 0) code = closed;
    if (code == 0) code = ops.rename(temp, target);
    if (code != 0) {
        ops.remove(temp);
        return fail(debug::os_error_text(code));
    }
    // Makes the rename itself durable. The new file is already in place, so this does not affect
    // the result.
    ops.sync_directory(debug::parent_directory(target));
    return true;
}

}  // namespace vantle
