// SHA-1 as published in FIPS 180-4, one-shot over a whole range: whole blocks are compressed
// straight from the input, only the tail is copied for padding. Processors with the SHA
// extensions compress with them (a 16 MiB cartridge in a few milliseconds instead of ~0.15 s).
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

void process_blocks_portable(std::array<u32, 5>& h, const u8* in, u64 blocks) {
    for (u64 k = 0; k < blocks; ++k) process_block(h, in + k * kBlockBytes);
}

#if defined(__x86_64__)
// Four rounds of the group's function; the instruction takes it as an immediate.
__attribute__((target("sha,sse4.1"))) inline __m128i four_rounds(__m128i abcd, __m128i e, int group) {
    switch (group / 5) {
        case 0: return _mm_sha1rnds4_epu32(abcd, e, 0);
        case 1: return _mm_sha1rnds4_epu32(abcd, e, 1);
        case 2: return _mm_sha1rnds4_epu32(abcd, e, 2);
        default: return _mm_sha1rnds4_epu32(abcd, e, 3);
    }
}

__attribute__((target("sha,sse4.1"))) void process_blocks_sha_ni(std::array<u32, 5>& h, const u8* in, u64 blocks) {
    // Byte swap of each word and word order reversed: W0 in the top lane, as the rounds take it.
    const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data())), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (u64 k = 0; k < blocks; ++k) {
        const u8* block = in + k * kBlockBytes;
        const __m128i abcd_saved = abcd, e_saved = e0;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), swap);
        __m128i e = _mm_add_epi32(e0, w[0]);
        __m128i before = abcd;
        abcd = four_rounds(abcd, e, 0);
#pragma GCC unroll 19
        for (int group = 1; group < 20; ++group) {
            // W[t] from W[t-16], W[t-14], W[t-8] and W[t-3], four at a time.
            if (group >= 4) {
                __m128i next = _mm_sha1msg1_epu32(w[group % 4], w[(group + 1) % 4]);
                next = _mm_xor_si128(next, w[(group + 2) % 4]);
                w[group % 4] = _mm_sha1msg2_epu32(next, w[(group + 3) % 4]);
            }
            e = _mm_sha1nexte_epu32(before, w[group % 4]);
            before = abcd;
            abcd = four_rounds(abcd, e, group);
        }
        e0 = _mm_sha1nexte_epu32(before, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<u32>(_mm_extract_epi32(e0, 3));
}

bool has_sha_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}
#endif

using BlockFunction = void (*)(std::array<u32, 5>&, const u8*, u64);

BlockFunction fastest_blocks() {
#if defined(__x86_64__)
    if (has_sha_extensions()) return &process_blocks_sha_ni;
#endif
    return &process_blocks_portable;
}

Sha1Digest digest_with(BlockFunction blocks, const void* data, u64 size) {
    if (data == nullptr) size = 0;
    const u8* in = static_cast<const u8*>(data);
    std::array<u32, 5> h = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

    const u64 whole = size - size % kBlockBytes;
    blocks(h, in, whole / kBlockBytes);

    // Tail, 0x80, zeros, then the bit length big-endian; a tail of 56 bytes or more leaves no
    // room for the length, which then spills into a second block.
    std::array<u8, 2 * kBlockBytes> tail{};
    const u64 rest = size - whole;
    if (rest != 0) std::memcpy(tail.data(), in + whole, rest);
    tail[rest] = 0x80;
    const u64 tail_bytes = rest < kBlockBytes - 8 ? kBlockBytes : 2 * kBlockBytes;
    const u64 bits = size * 8;
    for (int i = 0; i < 8; ++i) tail[tail_bytes - 1 - i] = static_cast<u8>(bits >> (8 * i));
    blocks(h, tail.data(), tail_bytes / kBlockBytes);

    Sha1Digest digest;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) digest.bytes[4 * i + j] = static_cast<u8>(h[i] >> (24 - 8 * j));
    }
    return digest;
}

}  // namespace

Sha1Digest sha1(const void* data, u64 size) {
    static const BlockFunction blocks = fastest_blocks();
    return digest_with(blocks, data, size);
}

Sha1Digest sha1_portable(const void* data, u64 size) { return digest_with(&process_blocks_portable, data, size); }

std::string Sha1Digest::hex() const {
    char text[2 * 20 + 1] = {};
    for (std::size_t i = 0; i < bytes.size(); ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(text, 2 * bytes.size());
}

}  // namespace gba
