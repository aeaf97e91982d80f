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
// one byte on is the register with the new byte added, the outgoing byte's term taken out
// (`leaving`) and the initial value's term put back as it stood for one byte fewer (`length_fix`).
// The scan then costs a few operations a byte instead of 48 steps.
struct WindowCrcTerms {
    std::array<u32, 256> leaving{};  // from 0: the byte, then the window's length in zero bytes
    u32 length_fix = 0;              // the initial value's term over the window and one byte more, xor-ed
};

constexpr WindowCrcTerms make_window_crc_terms() {
    WindowCrcTerms t;
    for (u32 b = 0; b < 256; ++b) {
        u32 reg = crc32_step(0, static_cast<u8>(b));
        for (u32 k = 0; k < kWindowBytes; ++k) reg = crc32_step(reg, 0);
        t.leaving[b] = reg;
    }
    u32 over_window = 0xFFFF'FFFFu;
    for (u32 k = 0; k < kWindowBytes; ++k) over_window = crc32_step(over_window, 0);
    t.length_fix = crc32_step(over_window, 0) ^ over_window;
    return t;
}

constexpr WindowCrcTerms kWindowCrcTerms = make_window_crc_terms();

std::vector<Mp2kSig> scan_code_window(const u8* rom, u64 size) {
    std::vector<Mp2kSig> hits;
    if (size < kWindowSpan) return hits;
    const WindowCrcTerms& t = kWindowCrcTerms;
    u32 reg = 0xFFFF'FFFFu;
    for (u32 k = 0; k < kWindowBytes; ++k) reg = crc32_step(reg, rom[k]);
    // Windows start at every 2-byte offset; the register moves on one byte at a time.
    for (u64 i = 0; i + kWindowSpan <= size; ++i) {
        if ((i & 1) == 0 && reg == kWindowCrc) {
            const u32 entry = word_at(rom, i + 116);
            if (in_ram(entry)) hits.push_back({i, entry});
            break;
        }
        reg = crc32_step(reg, rom[i + kWindowBytes]) ^ t.leaving[rom[i]] ^ t.length_fix;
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
