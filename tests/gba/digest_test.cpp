/*
 * Checks gba::sha1 and gba::crc32 against outside references: published digests, the sha1sum tool
 * run on a file, and zlib's crc32. Generated inputs come from pattern(), whose output depends only
 * on the length, and cover the lengths where SHA-1 padding changes shape; further tests hash the
 * test ROMs. Other tests compare the default SHA-1 path with the portable one and check the hex
 * text against the raw digest bytes.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gba/digest.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

// Lengths around the padding boundaries (55 is the last one-block tail, 56 spills the length into
// a second block, 64 is a whole block with a padding-only block after it), plus larger inputs.
constexpr u64 kLengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 100000};

// Without the i >> 8 term the bytes would repeat every 256, because i * 31 does so modulo 256.
// With it, byte 0 is 7 and byte 256 is 8, so input blocks that are swapped or processed twice
// change the digest.
std::vector<u8> pattern(u64 length) {
    std::vector<u8> bytes(length);
    for (u64 i = 0; i < length; ++i) bytes[i] = static_cast<u8>(i * 31 + 7 + (i >> 8));
    return bytes;
}

std::string sha1sum_of_bytes(const std::vector<u8>& bytes) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const fs::path path = fs::temp_directory_path() /
                          ("gba_digest_test_" + std::to_string(getpid()) + ".bin");
    {
        // The stream lives in its own scope so that its destructor flushes and closes the file
        // before sha1sum reads it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::string digest = testfiles::sha1sum_of(path);
    fs::remove(path);
    return digest;
}

u32 zlib_crc32(const std::vector<u8>& bytes) {
    // An empty vector may hand over a null pointer, for which zlib returns 0, the CRC of no bytes.
    // The length is narrowed to uInt, which is ample for these inputs.
    return static_cast<u32>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::vector<fs::path> test_rom_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(testfiles::testroms_dir())) {
        if (entry.is_regular_file() && entry.path().extension() == ".gba") files.push_back(entry.path());
    }
    // The BIOS image is added by hand because the loop keeps only the .gba extension.
    files.push_back(testfiles::testroms_dir() / "open-bios" / "bios.bin");
    return files;
}

TEST(GbaSha1, PublishedVectors) {
    struct Case { const char* message; const char* digest; };
    constexpr Case kCases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits in the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        // The size comes from std::string, so the terminating NUL is not hashed: "abc" counts as 3
        // bytes.
        EXPECT_EQ(gba::sha1(c.message, std::string(c.message).size()).hex(), c.digest);
    }
    // A million bytes is exactly 15625 blocks of 64, so the padding fills a block of its own.
    const std::string million(1000000, 'a');
    EXPECT_EQ(gba::sha1(million.data(), million.size()).hex(),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(GbaSha1, MatchesSha1sumAcrossPaddingBoundaries) {
    for (const u64 length : kLengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::vector<u8> bytes = pattern(length);
        const std::string expected = sha1sum_of_bytes(bytes);
        // Stops here when the tool gives no 40-digit digest, so that a tool failure is not
        // reported as a wrong hash.
        ASSERT_EQ(expected.size(), 40u) << "sha1sum did not run";
        EXPECT_EQ(gba::sha1(bytes.data(), bytes.size()).hex(), expected);
    }
}

TEST(GbaSha1, MatchesSha1sumOnTestRoms) {
    SKIP_WITHOUT_TESTROMS();
    for (const fs::path& file : test_rom_files()) {
        SCOPED_TRACE(file.string());
        const std::vector<u8> bytes = testfiles::read_file(file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(gba::sha1(bytes.data(), bytes.size()).hex(), testfiles::sha1sum_of(file));
    }
}

// sha1 takes the processor's SHA extensions where it has them: the portable compression must
// give the same digests, from any alignment of the input.
TEST(GbaSha1, AcceleratedAndPortableAgree) {
    // 262221 bytes leave a 13-byte tail after the last whole block, and leave room for the largest
    // length plus the largest offset, 100013.
    const std::vector<u8> bytes = pattern(4 * 65536 + 77);
    for (const u64 length : kLengths) {
        for (const u64 offset : {u64{0}, u64{1}, u64{13}}) {
            SCOPED_TRACE("length " + std::to_string(length) + " offset " + std::to_string(offset));
            EXPECT_EQ(gba::sha1(bytes.data() + offset, length), gba::sha1_portable(bytes.data() + offset, length));
        }
    }
    EXPECT_EQ(gba::sha1(bytes.data(), bytes.size()), gba::sha1_portable(bytes.data(), bytes.size()));
}

TEST(GbaSha1, DigestBytesAndHexAgree) {
    const std::vector<u8> bytes = pattern(65);
    const gba::Sha1Digest digest = gba::sha1(bytes.data(), bytes.size());
    const std::string hex = digest.hex();
    ASSERT_EQ(hex.size(), 40u);
    for (std::size_t i = 0; i < digest.bytes.size(); ++i) {
        // Digest byte i is hex digits 2i and 2i + 1, high digit first.
        EXPECT_EQ(std::stoul(hex.substr(2 * i, 2), nullptr, 16), digest.bytes[i]) << "byte " << i;
    }
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    // Letters in every position: no uppercase digit slips in, and zero bytes keep both digits.
    gba::Sha1Digest letters;
    letters.bytes.fill(0xAF);
    letters.bytes[19] = 0x00;
    EXPECT_EQ(letters.hex(), "afafafafafafafafafafafafafafafafafafaf00");
}

TEST(GbaCrc32, MatchesZlib) {
    const char* check = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for the nine digits. The two calls after it
    // fix the empty input at 0, with a null pointer allowed when the length is 0.
    EXPECT_EQ(gba::crc32(check, 9), 0xCBF43926u);
    EXPECT_EQ(gba::crc32(check, 0), 0u);
    EXPECT_EQ(gba::crc32(nullptr, 0), 0u);
    for (const u64 length : kLengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::vector<u8> bytes = pattern(length);
        EXPECT_EQ(gba::crc32(bytes.data(), bytes.size()), zlib_crc32(bytes));
    }
}

TEST(GbaCrc32, MatchesZlibOnTestRoms) {
    SKIP_WITHOUT_TESTROMS();
    for (const fs::path& file : test_rom_files()) {
        SCOPED_TRACE(file.string());
        const std::vector<u8> bytes = testfiles::read_file(file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(gba::crc32(bytes.data(), bytes.size()), zlib_crc32(bytes));
    }
}

}  // namespace
