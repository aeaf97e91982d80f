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

// CRC-32/ISO-HDLC (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF) of size bytes at
// data; an empty range, or a null pointer, gives 0.
u32 crc32(const void* data, u64 size);

}  // namespace gba
