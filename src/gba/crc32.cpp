// CRC-32 of ISO-HDLC, zlib and PNG, byte by byte through the reflected lookup table.
#include "gba/digest.h"

namespace gba {
namespace {

constexpr u32 kPolynomial = 0xEDB88320u;

// Entry n is the reflected CRC of the single byte n.
constexpr std::array<u32, 256> make_table() {
    std::array<u32, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<u32, 256> kTable = make_table();

}  // namespace

u32 crc32(const void* data, u64 size) {
    if (data == nullptr) return 0;
    const u8* in = static_cast<const u8*>(data);
    u32 crc = 0xFFFFFFFFu;
    for (u64 i = 0; i < size; ++i) crc = kTable[(crc ^ in[i]) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace gba
