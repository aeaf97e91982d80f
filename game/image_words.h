// Little-endian words of a cartridge image, as the image patches and the online menu read them.
#pragma once

#include <cstddef>

#include "common/types.h"

namespace qel {

inline u32 image_word(const u8* image, std::size_t offset) {
    return static_cast<u32>(image[offset]) | static_cast<u32>(image[offset + 1]) << 8 |
           static_cast<u32>(image[offset + 2]) << 16 | static_cast<u32>(image[offset + 3]) << 24;
}

inline void set_image_word(u8* image, std::size_t offset, u32 value) {
    for (int i = 0; i < 4; ++i) image[offset + static_cast<std::size_t>(i)] = static_cast<u8>(value >> (8 * i));
}

inline bool all_zero(const u8* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace qel
