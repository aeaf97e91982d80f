// Golden pictures for drawing tests: a picture is written as a zlib-compressed RGB PNG and
// compared byte for byte with tests/<folder>/goldens/NAME.png. Run the tests with
// VANTLE_UPDATE_GOLDENS=1 to rewrite the goldens from the current output (then review the diff).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <zlib.h>

#include "common/types.h"

namespace vantle::test {

// Turns a drawn picture into PNG bytes and compares them with a stored golden file. ARGB input is
// first repacked to RGB, encode_png_rgb then builds the file from chunks written here, and
// expect_matches_golden_rgb saves the result to a temporary file before comparing. The comparison
// covers the compressed bytes, not decoded pixels, so a change in the encoding alone also fails
// against the old goldens.
inline void png_chunk(std::vector<u8>& out, const char* type, const std::vector<u8>& data) {
    const u32 n = static_cast<u32>(data.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<u8>(n >> (8 * i)));
    // The checksum covers the type and the data but not the length, so its start is marked after
    // the length is written.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const u32 crc = static_cast<u32>(::crc32(0, out.data() + start, static_cast<uInt>(out.size() - start)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<u8>(crc >> (8 * i)));
}

// RGB888 rows to PNG bytes (filter 0, zlib level 9: small goldens, same bytes on every run).
inline std::vector<u8> encode_png_rgb(const u8* rgb, u32 width, u32 height) {
    std::vector<u8> raw;
    raw.reserve(static_cast<size_t>(width * 3 + 1) * height);
    for (u32 y = 0; y < height; ++y) {
        // Each row begins with its filter byte, so a row two pixels wide takes 7 bytes.
        raw.push_back(0);
        raw.insert(raw.end(), rgb + static_cast<size_t>(y) * width * 3, rgb + static_cast<size_t>(y + 1) * width * 3);
    }
    // compressBound gives the worst-case size for the buffer. compress2 then overwrites
    // packed_size with the size it used, and the resize drops the unused tail.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<u8> packed(packed_size);
    compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(packed_size);
    std::vector<u8> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<u8> header;
    for (u32 v : {width, height})
        for (int i = 3; i >= 0; --i) header.push_back(static_cast<u8>(v >> (8 * i)));
    // Bit depth 8, colour type 2 (RGB), then the standard compression and filter methods and no
    // interlacing.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", packed);
    png_chunk(out, "IEND", {});
    return out;
}

inline std::vector<u8> slurp(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty vector, which the caller reports as a missing
    // golden.
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// pixels: RGB888 rows. folder: the test folder under tests/ holding goldens/.
inline void expect_matches_golden_rgb(const char* folder, const std::string& name, const u8* rgb, u32 width,
                                      u32 height) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time from overwriting each other's
    // output.
    const fs::path out = fs::temp_directory_path() / ("vantle_golden_" + std::to_string(::getpid()) + "_" + name + ".png");
    const std::vector<u8> got = encode_png_rgb(rgb, width, height);
    {
        // The enclosing block closes the stream, so the data is flushed before the file is copied
        // below.
        std::ofstream file(out, std::ios::binary);
        file.write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size()));
        ASSERT_TRUE(file.good());
    }
    const fs::path golden = fs::path(VANTLE_SOURCE_DIR) / "tests" / folder / "goldens" / (name + ".png");
    const char* update = std::getenv("VANTLE_UPDATE_GOLDENS");
    // Unset, empty or starting with 0 leaves the goldens alone.
    if (update && update[0] && update[0] != '0') {
        fs::create_directories(golden.parent_path());
        fs::copy_file(out, golden, fs::copy_options::overwrite_existing);
    }
    // Read after any update, so an updating run compares against the file it has just copied.
    const std::vector<u8> want = slurp(golden);
    EXPECT_FALSE(want.empty()) << "missing golden " << golden;
    EXPECT_TRUE(got == want) << name << " differs from its golden; the output is at " << out;
    // On a mismatch the output stays on disk for the path in the message to point at.
    if (got == want) fs::remove(out);
}

// pixels: 0xAARRGGBB words, alpha dropped.
inline void expect_matches_golden_argb(const char* folder, const std::string& name, const u32* argb, u32 width,
                                       u32 height, u32 stride_words = 0) {
    // A stride of 0 means rows without padding; otherwise it is counted in words and may exceed
    // the width.
    if (!stride_words) stride_words = width;
    std::vector<u8> rgb(static_cast<size_t>(width) * height * 3);
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            // For example, 0xFF285A3C becomes the bytes 28, 5A, 3C.
            const u32 p = argb[static_cast<size_t>(y) * stride_words + x];
            u8* o = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            o[0] = static_cast<u8>(p >> 16);
            o[1] = static_cast<u8>(p >> 8);
            o[2] = static_cast<u8>(p);
        }
    expect_matches_golden_rgb(folder, name, rgb.data(), width, height);
}

}  // namespace vantle::test
