/*
 * Checks which files vantle::read_rom_input accepts and which message it gives for the others.
 * Files of chosen size and first bytes are made in a temporary directory, and one table pairs each
 * with an expected SHA-1 and an outcome. An accepted file must fill the buffer and clear the
 * error, while a refused one must empty the buffer and give the exact text. A few direct calls
 * then cover upper-case hashes and null arguments.
 */
#include "ui/rom_input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gba/digest.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;

// These texts are compared in full, so a change of wording in the reader has to be made here too.
constexpr const char* kOpenFailed = "The selected file could not be opened.";
constexpr const char* kEmpty = "The selected file is empty or could not be read.";
constexpr const char* kFileTooLarge = "This file is too large. Select a ROM or an archive smaller than 128 MB.";
constexpr const char* kRomTooLarge = "The ROM is too large. GBA ROMs must be 32 MB or smaller.";
constexpr const char* kArchive = "This build cannot open archives. Extract the .gba ROM first.";

// The limits count in MiB although the messages say MB: 32 * kMiB is 33,554,432 bytes.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A sparse file of size bytes that starts with head.
fs::path sparse_file(const TempDir& dir, const std::string& name, std::uint64_t size, const std::string& head = {}) {
    const fs::path path = dir.write(name, head);
    // Growing the file fills it with zero bytes after head; a size shorter than head would cut the
    // signature off.
    fs::resize_file(path, size);
    return path;
}

std::string sha1_of_file(const fs::path& path) {
    const auto bytes = testfiles::read_file(path);
    return gba::sha1(bytes.data(), bytes.size()).hex();
}

TEST(RomInput, SizesAndArchives) {
    TempDir dir;
    ASSERT_TRUE(fs::create_directory(dir / "folder.gba"));
    const std::string zip_head("PK\x03\x04rest", 8);
    const std::string rar6("Rar!\x1A\x07", 6);
    struct Case {
        const char* what;
        fs::path path;
        std::string expected_sha1;
        const char* error;  // nullptr: accepted
    };
    const fs::path plain = sparse_file(dir, "plain.ZIP", 4096, "plain image");
    const fs::path pk = sparse_file(dir, "pk.gba", 4096, zip_head);
    // The rows also fix the order of the checks. A file above 128 MiB is refused by size before
    // anything else, a matching SHA-1 outranks the archive check, and the archive check comes
    // before the 32 MiB limit, as big.zip shows.
    const Case cases[] = {
        {"empty file", sparse_file(dir, "empty.gba", 0), "", kEmpty},
        {"exactly 32 MiB", sparse_file(dir, "max.gba", 32 * kMiB), "", nullptr},
        {"32 MiB + 1", sparse_file(dir, "over.gba", 32 * kMiB + 1), "", kRomTooLarge},
        {"exactly 128 MiB is opened, then too large a ROM", sparse_file(dir, "huge.gba", 128 * kMiB), "", kRomTooLarge},
        {"128 MiB + 1 is not opened", sparse_file(dir, "huger.gba", 128 * kMiB + 1), "", kFileTooLarge},
        {".ZIP extension with a plain image", plain, "", kArchive},
        {".ZIP extension, the expected image itself", plain, sha1_of_file(plain), nullptr},
        {"PK signature in a .gba", pk, "", kArchive},
        {"PK signature, the expected image", pk, sha1_of_file(pk), nullptr},
        {"six-byte RAR signature is not enough", dir.write("rar6.gba", rar6), "", nullptr},
        {"six-byte RAR with a .rar name", dir.write("rar6.rar", rar6), "", kArchive},
        {"seven-byte RAR signature", dir.write("rar7.gba", rar6 + "x"), "", kArchive},
        {"7z signature", dir.write("seven.bin", std::string("7z\xBC\xAF\x27\x1C!", 7)), "", kArchive},
        {"ZIP above 32 MiB gets the archive text", sparse_file(dir, "big.zip", 32 * kMiB + 1), "", kArchive},
        {"a directory", dir / "folder.gba", "", kOpenFailed},
        {"a missing file", dir / "missing.gba", "", kOpenFailed},
        {"a path that is not UTF-8", dir / "bad\xff.gba", "", kOpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer and the message start out filled, so a call that leaves old contents behind
        // fails.
        std::vector<u8> bytes{1};
        std::string error = "stale";
        const bool ok = vantle::read_rom_input(c.path.string(), c.expected_sha1.c_str(), bytes, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(error, "");
            EXPECT_EQ(bytes.size(), fs::file_size(c.path));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(bytes.empty());
        }
    }
    std::vector<u8> bytes;
    std::string upper = sha1_of_file(pk);
    // The hash must match regardless of letter case. The cast to unsigned char is needed because
    // toupper is undefined for negative values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(vantle::read_rom_input(pk.string(), upper.c_str(), bytes, nullptr));
    // The file accepted with its hash is an archive again when no hash is given; the null error
    // pointer must be tolerated both times.
    EXPECT_FALSE(vantle::read_rom_input(pk.string(), nullptr, bytes, nullptr));
    // The archive rows above hold for a build that cannot unpack, which this pins down.
    EXPECT_FALSE(vantle::rom_archives_available());
}

}  // namespace
