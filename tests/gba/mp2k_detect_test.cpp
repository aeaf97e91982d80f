// Finding the MP2K driver in synthetic images: the literal-pool signature with its merge,
// limit and alignment rules, the code-window fallback, and the per-image cache.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "gba/mp2k.h"

namespace {

using gba::Mp2kSig;

void put32(std::vector<u8>& rom, u64 at, u32 value) { std::memcpy(rom.data() + at, &value, 4); }

void put_signature(std::vector<u8>& rom, u64 at, u32 entry) {
    put32(rom, at, 0x0300'7FF0);
    put32(rom, at + 4, 0x6873'6D53);
    put32(rom, at + 8, entry);
    put32(rom, at + 12, 0x0400'0006);
    put32(rom, at + 16, 848);
}

struct SignatureCase {
    const char* what;
    std::vector<std::pair<u64, u32>> blocks;  // offset, entry
    u64 size;
    std::vector<Mp2kSig> expect;
};

TEST(Mp2kDetect, SignatureScanCases) {
    const SignatureCase cases[] = {
        {"one THUMB entry", {{0x100, 0x0300'1001}}, 0x400, {{0x100, 0x0300'1001}}},
        {"an ARM entry on a word boundary", {{0x100, 0x0200'2000}}, 0x400, {{0x100, 0x0200'2000}}},
        {"an even entry off a word boundary is rejected", {{0x100, 0x0300'1002}}, 0x400, {}},
        {"an entry outside RAM is rejected", {{0x100, 0x0800'1001}}, 0x400, {}},
        {"a block ending exactly at the end of the image", {{0x3EC, 0x0300'1001}}, 0x400, {{0x3EC, 0x0300'1001}}},
        {"a block cut by the end of the image", {{0x3EC, 0x0300'1001}}, 0x3FF, {}},
        {"a block off word alignment is not seen", {{0x102, 0x0300'1001}}, 0x400, {}},
        {"two blocks naming the same entry merge into the first",
         {{0x100, 0x0300'1001}, {0x200, 0x0300'1001}},
         0x400,
         {{0x100, 0x0300'1001}}},
        {"five distinct hits give the first four",
         {{0x040, 0x0300'0001}, {0x080, 0x0300'0011}, {0x0C0, 0x0300'0021}, {0x100, 0x0300'0031}, {0x140, 0x0300'0041}},
         0x400,
         {{0x040, 0x0300'0001}, {0x080, 0x0300'0011}, {0x0C0, 0x0300'0021}, {0x100, 0x0300'0031}}},
        {"a repeat after the limit does not count", {{0x040, 0x0300'0001}, {0x080, 0x0300'0001}}, 0x400,
         {{0x040, 0x0300'0001}}},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> rom(0x400, 0);
        for (const auto& [at, entry] : c.blocks) put_signature(rom, at, entry);
        EXPECT_EQ(gba::mp2k_detect(rom.data(), c.size), c.expect);
    }
}

TEST(Mp2kDetect, NullOrTinyImageFindsNothing) {
    EXPECT_TRUE(gba::mp2k_detect(nullptr, 0x1000).empty());
    std::vector<u8> rom(19, 0);
    EXPECT_TRUE(gba::mp2k_detect(rom.data(), rom.size()).empty());
}

// Makes the 48 bytes at `at` hash to the fallback's register value: 44 filler bytes, then the
// four bytes that steer the reflected CRC register to the target.
void put_code_window(std::vector<u8>& rom, u64 at, u32 entry) {
    std::array<u32, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB8'8320u : c >> 1;
        table[n] = c;
    }
    u32 reg = 0xFFFF'FFFFu;
    for (u32 i = 0; i < 44; ++i) {
        rom[at + i] = static_cast<u8>(0x5A + 7 * i);
        reg = (reg >> 8) ^ table[(reg ^ rom[at + i]) & 0xFF];
    }
    // Four steps over zero bytes are a bijection of the register: run them backwards from
    // the target (each table entry has a distinct top byte).
    u32 x = 0xD815'8030;
    for (int step = 0; step < 4; ++step) {
        u32 n = 0;
        while ((table[n] >> 24) != (x >> 24)) ++n;
        x = ((x ^ table[n]) << 8) | n;
    }
    put32(rom, at + 44, x ^ reg);
    put32(rom, at + 116, entry);
}

TEST(Mp2kDetect, CodeWindowFallback) {
    struct Case {
        const char* what;
        u64 window;
        u32 entry;
        u64 size;
        std::vector<Mp2kSig> expect;
    };
    const Case cases[] = {
        {"window found with its entry word", 0x22, 0x0300'1235, 0x400, {{0x22, 0x0300'1235}}},
        {"entry word outside RAM gives nothing", 0x22, 0x0800'1235, 0x400, {}},
        {"entry word past the end of the image", 0x22, 0x0300'1235, 0x22 + 119, {}},
        {"window whose entry word is the image's last word", 0x22, 0x0300'1235, 0x22 + 120,
         {{0x22, 0x0300'1235}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> rom(0x400, 0);
        put_code_window(rom, c.window, c.entry);
        EXPECT_EQ(gba::mp2k_detect(rom.data(), c.size), c.expect);
    }
}

// The window's register is carried along the image byte by byte: it must match wherever the
// window starts, at the image's first byte or deep inside it, and only at 2-byte offsets.
TEST(Mp2kDetect, CodeWindowFoundAtEveryEvenOffsetOnly) {
    for (const u64 at : {u64{0}, u64{2}, u64{0x3E}, u64{0x1FE}, u64{0x1000 - 120}}) {
        SCOPED_TRACE(at);
        std::vector<u8> rom(0x1000, 0xA5);
        put_code_window(rom, at, 0x0300'0101);
        EXPECT_EQ(gba::mp2k_detect(rom.data(), rom.size()), (std::vector<Mp2kSig>{{at, 0x0300'0101}}));
    }
    // The last even start of images whose length leaves it 0, 2 or 3 bytes past a multiple of 4.
    for (const u64 size : {u64{0x1000}, u64{0x1002}, u64{0x1003}, u64{121}, u64{123}}) {
        SCOPED_TRACE(size);
        std::vector<u8> image(size, 0xA5);
        const u64 last = (size - 120) & ~u64{1};
        put_code_window(image, last, 0x0300'0101);
        EXPECT_EQ(gba::mp2k_detect(image.data(), image.size()), (std::vector<Mp2kSig>{{last, 0x0300'0101}}));
    }
    std::vector<u8> rom(0x1000, 0xA5);
    put_code_window(rom, 0x23, 0x0300'0101);
    EXPECT_TRUE(gba::mp2k_detect(rom.data(), rom.size()).empty());
    put_code_window(rom, 0x400, 0x0300'0201);
    EXPECT_EQ(gba::mp2k_detect(rom.data(), rom.size()), (std::vector<Mp2kSig>{{0x400, 0x0300'0201}}));
}

TEST(Mp2kDetect, FallbackStopsAtFirstWindowAndYieldsToSignatures) {
    std::vector<u8> rom(0x800, 0);
    put_code_window(rom, 0x100, 0x0800'0000);  // first window: entry outside RAM
    put_code_window(rom, 0x300, 0x0300'2001);
    EXPECT_TRUE(gba::mp2k_detect(rom.data(), rom.size()).empty());

    put_code_window(rom, 0x100, 0x0300'1001);
    put_signature(rom, 0x600, 0x0200'0101);
    const std::vector<Mp2kSig> expect = {{0x600, 0x0200'0101}};
    EXPECT_EQ(gba::mp2k_detect(rom.data(), rom.size()), expect);
}

// The cache is keyed by the image's address, size and the digest it was loaded under, so a
// repeated call reads nothing; an image without a digest is scanned every time.
TEST(Mp2kDetect, CacheFollowsTheImagesDigestAddressAndSize) {
    std::vector<u8> rom(0x400, 0);
    put_signature(rom, 0x100, 0x0300'1001);
    const std::vector<Mp2kSig> one = {{0x100, 0x0300'1001}};
    const std::vector<Mp2kSig> two = {{0x100, 0x0300'1001}, {0x200, 0x0300'2001}};
    gba::Mp2kDetection detection;
    EXPECT_TRUE(detection.detect(nullptr, 0x400, "a").empty());
    EXPECT_EQ(detection.detect(rom.data(), rom.size(), "a"), one);

    // Same digest, address and size: the kept answer, even over bytes changed behind its back
    // (which shows the image was not read again).
    put_signature(rom, 0x200, 0x0300'2001);
    EXPECT_EQ(detection.detect(rom.data(), rom.size(), "a"), one);
    // Another digest, another size, or no digest at all: a fresh scan.
    EXPECT_EQ(detection.detect(rom.data(), rom.size(), "b"), two);
    EXPECT_EQ(detection.detect(rom.data(), 0x200, "b"), one);
    EXPECT_EQ(detection.detect(rom.data(), rom.size(), "b"), two);
    put_signature(rom, 0x200, 0x0300'1001);  // merges into the first block again
    EXPECT_EQ(detection.detect(rom.data(), rom.size(), ""), one);
    put_signature(rom, 0x200, 0x0300'2001);
    EXPECT_EQ(detection.detect(rom.data(), rom.size(), ""), two);

    // Each console keeps its own: another one scans its image afresh.
    gba::Mp2kDetection other;
    EXPECT_EQ(other.detect(rom.data(), rom.size(), "a"), two);
}

}  // namespace
