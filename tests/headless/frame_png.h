// Reads back the PNG that the headless runner's --dump-png writes: 8-bit RGB, no interlace,
// each row with filter type 0. Returns the rows top-down, 3 bytes per pixel, or an empty
// vector (with the reason in *error) when the file is not such a picture.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace headless {

inline std::uint32_t png_be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

inline std::vector<std::uint8_t> read_rgb_png(const std::filesystem::path& path, std::uint32_t width,
                                              std::uint32_t height, std::string* error) {
    const std::vector<std::uint8_t> file = testfiles::read_file(path);
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) {
        *error = "not a PNG file: " + path.string();
        return {};
    }
    std::vector<std::uint8_t> compressed;
    bool header_ok = false;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = png_be32(file, at);
        if (at + 12 + length > file.size()) break;
        const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               file.begin() + static_cast<std::ptrdiff_t>(at + 8));
        const std::size_t data = at + 8;
        if (type == "IHDR" && length == 13) {
            header_ok = png_be32(file, data) == width && png_be32(file, data + 4) == height &&
                        file[data + 8] == 8 && file[data + 9] == 2 && file[data + 12] == 0;
        } else if (type == "IDAT") {
            compressed.insert(compressed.end(), file.begin() + static_cast<std::ptrdiff_t>(data),
                              file.begin() + static_cast<std::ptrdiff_t>(data + length));
        }
        at += 12 + length;
    }
    if (!header_ok) {
        *error = "not a " + std::to_string(width) + "x" + std::to_string(height) + " 8-bit RGB PNG";
        return {};
    }
    const std::size_t row_bytes = std::size_t{width} * 3;
    std::vector<std::uint8_t> raw((row_bytes + 1) * height);
    uLongf raw_size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &raw_size, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK ||
        raw_size != raw.size()) {
        *error = "the image data does not inflate to " + std::to_string(raw.size()) + " bytes";
        return {};
    }
    std::vector<std::uint8_t> pixels;
    pixels.reserve(row_bytes * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = raw.data() + y * (row_bytes + 1);
        if (row[0] != 0) {
            *error = "row " + std::to_string(y) + " uses filter type " + std::to_string(row[0]);
            return {};
        }
        pixels.insert(pixels.end(), row + 1, row + 1 + row_bytes);
    }
    return pixels;
}

}  // namespace headless
