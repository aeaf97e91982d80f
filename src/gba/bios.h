// The 16 KiB BIOS image of one console: checked when loaded (exact size, optional expected
// SHA-1), read by the console bus for guest addresses 0x00000000-0x00003FFF and by the tools that
// copy or decode BIOS code. Loaded once on the thread that builds the session, then only read.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/types.h"

namespace gba {

class GbaBios {
public:
    static constexpr std::size_t kImageBytes = 0x4000;

    GbaBios();
    GbaBios(const GbaBios&) = delete;
    GbaBios& operator=(const GbaBios&) = delete;

    // Each loader returns the new value of `loaded`. An empty expected digest accepts any image
    // of the right size; otherwise it must equal the lowercase hex digest exactly. On failure a
    // given error text is replaced by the message of the first failed check.
    bool load_from_bytes(const u8* data, u64 size, std::string_view expected_sha1,
                         std::string* error = nullptr);
    bool load_from_file(const std::string& path, std::string_view expected_sha1,
                        std::string* error = nullptr);
    // The common last step once `image` holds 16,384 new bytes: digest, compare, set `loaded`.
    bool finish_load(std::string_view expected_sha1, std::string* error = nullptr);

    // Little-endian, unaligned reads; 0 before a successful load or when any byte of the
    // access lies past the end of the image.
    u8 read8(u32 offset) const;
    u16 read16(u32 offset) const;
    u32 read32(u32 offset) const;

    bool loaded = false;
    // Offset n is guest address n. After a failed digest check it holds the rejected bytes.
    std::array<u8, kImageBytes> image{};
    // Digest of the whole image, set as soon as an image of the right size is in place.
    std::string sha1_hex;

private:
    bool readable(u32 offset, u32 width) const;
};

}  // namespace gba
