#include "runtime/frame_dumps.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_files.h"

namespace {

u32 be32(const std::vector<u8>& b, std::size_t at) {
    return (u32{b[at]} << 24) | (u32{b[at + 1]} << 16) | (u32{b[at + 2]} << 8) | b[at + 3];
}

struct Chunk {
    std::string type;
    std::vector<u8> data;
    bool crc_ok = false;
};

// Splits a PNG file into its chunks, checking each CRC with zlib.
std::vector<Chunk> chunks_of(const std::vector<u8>& file) {
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const u32 length = be32(file, at);
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
        c.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        const uLong crc = ::crc32(0, &file[at + 4], 4 + length);
        c.crc_ok = crc == be32(file, at + 8 + length);
        chunks.push_back(c);
        at += 12 + length;
    }
    return chunks;
}

TEST(RuntimeFrameDumps, PngRoundTripsThroughZlib) {
    struct Case {
        u32 width, height;
    };
    // 160 x 150 x 3 + 150 filter bytes passes 65,535 bytes: several stored blocks.
    const Case cases[] = {{240, 160}, {1, 1}, {160, 150}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        std::vector<u8> pixels(std::size_t{c.width} * c.height * 3);
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u8>(i * 7 + (i >> 9));
        const auto path = std::filesystem::temp_directory_path() / "vantle_png_test.png";
        ASSERT_TRUE(vantle::write_png(path.string(), pixels.data(), c.width, c.height));
        const std::vector<u8> file = testfiles::read_file(path);
        std::filesystem::remove(path);

        const std::vector<u8> signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        ASSERT_GE(file.size(), 8u);
        EXPECT_TRUE(std::equal(signature.begin(), signature.end(), file.begin()));
        const auto chunks = chunks_of(file);
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(chunks[1].type, "IDAT");
        EXPECT_EQ(chunks[2].type, "IEND");
        for (const auto& chunk : chunks) EXPECT_TRUE(chunk.crc_ok) << chunk.type;
        EXPECT_EQ(be32(chunks[0].data, 0), c.width);
        EXPECT_EQ(be32(chunks[0].data, 4), c.height);
        EXPECT_EQ(chunks[0].data[8], 8);
        EXPECT_EQ(chunks[0].data[9], 2);

        const std::size_t row = std::size_t{c.width} * 3;
        std::vector<u8> raw((row + 1) * c.height + 1);
        uLongf raw_size = raw.size();
        ASSERT_EQ(uncompress(raw.data(), &raw_size, chunks[1].data.data(), chunks[1].data.size()), Z_OK);
        ASSERT_EQ(raw_size, (row + 1) * c.height);
        for (u32 y = 0; y < c.height; ++y) {
            EXPECT_EQ(raw[y * (row + 1)], 0) << "filter byte of row " << y;
            EXPECT_TRUE(std::equal(pixels.begin() + static_cast<std::ptrdiff_t>(y * row),
                                   pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                                   raw.begin() + static_cast<std::ptrdiff_t>(y * (row + 1) + 1)));
        }
    }
}

TEST(RuntimeFrameDumps, UnwritablePathFails) {
    const u8 pixel[3] = {1, 2, 3};
    EXPECT_FALSE(vantle::write_png("/nonexistent-dir/x.png", pixel, 1, 1));
}

}  // namespace

namespace {

u32 le32(const std::vector<u8>& b, std::size_t at) {
    return u32{b[at]} | (u32{b[at + 1]} << 8) | (u32{b[at + 2]} << 16) | (u32{b[at + 3]} << 24);
}

std::vector<u8> test_pixels(u32 width, u32 height) {
    std::vector<u8> pixels(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u8>(i * 13 + (i >> 8));
    return pixels;
}

// The stored-block lengths of a PNG's zlib stream, each with its final flag.
std::vector<std::pair<u32, bool>> stored_blocks(const std::vector<u8>& idat) {
    std::vector<std::pair<u32, bool>> blocks;
    std::size_t at = 2;
    while (at + 5 <= idat.size()) {
        const bool last = (idat[at] & 1) != 0;
        const u32 len = u32{idat[at + 1]} | (u32{idat[at + 2]} << 8);
        const u32 nlen = u32{idat[at + 3]} | (u32{idat[at + 4]} << 8);
        EXPECT_EQ(len ^ 0xFFFFu, nlen);
        blocks.emplace_back(len, last);
        at += 5 + len;
        if (last) break;
    }
    EXPECT_EQ(at + 4, idat.size()) << "the Adler-32 trailer follows the last block";
    return blocks;
}

TEST(RuntimeFrameDumps, PngStoredBlocks) {
    struct Case {
        u32 width, height;
        std::vector<std::pair<u32, bool>> blocks;
    };
    // 240 x 160 is 160 rows of 721 bytes; 15 rows of 1,456 pixels are (4,368 + 1) x 15 = 65,535.
    const Case cases[] = {
        {240, 160, {{65535, false}, {49825, true}}},
        {1456, 15, {{65535, true}}},
        {240, 0, {{0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto pixels = test_pixels(c.width, c.height);
        const auto path = std::filesystem::temp_directory_path() / "vantle_png_blocks.png";
        ASSERT_TRUE(vantle::write_png(path.string(), pixels.data(), c.width, c.height));
        const auto chunks = chunks_of(testfiles::read_file(path));
        std::filesystem::remove(path);
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(stored_blocks(chunks[1].data), c.blocks);
    }
}

TEST(RuntimeFrameDumps, BmpLayout) {
    struct Case {
        u32 width, height, stride;
    };
    const Case cases[] = {{1, 1, 4}, {1, 3, 4}, {240, 160, 720}, {5, 2, 16}, {7, 0, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto pixels = test_pixels(c.width, c.height);
        const auto path = std::filesystem::temp_directory_path() / "vantle_bmp_test.bmp";
        ASSERT_TRUE(vantle::write_bmp(path.string(), pixels.data(), c.width, c.height));
        const std::vector<u8> file = testfiles::read_file(path);
        std::filesystem::remove(path);
        ASSERT_EQ(file.size(), 54u + std::size_t{c.stride} * c.height);
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        EXPECT_EQ(le32(file, 2), file.size());
        EXPECT_EQ(le32(file, 10), 54u);
        EXPECT_EQ(le32(file, 14), 40u);
        EXPECT_EQ(le32(file, 18), c.width);
        EXPECT_EQ(le32(file, 22), c.height);
        EXPECT_EQ(file[26] | (file[27] << 8), 1);
        EXPECT_EQ(file[28] | (file[29] << 8), 24);
        EXPECT_EQ(le32(file, 34), c.stride * c.height);
        EXPECT_EQ(le32(file, 38), 2835u);
        for (u32 y = 0; y < c.height; ++y) {
            const std::size_t row = 54 + std::size_t{c.stride} * (c.height - 1 - y);  // bottom-up
            for (u32 x = 0; x < c.width; ++x) {
                const std::size_t p = (std::size_t{y} * c.width + x) * 3;
                ASSERT_EQ(file[row + x * 3], pixels[p + 2]);
                ASSERT_EQ(file[row + x * 3 + 1], pixels[p + 1]);
                ASSERT_EQ(file[row + x * 3 + 2], pixels[p]);
            }
            for (std::size_t pad = std::size_t{c.width} * 3; pad < c.stride; ++pad) ASSERT_EQ(file[row + pad], 0);
        }
    }
    const u8 pixel[3] = {1, 2, 3};
    EXPECT_FALSE(vantle::write_bmp("/nonexistent-dir/x.bmp", pixel, 1, 1));
}

// A large frame decoded by ImageMagick, the reader the dumps are checked with.
TEST(RuntimeFrameDumps, LargeFrameRoundTripsThroughImageMagick) {
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
    constexpr u32 kWidth = 1280, kHeight = 864;
    const auto pixels = test_pixels(kWidth, kHeight);
    const auto dir = std::filesystem::temp_directory_path() / "vantle_dump_magick";
    std::filesystem::create_directories(dir);
    for (const char* ext : {"png", "bmp"}) {
        SCOPED_TRACE(ext);
        const auto picture = dir / (std::string("big.") + ext);
        const auto raw = dir / "big.rgb";
        ASSERT_TRUE(std::string(ext) == "png" ? vantle::write_png(picture.string(), pixels.data(), kWidth, kHeight)
                                             : vantle::write_bmp(picture.string(), pixels.data(), kWidth, kHeight));
        const std::string command = "convert '" + picture.string() + "' -depth 8 'rgb:" + raw.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_TRUE(testfiles::read_file(raw) == pixels);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
