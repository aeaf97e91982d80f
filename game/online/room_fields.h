// Field reads of the room server's payloads, shared by the room client's handlers. An integer
// partly past the payload takes its missing high bytes as zero; a text is read up to its
// character limit or a zero byte, within the payload, with every byte outside 0x20..0x7E
// shown as '?'.
#pragma once

#include <string>

#include "common/types.h"

namespace zorazoriz {

inline u32 read_field(const u8* payload, int length, int offset, int width) {
    u32 value = 0;
    for (int i = 0; i < width; ++i)
        if (offset + i >= 0 && offset + i < length) value |= static_cast<u32>(payload[offset + i]) << (8 * i);
    return value;
}

inline char printable(u8 byte) { return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?'; }

inline std::string read_text(const u8* payload, int length, int offset, int max_chars) {
    std::string text;
    for (int i = offset; i < length && i - offset < max_chars && payload[i] != 0; ++i) text += printable(payload[i]);
    return text;
}

inline void write_le(u8* out, u32 value, int width) {
    for (int i = 0; i < width; ++i) out[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace zorazoriz
