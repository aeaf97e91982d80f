// One-shot digests that identify data files and states across the system: SHA-1 for the
// cartridge, BIOS, battery saves and netplay archives, CRC-32 (zlib/PNG flavour) for the overlay
// cache and asset checks. Pure functions over a whole byte range; any thread may call them.
#pragma once

#include <array>
#include <string>

#include "common/types.h"

namespace gba {

// The 20 digest bytes in the standard output order (H0 big-endian first).
struct Sha1Digest {
    std::array<u8, 20> bytes{};

    // 40 lowercase hexadecimal digits, two per byte, in byte order.
    std::string hex() const;

    friend bool operator==(const Sha1Digest&, const Sha1Digest&) = default;
};

// SHA-1 of size bytes at data. A null pointer digests as an empty range.
Sha1Digest sha1(const void* data, u64 size);
// The same digest without the processor's SHA extensions, which sha1 uses where present.
Sha1Digest sha1_portable(const void* data, u64 size);

// CRC-32/ISO-HDLC (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF) of size bytes at
// data; an empty range, or a null pointer, gives 0.
u32 crc32(const void* data, u64 size);

// The register step of that CRC, for code that keeps a register of its own (a rolling window):
// entry n of the table is the reflected CRC of the single byte n.
constexpr std::array<u32, 256> make_crc32_table() {
    std::array<u32, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
    return table;
}
inline constexpr std::array<u32, 256> kCrc32Table = make_crc32_table();
constexpr u32 crc32_step(u32 reg, u8 byte) { return kCrc32Table[(reg ^ byte) & 0xFFu] ^ (reg >> 8); }

}  // namespace gba
