// Little-endian, unaligned field access shared by the wire encoders and the decoder. Internal to
// the codec files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn_wire {

inline void put_u16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t get_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

inline uint32_t get_u32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

constexpr size_t kHeaderBytes = 10;
constexpr size_t kChecksumBytes = 4;

// Writes fields one after another; the encoders check the capacity before they start.
struct Writer {
    uint8_t* out;
    size_t pos;

    void u8(uint8_t v) { out[pos++] = v; }
    void u16(uint16_t v) {
        put_u16(out + pos, v);
        pos += 2;
    }
    void u32(uint32_t v) {
        put_u32(out + pos, v);
        pos += 4;
    }
    void zeros(size_t n) {
        std::memset(out + pos, 0, n);
        pos += n;
    }
    void bytes(const void* data, size_t n) {
        if (n > 0) std::memcpy(out + pos, data, n);
        pos += n;
    }
};

}  // namespace tarn_wire
