// Cartridge file input: size limits, archive recognition by extension and signature.
#include "ui/rom_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <new>

#include "common/file_read.h"
#include "gba/digest.h"

namespace vantle {
namespace {

constexpr const char* kCouldNotOpen = "The selected file could not be opened.";
constexpr const char* kEmpty = "The selected file is empty or could not be read.";
constexpr const char* kFileTooLarge = "This file is too large. Select a ROM or an archive smaller than 128 MB.";
constexpr const char* kRomTooLarge = "The ROM is too large. GBA ROMs must be 32 MB or smaller.";
constexpr const char* kCouldNotRead = "The selected file could not be read.";
constexpr const char* kArchive = "This build cannot open archives. Extract the .gba ROM first.";

constexpr u8 kZipLocal[] = {0x50, 0x4B, 0x03, 0x04};
constexpr u8 kZipEnd[] = {0x50, 0x4B, 0x05, 0x06};
constexpr u8 kRar[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
constexpr u8 kSevenZip[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

std::string lower(std::string text) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
    // have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

template <std::size_t N>
bool starts_with(const u8* header, std::size_t have, const u8 (&signature)[N]) {
    // The length test comes first, so a short file is never compared through the zero filling
    // behind its last byte.
    return have >= N && std::memcmp(header, signature, N) == 0;
}

bool is_archive(const std::string& extension, const u8* header, std::size_t have) {
    // The extension alone is enough, whatever the first bytes are.
    if (extension == ".zip" || extension == ".rar" || extension == ".7z") return true;
    if (starts_with(header, have, kZipLocal) || starts_with(header, have, kZipEnd)) return true;
    // The six-byte RAR and 7z signatures count only once seven bytes were read.
    return have >= 7 && (starts_with(header, have, kRar) || starts_with(header, have, kSevenZip));
}

// Always returns false, so a caller can clear the output, set the message and leave in one
// statement. No partly read file gets out this way.
bool refuse(std::vector<u8>& bytes, std::string* error, const char* message) {
    bytes.clear();
    if (error != nullptr) *error = message;
    return false;
}

bool read_all(int fd, u64 size, std::vector<u8>& bytes) {
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported like a failed read instead of escaping as an
        // exception.
        return false;
    }
    return fileio::read_exact_at(fd, bytes.data(), size, 0);
}

}  // namespace

bool read_rom_input(const std::string& path, const char* expected_sha1, std::vector<u8>& bytes,
                    std::string* error) {
    bytes.clear();
    if (error != nullptr) error->clear();
    if (!fileio::valid_utf8_path(path)) return refuse(bytes, error, kCouldNotOpen);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes while a directory or a
    // device is refused.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(bytes, error, kCouldNotOpen);
    if (st.st_size <= 0) return refuse(bytes, error, kEmpty);
    // Exactly 128 MiB still passes.
    if (static_cast<u64>(st.st_size) > kRomInputLargestFile) return refuse(bytes, error, kFileTooLarge);

    fileio::UniqueFd fd;
    u64 size = 0;
    switch (fileio::open_regular(path, fd, size)) {
        case fileio::OpenResult::Ok: break;
        // A failed size query shares the message for empty files; every other failure counts as
        // "could not be opened".
        case fileio::OpenResult::StatFailed: return refuse(bytes, error, kEmpty);
        default: return refuse(bytes, error, kCouldNotOpen);
    }
    // The file may have changed between the two looks: judge the open one.
    if (size == 0) return refuse(bytes, error, kEmpty);
    if (size > kRomInputLargestFile) return refuse(bytes, error, kFileTooLarge);

    u8 header[8] = {};
    // A file shorter than the header is read only as far as it goes: five bytes give want = 5,
    // which the signature tests take as their length.
    const std::size_t want = static_cast<std::size_t>(std::min<u64>(size, sizeof header));
    if (!fileio::read_exact_at(fd.get(), header, want, 0)) return refuse(bytes, error, kCouldNotRead);
    const std::string extension = lower(std::filesystem::path(path).extension().string());

    // Archives are sorted out before the image limit is applied, so a 40 MiB .zip gets the advice
    // to extract it, while a 40 MiB .gba is told that it is too large.
    if (!is_archive(extension, header, want)) {
        if (size > kRomInputLargestImage) return refuse(bytes, error, kRomTooLarge);
        if (!read_all(fd.get(), size, bytes)) return refuse(bytes, error, kCouldNotRead);
        return true;
    }
    // Nothing above the image limit can be the expected cartridge, so such an archive is refused
    // without being read.
    if (size > kRomInputLargestImage) return refuse(bytes, error, kArchive);
    if (!read_all(fd.get(), size, bytes)) return refuse(bytes, error, kCouldNotRead);
    const std::string expected = expected_sha1 != nullptr ? lower(expected_sha1) : std::string();
    // The expected digest was lowered above, so it may be given in either case. With none given
    // every archive is refused; with a match, an image that merely carries a .zip name is
    // accepted.
    if (!expected.empty() && gba::sha1(bytes.data(), bytes.size()).hex() == expected) return true;
    return refuse(bytes, error, kArchive);
}

bool rom_archives_available() { return false; }

}  // namespace vantle
