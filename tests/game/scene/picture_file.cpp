// SHA-1 and PNG files of scene pictures.

#include "picture_file.h"

#include <zlib.h>

#include <fstream>
#include <vector>

#include "gba/digest.h"

namespace scenetest {

namespace {

// Hashes a picture's pixels and encodes them as a PNG. Encoding builds unpacked rows, compresses
// them with zlib, wraps the header and data in chunks and writes the file in one call; lengths,
// sizes and checksums go through put_be32 because PNG stores them high byte first.
void put_be32(std::vector<u8>& out, u32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(v >> shift));
}

void put_chunk(std::vector<u8>& out, const char* type, const std::vector<u8>& data) {
    put_be32(out, static_cast<u32>(data.size()));
    // Marked after the length, because the checksum covers the type and data only. An empty chunk
    // such as IEND still gets a checksum over its four type bytes.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<u32>(::crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

}  // namespace

std::string frame_sha1(const Picture& picture) {
    return gba::sha1(picture.frame.data(), picture.frame.size() * sizeof(u32)).hex();
}

bool write_picture_png(const std::string& path, const Picture& picture) {
    std::vector<u8> raw;
    raw.reserve((static_cast<size_t>(picture.width) * 3 + 1) * static_cast<size_t>(picture.height));
    for (s32 y = 0; y < picture.height; ++y) {
        // Each row starts with filter type 0, meaning unfiltered bytes. A 2 by 2 picture thus
        // takes (2 * 3 + 1) * 2 = 14 bytes.
        raw.push_back(0);
        for (s32 x = 0; x < picture.width; ++x) {
            const u32 p = picture.frame[static_cast<size_t>(y) * static_cast<size_t>(picture.width) + static_cast<size_t>(x)];
            raw.insert(raw.end(), {static_cast<u8>(p >> 16), static_cast<u8>(p >> 8), static_cast<u8>(p)});
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<u8> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return false;
    // compress2 replaced the upper bound in packed_size with the real length, so the unused tail
    // is cut off.
    packed.resize(packed_size);
    std::vector<u8> header;
    put_be32(header, static_cast<u32>(picture.width));
    put_be32(header, static_cast<u32>(picture.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});
    std::vector<u8> file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    put_chunk(file, "IHDR", header);
    put_chunk(file, "IDAT", packed);
    put_chunk(file, "IEND", {});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace scenetest
