// Whole-file reading by UTF-8 path on POSIX, shared by the session's configuration readers and
// the host's asset readers. Files are sized with fstat on the open descriptor (never by seeking)
// and anything but a regular file is refused before a byte is read. Any thread may call these.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace fileio {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no NUL byte (a path
// cannot hold one).
inline bool valid_utf8_path(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const u8 lead = static_cast<u8>(text[i]);
        if (lead == 0) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Continuation bytes, smallest code point of that length, payload bits of the lead byte.
        const std::size_t extra = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
        if (extra == 0) return false;
        constexpr u32 kSmallest[] = {0, 0x80, 0x800, 0x10000};
        const u32 min = kSmallest[extra];
        u32 code = lead & (0x7Fu >> (extra + 1));
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const u8 next = static_cast<u8>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Owns one open descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

enum class OpenResult { Ok, InvalidPath, OpenFailed, NotRegular, StatFailed };

// Opens a regular file for reading and reports its size. O_NONBLOCK keeps a FIFO from blocking
// the open itself; a FIFO, device or directory is then refused as NotRegular.
inline OpenResult open_regular(const std::string& path, UniqueFd& fd, u64& size) {
    if (!valid_utf8_path(path)) return OpenResult::InvalidPath;
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return OpenResult::OpenFailed;
    UniqueFd owned(raw);
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) return OpenResult::StatFailed;
    if (!S_ISREG(st.st_mode)) return OpenResult::NotRegular;
    if (st.st_size < 0) return OpenResult::StatFailed;
    size = static_cast<u64>(st.st_size);
    fd = std::move(owned);
    return OpenResult::Ok;
}

// Reads exactly size bytes from offset, looping over short reads and interrupted calls. False on
// an error or when the file ends first.
inline bool read_exact_at(int fd, u8* out, u64 size, u64 offset) {
    u64 done = 0;
    while (done < size) {
        const u64 want = size - done > (1u << 30) ? (1u << 30) : size - done;
        const ssize_t got = ::pread(fd, out + done, static_cast<std::size_t>(want),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        done += static_cast<u64>(got);
    }
    return true;
}

enum class ReadResult { Ok, InvalidPath, OpenFailed, StatFailed, ReadFailed };

// Reads the whole regular file at path into out (emptied first). A non-regular file counts as
// one that does not open.
inline ReadResult read_whole_file(const std::string& path, std::vector<u8>& out) {
    out.clear();
    UniqueFd fd;
    u64 size = 0;
    switch (open_regular(path, fd, size)) {
        case OpenResult::Ok: break;
        case OpenResult::InvalidPath: return ReadResult::InvalidPath;
        case OpenResult::OpenFailed:
        case OpenResult::NotRegular: return ReadResult::OpenFailed;
        case OpenResult::StatFailed: return ReadResult::StatFailed;
    }
    try {
        out.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        out.clear();
        return ReadResult::ReadFailed;
    }
    if (!read_exact_at(fd.get(), out.data(), size, 0)) {
        out.clear();
        return ReadResult::ReadFailed;
    }
    return ReadResult::Ok;
}

}  // namespace fileio
