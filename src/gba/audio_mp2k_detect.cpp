// Finding the MP2K driver in a cartridge image. The driver's main routine carries a literal
// pool naming the SoundInfo cell, the "Smsh" tag, its own RAM entry, VCOUNT and 848; images
// whose pool was rearranged are recognised by a CRC of the 48 bytes of code before the entry
// word. A console keeps its last result, because it asks again for the same image.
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

std::vector<Mp2kSig> scan_code_window(const u8* rom, u64 size) {
    std::vector<Mp2kSig> hits;
    if (size <= 51) return hits;
    for (u64 i = 0; i + kWindowSpan <= size; i += 2) {
        // kWindowCrc is the CRC register without its final inversion.
        if ((crc32(rom + i, kWindowBytes) ^ 0xFFFF'FFFFu) != kWindowCrc) continue;
        const u32 entry = word_at(rom, i + 116);
        if (in_ram(entry)) hits.push_back({i, entry});
        break;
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

std::vector<Mp2kSig> Mp2kDetection::detect(const u8* rom, u64 size) {
    if (rom == nullptr) return {};
    // The pointer and length alone do not identify an image: a buffer can be reused or
    // patched in place, so the cache is also keyed by the image's CRC-32.
    const u32 crc = crc32(rom, size);
    if (have_cache_ && rom == cached_rom_ && size == cached_size_ && crc == cached_crc_) return cached_;
    cached_ = mp2k_detect(rom, size);
    cached_rom_ = rom;
    cached_size_ = size;
    cached_crc_ = crc;
    have_cache_ = true;
    return cached_;
}

}  // namespace gba
