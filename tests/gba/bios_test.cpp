/*
 * Tests the loader of the 16 KiB BIOS image, from memory and from files, and the bounded reads
 * that follow. A load checks the size, then the data, then an optional SHA-1 digest, and reads
 * return zero until all of that has passed. Patterned images with computed digests serve most
 * tests, while one compares a real image with the external sha1sum tool. The file tests work in a
 * folder of their own and also cover paths that are not regular files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gba/bios.h"
#include "gba/digest.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

constexpr u64 kBiosBytes = gba::GbaBios::kImageBytes;

// Multiplying by 7 makes the bytes within a 256-byte page all different, and the page number mixed
// in makes pages differ, so a read from a wrong offset shows up. Example: 0x1234 x 7 = 0x7F6C, xor
// 0x12 gives 0x7F7E, stored as 0x7E.
std::vector<u8> patterned_image(u64 size = kBiosBytes) {
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; ++i) bytes[i] = static_cast<u8>((i * 7) ^ (i >> 8));
    return bytes;
}

// Uses the project's own SHA-1, so it shows only that the loader agrees with that code. The
// sha1sum test below checks it from outside.
std::string digest_of(const std::vector<u8>& bytes) {
    return gba::sha1(bytes.data(), bytes.size()).hex();
}

// A private folder for files the loader is pointed at; removed after each test.
class GbaBiosFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running in parallel out of each other's folder.
        dir_ = fs::temp_directory_path() /
               ("gba_bios_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted earlier run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces any file of the same name. The stream closes on return, so the bytes are written
    // out before the caller opens the path.
    std::string write_file(const std::string& name, const std::vector<u8>& bytes) const {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    fs::path dir_;
};

TEST(GbaBios, LoadsBytesAndRecordsDigest) {
    const std::vector<u8> bytes = patterned_image();
    gba::GbaBios bios;
    EXPECT_FALSE(bios.loaded);
    EXPECT_TRUE(bios.sha1_hex.empty());

    // A marker that must survive: the error text is written only on failure.
    std::string error = "untouched";
    // An empty expected digest switches the comparison off; the actual digest is still recorded.
    ASSERT_TRUE(bios.load_from_bytes(bytes.data(), bytes.size(), "", &error));
    EXPECT_TRUE(bios.loaded);
    EXPECT_EQ(bios.sha1_hex, digest_of(bytes));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(bios.read8(0x1234), bytes[0x1234]);

    // The lowercase digest is accepted as the expected one.
    gba::GbaBios checked;
    EXPECT_TRUE(checked.load_from_bytes(bytes.data(), bytes.size(), digest_of(bytes), &error));
}

TEST(GbaBios, DigestMismatchKeepsImageButReadsZero) {
    const std::vector<u8> bytes = patterned_image();
    const std::string actual = digest_of(bytes);
    // The right digest in capitals is refused like a wrong one, because the comparison is
    // case-sensitive.
    std::string upper = actual;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string wrong(40, '0');

    for (const std::string& expected : {upper, wrong}) {
        SCOPED_TRACE(expected);
        gba::GbaBios bios;
        std::string error;
        EXPECT_FALSE(bios.load_from_bytes(bytes.data(), bytes.size(), expected, &error));
        EXPECT_EQ(error, "BIOS SHA-1 mismatch: got " + actual + " expected " + expected);
        EXPECT_FALSE(bios.loaded);
        EXPECT_EQ(bios.sha1_hex, actual);
        // The bytes stay in the image, but reads go by the loaded flag. The pattern holds 0x70 at
        // this offset, so the zero below comes from the flag and not from the data.
        EXPECT_EQ(bios.image[0x10], bytes[0x10]);
        EXPECT_EQ(bios.read8(0x10), 0);
        EXPECT_EQ(bios.read32(0x10), 0u);
    }
}

TEST(GbaBios, WrongSizeOrNullImageIsRefused) {
    struct Case { const char* what; u64 size; bool null_data; const char* error; };
    constexpr Case kCases[] = {
        {"one byte short", 16383, false, "BIOS size mismatch: expected 16384 bytes, got 16383"},
        {"one byte long", 16385, false, "BIOS size mismatch: expected 16384 bytes, got 16385"},
        {"empty", 0, false, "BIOS size mismatch: expected 16384 bytes, got 0"},
        {"size checked before the pointer", 16383, true,
         "BIOS size mismatch: expected 16384 bytes, got 16383"},
        {"huge size never reads the pointer", 0x1'0000'4000ull, true,
         "BIOS size mismatch: expected 16384 bytes, got 4294983680"},
        {"null pointer with the right size", 16384, true, "null BIOS image"},
    };
    const std::vector<u8> good = patterned_image();
    // One byte longer than a valid image, so the non-null cases, up to 16,385, never claim more
    // bytes than the buffer has.
    const std::vector<u8> bytes = patterned_image(16385);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        gba::GbaBios bios;
        // A good image goes in first, so each refused load must also clear the state of an earlier
        // success.
        ASSERT_TRUE(bios.load_from_bytes(good.data(), good.size(), ""));
        std::string error;
        EXPECT_FALSE(bios.load_from_bytes(c.null_data ? nullptr : bytes.data(), c.size, "", &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(bios.loaded);
        EXPECT_TRUE(bios.sha1_hex.empty());
        EXPECT_EQ(bios.read8(0), 0);
        // Without an error text the same checks run silently.
        EXPECT_FALSE(bios.load_from_bytes(c.null_data ? nullptr : bytes.data(), c.size, ""));
    }
}

TEST(GbaBios, ReadsAreLittleEndianAndBounded) {
    std::vector<u8> bytes = patterned_image();
    // Four different values at the very end and four at offset 1 make the byte order visible: A1
    // B2 C3 D4 reads as 0xD4C3B2A1.
    bytes[0x3FFC] = 0x11;
    bytes[0x3FFD] = 0x22;
    bytes[0x3FFE] = 0x33;
    bytes[0x3FFF] = 0x44;
    bytes[1] = 0xA1;
    bytes[2] = 0xB2;
    bytes[3] = 0xC3;
    bytes[4] = 0xD4;
    gba::GbaBios bios;
    ASSERT_TRUE(bios.load_from_bytes(bytes.data(), bytes.size(), ""));

    struct Case { const char* what; int width; u32 offset; u32 expect; };
    // A read that only partly fits gives zero, not the bytes that do fit. Near 2^32 the end must
    // not be worked out in 32 bits: 0xFFFFFFFE + 4 would wrap to 2 and look in range.
    constexpr Case kCases[] = {
        {"last byte", 1, 0x3FFF, 0x44},
        {"past the end", 1, 0x4000, 0},
        {"last halfword", 2, 0x3FFE, 0x4433},
        {"halfword straddling the end", 2, 0x3FFF, 0},
        {"last word", 4, 0x3FFC, 0x44332211},
        {"word straddling the end by one", 4, 0x3FFD, 0},
        {"word straddling the end by three", 4, 0x3FFF, 0},
        {"unaligned word is not rotated", 4, 1, 0xD4C3B2A1},
        {"unaligned halfword", 2, 3, 0xD4C3},
        {"word near 2^32 does not wrap", 4, 0xFFFFFFFE, 0},
        {"halfword at 2^32 - 1 does not wrap", 2, 0xFFFFFFFF, 0},
        {"byte at 2^32 - 1", 1, 0xFFFFFFFF, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const u32 got = c.width == 1 ? bios.read8(c.offset)
                        : c.width == 2 ? bios.read16(c.offset)
                                       : bios.read32(c.offset);
        EXPECT_EQ(got, c.expect);
    }
}

TEST(GbaBios, ReadsBeforeLoadAreZeroAndReloadReplaces) {
    gba::GbaBios bios;
    // The image is filled behind the loader's back, so zeros here can only come from the missing
    // load.
    bios.image.fill(0x5A);
    EXPECT_EQ(bios.read8(0), 0);
    EXPECT_EQ(bios.read16(0), 0);
    EXPECT_EQ(bios.read32(0), 0u);

    std::vector<u8> first = patterned_image();
    // One repeated byte makes leftovers of the first image easy to see in the word read below.
    std::vector<u8> second(kBiosBytes, 0xC3);
    ASSERT_TRUE(bios.load_from_bytes(first.data(), first.size(), ""));
    ASSERT_TRUE(bios.load_from_bytes(second.data(), second.size(), digest_of(second)));
    EXPECT_EQ(bios.read32(0x100), 0xC3C3C3C3u);
    EXPECT_EQ(bios.sha1_hex, digest_of(second));
}

TEST_F(GbaBiosFile, OpenBiosLoadsWithSha1sumDigest) {
    SKIP_WITHOUT_TESTROMS();
    const fs::path path = testfiles::testroms_dir() / "open-bios" / "bios.bin";
    // The digest comes from an outside tool, and the length check stops the test if that tool gave
    // no proper output.
    const std::string expected = testfiles::sha1sum_of(path);
    ASSERT_EQ(expected.size(), 40u) << "sha1sum did not run";

    gba::GbaBios bios;
    std::string error;
    ASSERT_TRUE(bios.load_from_file(path.string(), "", &error)) << error;
    EXPECT_EQ(bios.sha1_hex, expected);
    const std::vector<u8> bytes = testfiles::read_file(path);
    ASSERT_EQ(bytes.size(), kBiosBytes);
    EXPECT_EQ(bios.read32(0), u32{bytes[0]} | (u32{bytes[1]} << 8) | (u32{bytes[2]} << 16) |
                                  (u32{bytes[3]} << 24));

    gba::GbaBios checked;
    EXPECT_TRUE(checked.load_from_file(path.string(), expected, &error)) << error;
    const std::string wrong(40, 'f');
    // This object has just loaded the same file successfully, so the failure must also take the
    // loaded flag back.
    EXPECT_FALSE(checked.load_from_file(path.string(), wrong, &error));
    EXPECT_EQ(error, "BIOS SHA-1 mismatch: got " + expected + " expected " + wrong);
    EXPECT_FALSE(checked.loaded);
}

TEST_F(GbaBiosFile, WrittenImageLoadsLikeBytes) {
    const std::vector<u8> bytes = patterned_image();
    gba::GbaBios bios;
    std::string error;
    ASSERT_TRUE(bios.load_from_file(write_file("bios.bin", bytes), digest_of(bytes), &error))
        << error;
    // The last halfword shows that the file was read to its end.
    EXPECT_EQ(bios.read16(0x3FFE), static_cast<u16>(bytes[0x3FFE] | (bytes[0x3FFF] << 8)));
}

TEST_F(GbaBiosFile, WrongSizedFilesAreRefusedBeforeReading) {
    struct Case { const char* what; u64 size; const char* error; };
    constexpr Case kCases[] = {
        {"one byte short", 16383, "BIOS size mismatch: expected 16384 bytes, got 16383"},
        {"one byte long", 16385, "BIOS size mismatch: expected 16384 bytes, got 16385"},
        {"empty", 0, "BIOS size mismatch: expected 16384 bytes, got 0"},
        // 2^32 + 16384: a 32-bit size would wrap to exactly 16384 and let it through.
        {"4 GiB + 16 KiB", 0x1'0000'4000ull,
         "BIOS size mismatch: expected 16384 bytes, got 4294983680"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The file starts empty and is then stretched to the wanted size, so no case has to build
        // its contents in memory.
        const std::string path = write_file("bios.bin", {});
        std::error_code ec;
        fs::resize_file(path, c.size, ec);  // sparse: no disk space for the large case
        // The skip leaves the whole test, not just this case. The large file is therefore last,
        // after the small sizes have been checked.
        if (ec) GTEST_SKIP() << "cannot make a file of " << c.size << " bytes: " << ec.message();
        gba::GbaBios bios;
        std::string error;
        EXPECT_FALSE(bios.load_from_file(path, "", &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(bios.loaded);
        EXPECT_TRUE(bios.sha1_hex.empty());
    }
}

TEST_F(GbaBiosFile, MissingAndNonRegularFilesAreRefused) {
    const std::string missing = (dir_ / "absent.bin").string();
    const std::string folder = (dir_ / "folder").string();
    const std::string fifo = (dir_ / "fifo").string();
    fs::create_directory(folder);
    // The pipe has no writer, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case { const char* what; std::string path; std::string error; };
    // A path that cannot be opened and one that opens as something else give different messages.
    // /dev/zero never ends, so it has to be refused by type and not by reading it.
    const Case cases[] = {
        {"missing file", missing, "open failed: " + missing},
        {"directory", folder, "BIOS is not a regular file: " + folder},
        // Opening a FIFO must not wait for a writer, and it is refused before any read.
        {"fifo", fifo, "BIOS is not a regular file: " + fifo},
        {"character device", "/dev/zero", "BIOS is not a regular file: /dev/zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gba::GbaBios bios;
        std::string error;
        EXPECT_FALSE(bios.load_from_file(c.path, "", &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(bios.loaded);
        // The error pointer is optional, and the refusal must be the same without it.
        EXPECT_FALSE(bios.load_from_file(c.path, ""));
    }
}

}  // namespace
