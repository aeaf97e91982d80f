// Finding the MP2K driver in a cartridge image. The driver's main routine carries a literal
// pool naming the SoundInfo cell, the "Smsh" tag, its own RAM entry, VCOUNT and 848; images
// whose pool was rearranged are recognised by a CRC of the 48 bytes of code before the entry
// word, slid over the image as a rolling register. A console keeps its last result, because it
// asks again for the same image.
#include <array>

#include "common/bytes.h"
#include "gba/digest.h"
#include "gba/mp2k.h"

namespace gba {

namespace {

constexpr u32 kSoundInfoCell = 0x0300'7FF0;
constexpr u32 kSmshTag = 0x6873'6D53;
constexpr u32 kVcount = 0x0400'0006;
constexpr u32 kPoolSize = 848;
constexpr u32 kMaxHits = 4;
constexpr u32 kWindowBytes = 48;
constexpr u32 kWindowSpan = 120;  // the window and the entry word at +116
constexpr u32 kWindowCrc = 0xD815'8030;

bool in_ram(u32 address) { return (address >> 24) == 2 || (address >> 24) == 3; }

u32 word_at(const u8* rom, u64 offset) { return load_le<4>(rom + offset); }

bool is_signature(const u8* p) {
    const u32 entry = load_le<4>(p + 8);
    return load_le<4>(p) == kSoundInfoCell && load_le<4>(p + 4) == kSmshTag && in_ram(entry) &&
           ((entry & 1u) != 0 || (entry & 3u) == 0) && load_le<4>(p + 12) == kVcount &&
           load_le<4>(p + 16) == kPoolSize;
}

std::vector<Mp2kSig> scan_signatures(const u8* rom, u64 size) {
    std::vector<Mp2kSig> hits;
    if (size < 20) return hits;
    for (u64 o = 0; o + 20 <= size; o += 4) {
        if (!is_signature(rom + o)) continue;
        const u32 entry = word_at(rom, o + 8);
        bool known = false;
        for (const Mp2kSig& h : hits) known = known || h.entry == entry;
        if (!known && hits.size() < kMaxHits) hits.push_back({o, entry});
    }
    return hits;
}

// The reflected CRC-32 register is affine in the message bits, so the register of a window slid
// on is the register with the new bytes added, the outgoing bytes' terms taken out and the
// initial value's term put back as it stood for fewer bytes. Windows start at even offsets:
// two registers, for the offsets 0 and 2 apart modulo 4, each move four bytes a step, so the
// dependent table lookups of one step overlap with the other's.
struct WindowCrcTerms {
    std::array<std::array<u32, 256>, 4> ahead{};    // [k]: a byte followed by k zero bytes
    std::array<std::array<u32, 256>, 4> leaving{};  // [k]: a byte, then the window and k zero bytes
    u32 fix2 = 0, fix4 = 0;  // the initial value's term over the window and 2 or 4 bytes more, xor-ed
};

constexpr WindowCrcTerms make_window_crc_terms() {
    WindowCrcTerms t;
    for (u32 b = 0; b < 256; ++b) {
        u32 reg = crc32_step(0, static_cast<u8>(b));
        for (u32 k = 0; k < 4; ++k) {
            t.ahead[k][b] = reg;
            reg = crc32_step(reg, 0);
        }
        reg = crc32_step(0, static_cast<u8>(b));
        for (u32 k = 0; k < kWindowBytes; ++k) reg = crc32_step(reg, 0);
        for (u32 k = 0; k < 4; ++k) {
            t.leaving[k][b] = reg;
            reg = crc32_step(reg, 0);
        }
    }
    u32 over_window = 0xFFFF'FFFFu;
    for (u32 k = 0; k < kWindowBytes; ++k) over_window = crc32_step(over_window, 0);
    const u32 one = crc32_step(over_window, 0) ^ over_window;
    u32 fix = 0;
    for (u32 m = 1; m <= 4; ++m) {
        fix = crc32_step(fix, 0) ^ one;
        if (m == 2) t.fix2 = fix;
        if (m == 4) t.fix4 = fix;
    }
    return t;
}

constexpr WindowCrcTerms kWindowCrcTerms = make_window_crc_terms();

// The register of the window at i + 2, from the one at i.
u32 step2(const WindowCrcTerms& t, u32 reg, const u8* rom, u64 i) {
    const u8* in = rom + i + kWindowBytes;
    return t.ahead[1][(reg ^ in[0]) & 0xFFu] ^ t.ahead[0][((reg >> 8) ^ in[1]) & 0xFFu] ^ (reg >> 16) ^
           t.leaving[1][rom[i]] ^ t.leaving[0][rom[i + 1]] ^ t.fix2;
}

// The register of the window at i + 4, from the one at i.
u32 step4(const WindowCrcTerms& t, u32 reg, const u8* rom, u64 i) {
    const u32 x = reg ^ word_at(rom, i + kWindowBytes);
    return t.ahead[3][x & 0xFFu] ^ t.ahead[2][(x >> 8) & 0xFFu] ^ t.ahead[1][(x >> 16) & 0xFFu] ^
           t.ahead[0][x >> 24] ^ t.leaving[3][rom[i]] ^ t.leaving[2][rom[i + 1]] ^ t.leaving[1][rom[i + 2]] ^
           t.leaving[0][rom[i + 3]] ^ t.fix4;
}

std::vector<Mp2kSig> scan_code_window(const u8* rom, u64 size) {
    std::vector<Mp2kSig> hits;
    if (size < kWindowSpan) return hits;
    const WindowCrcTerms& t = kWindowCrcTerms;
    auto found = [&](u64 at) {
        const u32 entry = word_at(rom, at + 116);
        if (in_ram(entry)) hits.push_back({at, entry});
        return hits;
    };
    u32 reg = 0xFFFF'FFFFu;
    for (u32 k = 0; k < kWindowBytes; ++k) reg = crc32_step(reg, rom[k]);
    u64 i = 0;
    if (size >= kWindowSpan + 2) {
        u32 odd = step2(t, reg, rom, 0);  // the window at i + 2
        for (;;) {                        // the windows at i and i + 2 both fit here
            if (reg == kWindowCrc) return found(i);
            if (odd == kWindowCrc) return found(i + 2);
            if (i + 4 + kWindowSpan > size) return hits;
            reg = step4(t, reg, rom, i);
            i += 4;
            if (i + 2 + kWindowSpan > size) break;  // only the window at i is left
            odd = step4(t, odd, rom, i - 2);
        }
    }
    // The last window, or a short image's only one.
    for (; i + kWindowSpan <= size; i += 2) {
        if (reg == kWindowCrc) return found(i);
        reg = step2(t, reg, rom, i);
    }
    return hits;
}

}  // namespace

std::vector<Mp2kSig> mp2k_detect(const u8* rom, u64 size) {
    if (rom == nullptr) return {};
    std::vector<Mp2kSig> found = scan_signatures(rom, size);
    if (found.empty()) found = scan_code_window(rom, size);
    return found;
}

std::vector<Mp2kSig> Mp2kDetection::detect(const u8* rom, u64 size, std::string_view digest) {
    if (rom == nullptr) return {};
    // The pointer and length alone do not identify an image: a buffer can be reused or
    // patched in place. Hashing the image here would cost as much as a scan, so only an
    // image that comes with its digest is remembered.
    if (!digest.empty() && rom == cached_rom_ && size == cached_size_ && digest == cached_digest_) return cached_;
    cached_ = mp2k_detect(rom, size);
    cached_rom_ = rom;
    cached_size_ = size;
    cached_digest_ = digest;
    return cached_;
}

}  // namespace gba
