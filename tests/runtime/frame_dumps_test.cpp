#include "runtime/frame_dumps.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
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
