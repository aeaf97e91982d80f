// SHA-1 as published in FIPS 180-4, one-shot over a whole range: whole blocks are compressed
// straight from the input, only the tail is copied for padding.
#include <cstdio>
#include <cstring>

#include "gba/digest.h"

namespace gba {
namespace {

constexpr u64 kBlockBytes = 64;

constexpr u32 rotl(u32 value, unsigned bits) { return (value << bits) | (value >> (32 - bits)); }

u32 load_be32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

// Compresses one 64-byte block into the five hash words.
void process_block(std::array<u32, 5>& h, const u8* block) {
    std::array<u32, 80> w{};
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        u32 f = 0;
        u32 k = 0;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const u32 t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

Sha1Digest sha1(const void* data, u64 size) {
    if (data == nullptr) size = 0;
    const u8* in = static_cast<const u8*>(data);
    std::array<u32, 5> h = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

    const u64 whole = size - size % kBlockBytes;
    for (u64 off = 0; off < whole; off += kBlockBytes) process_block(h, in + off);

    // Tail, 0x80, zeros, then the bit length big-endian; a tail of 56 bytes or more leaves no
    // room for the length, which then spills into a second block.
    std::array<u8, 2 * kBlockBytes> tail{};
    const u64 rest = size - whole;
    if (rest != 0) std::memcpy(tail.data(), in + whole, rest);
    tail[rest] = 0x80;
    const u64 tail_bytes = rest < kBlockBytes - 8 ? kBlockBytes : 2 * kBlockBytes;
    const u64 bits = size * 8;
    for (int i = 0; i < 8; ++i) tail[tail_bytes - 1 - i] = static_cast<u8>(bits >> (8 * i));
    for (u64 off = 0; off < tail_bytes; off += kBlockBytes) process_block(h, tail.data() + off);

    Sha1Digest digest;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) digest.bytes[4 * i + j] = static_cast<u8>(h[i] >> (24 - 8 * j));
    }
    return digest;
}

std::string Sha1Digest::hex() const {
    char text[2 * 20 + 1] = {};
    for (std::size_t i = 0; i < bytes.size(); ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(text, 2 * bytes.size());
}

}  // namespace gba
