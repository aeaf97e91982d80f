/*
 * Encodes RGB888 pictures as PNG or BMP with no image library. The PNG path builds the file in
 * memory: rows gain a filter byte, go into a zlib stream, and that stream is wrapped in
 * checksummed chunks before a single write. The BMP path writes its header, then converts and
 * writes one row at a time. Both share the byte-order helpers, which append to a growing vector:
 * big-endian for PNG fields, little-endian for BMP fields and deflate block lengths.
 */
#include "runtime/frame_dumps.h"

#include <fstream>
#include <vector>

#include "gba/digest.h"

namespace vantle {

namespace {

void put_be32(std::vector<u8>& out, u32 v) {
    out.push_back(static_cast<u8>(v >> 24));
    out.push_back(static_cast<u8>(v >> 16));
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v));
}

void put_le16(std::vector<u8>& out, u16 v) {
    out.push_back(static_cast<u8>(v));
    out.push_back(static_cast<u8>(v >> 8));
}

void put_le32(std::vector<u8>& out, u32 v) {
    put_le16(out, static_cast<u16>(v));
    put_le16(out, static_cast<u16>(v >> 16));
}

// One chunk: length, type, data, then the CRC-32 of type and data.
void put_chunk(std::vector<u8>& out, const char type[4], const std::vector<u8>& data) {
    put_be32(out, static_cast<u32>(data.size()));
    // An index, not a pointer, since the inserts below may reallocate the vector. It lies after
    // the length field, which the CRC must leave out.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, gba::crc32(out.data() + type_at, out.size() - type_at));
}

// Reducing at every byte keeps both sums below 65521, so they cannot overflow. Empty input gives
// 1; the single byte 97 makes both sums 98, giving 0x00620062.
u32 adler32(const std::vector<u8>& bytes) {
    constexpr u32 kMod = 65521;
    u32 s1 = 1, s2 = 0;
    for (u8 b : bytes) {
        s1 = (s1 + b) % kMod;
        s2 = (s2 + s1) % kMod;
    }
    return (s2 << 16) | s1;
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<u8> zlib_stored(const std::vector<u8>& raw) {
    constexpr std::size_t kBlockMax = 65535;
    std::vector<u8> out = {0x78, 0x01};
    out.reserve(raw.size() + raw.size() / kBlockMax * 5 + 16);
    std::size_t at = 0;
    // Tested at the end so that empty input still yields one final block of length 0, which the
    // stream needs to terminate.
    do {
        const std::size_t len = std::min(kBlockMax, raw.size() - at);
        const bool last = at + len == raw.size();
        out.push_back(last ? 1 : 0);
        put_le16(out, static_cast<u16>(len));
        // The length's complement follows it as a check: length 5 is stored as 05 00 FA FF.
        put_le16(out, static_cast<u16>(~len));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    } while (at < raw.size());
    put_be32(out, adler32(raw));
    return out;
}

}  // namespace

bool write_png(const std::string& path, const u8* pixels, u32 width, u32 height) {
    const std::size_t row_bytes = std::size_t{width} * 3;
    std::vector<u8> raw;
    raw.reserve((row_bytes + 1) * height);
    for (u32 y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type: none
        const u8* row = pixels + row_bytes * y;
        raw.insert(raw.end(), row, row + row_bytes);
    }

    std::vector<u8> header;
    put_be32(header, width);
    put_be32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit truecolour, no interlace

    std::vector<u8> file = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    put_chunk(file, "IHDR", header);
    put_chunk(file, "IDAT", zlib_stored(raw));
    put_chunk(file, "IEND", {});

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // Flushed first so that a failed write of buffered bytes shows in the result. A failed open
    // also ends up here as false.
    out.flush();
    return out.good();
}

bool write_bmp(const std::string& path, const u8* pixels, u32 width, u32 height) {
    const std::size_t row_bytes = std::size_t{width} * 3;
    // Rounds up to a multiple of 4: width 5 gives 15 bytes and a stride of 16, while width 4 stays
    // at 12.
    const std::size_t stride = (row_bytes + 3) & ~std::size_t{3};
    const auto image_size = static_cast<u32>(stride * height);
    constexpr u32 kHeaderBytes = 54;
    constexpr u32 kPixelsPerMetre = 2835;  // 72 dots per inch

    std::vector<u8> header = {'B', 'M'};
    put_le32(header, kHeaderBytes + image_size);
    put_le32(header, 0);  // reserved
    put_le32(header, kHeaderBytes);
    put_le32(header, 40);
    put_le32(header, width);
    put_le32(header, height);  // positive: bottom-up rows
    put_le16(header, 1);
    put_le16(header, 24);
    put_le32(header, 0);  // no compression
    put_le32(header, image_size);
    put_le32(header, kPixelsPerMetre);
    put_le32(header, kPixelsPerMetre);
    put_le32(header, 0);
    put_le32(header, 0);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    // Reused for every row; the loop writes only the first row_bytes, so the padding stays zero.
    std::vector<u8> row(stride, 0);
    for (u32 y = height; y-- > 0;) {
        const u8* source = pixels + row_bytes * y;
        // BMP stores blue first, so red and blue swap places.
        for (std::size_t x = 0; x < row_bytes; x += 3) {
            row[x] = source[x + 2];
            row[x + 1] = source[x + 1];
            row[x + 2] = source[x];
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(stride));
    }
    out.flush();
    return out.good();
}

}  // namespace vantle
