// CRC-32 of ISO-HDLC, zlib and PNG through the reflected lookup table, eight bytes a step
// (each byte's term from its own table), the rest byte by byte.
#include "gba/digest.h"

namespace gba {

namespace {

// Table k holds the register term of a byte followed by k zero bytes.
constexpr std::array<std::array<u32, 256>, 8> make_slice_tables() {
    std::array<std::array<u32, 256>, 8> t{};
    t[0] = kCrc32Table;
    for (u32 k = 1; k < 8; ++k) {
        for (u32 n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ kCrc32Table[t[k - 1][n] & 0xFFu];
    }
    return t;
}
constexpr std::array<std::array<u32, 256>, 8> kSlices = make_slice_tables();

u32 load_le32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }

}  // namespace

u32 crc32(const void* data, u64 size) {
    if (data == nullptr) return 0;
    const u8* in = static_cast<const u8*>(data);
    u32 crc = 0xFFFFFFFFu;
    u64 i = 0;
    for (; i + 8 <= size; i += 8) {
        const u32 lo = crc ^ load_le32(in + i), hi = load_le32(in + i + 4);
        crc = kSlices[7][lo & 0xFFu] ^ kSlices[6][(lo >> 8) & 0xFFu] ^ kSlices[5][(lo >> 16) & 0xFFu] ^
              kSlices[4][lo >> 24] ^ kSlices[3][hi & 0xFFu] ^ kSlices[2][(hi >> 8) & 0xFFu] ^
              kSlices[1][(hi >> 16) & 0xFFu] ^ kSlices[0][hi >> 24];
    }
    for (; i < size; ++i) crc = crc32_step(crc, in[i]);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace gba
