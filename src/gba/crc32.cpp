// CRC-32 of ISO-HDLC, zlib and PNG, byte by byte through the reflected lookup table.
#include "gba/digest.h"

namespace gba {

u32 crc32(const void* data, u64 size) {
    if (data == nullptr) return 0;
    const u8* in = static_cast<const u8*>(data);
    u32 crc = 0xFFFFFFFFu;
    for (u64 i = 0; i < size; ++i) crc = crc32_step(crc, in[i]);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace gba
