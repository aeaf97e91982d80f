#include "gba/bios.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "gba/digest.h"

namespace gba {
namespace {

void set_error(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
}

std::string size_mismatch(const std::string& got) {
    return "BIOS size mismatch: expected " + std::to_string(GbaBios::kImageBytes) + " bytes, got " +
           got;
}

// Closes the descriptor on every way out of the file loader.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to size bytes, retrying interrupted and partial reads; returns the bytes read.
std::size_t read_fully(int fd, u8* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, out + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace

GbaBios::GbaBios() = default;

bool GbaBios::load_from_bytes(const u8* data, u64 size, std::string_view expected_sha1,
                              std::string* error) {
    loaded = false;
    sha1_hex.clear();
    // The size is checked first, so a wrong-sized request never touches the pointer.
    if (size != kImageBytes) {
        set_error(error, size_mismatch(std::to_string(size)));
        return false;
    }
    if (data == nullptr) {
        set_error(error, "null BIOS image");
        return false;
    }
    std::memcpy(image.data(), data, kImageBytes);
    return finish_load(expected_sha1, error);
}

bool GbaBios::load_from_file(const std::string& path, std::string_view expected_sha1,
                             std::string* error) {
    loaded = false;
    sha1_hex.clear();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below
    // refuses it before any read, and reads of a regular file ignore the flag.
    const FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        set_error(error, "open failed: " + path);
        return false;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        set_error(error, size_mismatch("<seek failed>"));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        set_error(error, "BIOS is not a regular file: " + path);
        return false;
    }
    // st_size is 64-bit, so a file of 4 GiB + 16 KiB is not mistaken for a BIOS.
    if (static_cast<u64>(info.st_size) != kImageBytes) {
        set_error(error, size_mismatch(std::to_string(info.st_size)));
        return false;
    }
    if (read_fully(file.get(), image.data(), kImageBytes) != kImageBytes) {
        set_error(error, "short read from BIOS file: " + path);
        return false;
    }
    return finish_load(expected_sha1, error);
}

bool GbaBios::finish_load(std::string_view expected_sha1, std::string* error) {
    sha1_hex = sha1(image.data(), image.size()).hex();
    // Case-sensitive on purpose: an expected digest is given in the lowercase form recorded here.
    if (!expected_sha1.empty() && expected_sha1 != sha1_hex) {
        set_error(error, "BIOS SHA-1 mismatch: got " + sha1_hex + " expected " +
                             std::string(expected_sha1));
        return false;
    }
    loaded = true;
    return true;
}

bool GbaBios::readable(u32 offset, u32 width) const {
    // Widened so that offsets near 2^32 cannot wrap back into the image.
    return loaded && u64{offset} + width <= kImageBytes;
}

u8 GbaBios::read8(u32 offset) const { return readable(offset, 1) ? image[offset] : 0; }

u16 GbaBios::read16(u32 offset) const {
    if (!readable(offset, 2)) return 0;
    return static_cast<u16>(image[offset] | (image[offset + 1] << 8));
}

u32 GbaBios::read32(u32 offset) const {
    if (!readable(offset, 4)) return 0;
    return u32{image[offset]} | (u32{image[offset + 1]} << 8) | (u32{image[offset + 2]} << 16) |
           (u32{image[offset + 3]} << 24);
}

}  // namespace gba
