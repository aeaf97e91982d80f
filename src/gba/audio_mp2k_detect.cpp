// Finding the MP2K driver in a cartridge image. The driver's main routine carries a literal
// pool naming the SoundInfo cell, the "Smsh" tag, its own RAM entry, VCOUNT and 848; images
// whose pool was rearranged are recognised by a CRC of the 48 bytes of code before the entry
// word. Results are cached per image because every console of a session asks again.
#include <array>
#include <mutex>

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

struct DetectState {
    std::mutex lock;
    std::vector<Mp2kSig> cached;
    const u8* cached_rom = nullptr;
    u64 cached_len = 0;
    u32 cached_crc = 0;
    bool have_cache = false;
    std::array<u32, 256> table{};
    bool built = false;
};

DetectState& detect_state() {
    static DetectState state;
    return state;
}

// Reflected CRC-32 register over the bytes, without the final inversion.
u32 crc32_window(DetectState& state, const u8* bytes, u32 length) {
    if (!state.built) {
        for (u32 n = 0; n < 256; ++n) {
            u32 c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB8'8320u : c >> 1;
            state.table[n] = c;
        }
        state.built = true;
    }
    u32 reg = 0xFFFF'FFFFu;
    for (u32 i = 0; i < length; ++i) reg = (reg >> 8) ^ state.table[(reg ^ bytes[i]) & 0xFF];
    return reg;
}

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

std::vector<Mp2kSig> scan_code_window(DetectState& state, const u8* rom, u64 size) {
    std::vector<Mp2kSig> hits;
    if (size <= 51) return hits;
    for (u64 i = 0; i + kWindowSpan <= size; i += 2) {
        if (crc32_window(state, rom + i, kWindowBytes) != kWindowCrc) continue;
        const u32 entry = word_at(rom, i + 116);
        if (in_ram(entry)) hits.push_back({i, entry});
        break;
    }
    return hits;
}

}  // namespace

std::vector<Mp2kSig> mp2k_detect(const u8* rom, u64 size) {
    if (rom == nullptr) return {};
    DetectState& state = detect_state();
    const std::lock_guard<std::mutex> guard(state.lock);
    // The pointer and length alone do not identify an image: a buffer can be reused or
    // patched in place, so the cache is also keyed by the image's CRC-32.
    const u32 crc = crc32(rom, size);
    if (state.have_cache && rom == state.cached_rom && size == state.cached_len && crc == state.cached_crc) {
        return state.cached;
    }
    std::vector<Mp2kSig> found = scan_signatures(rom, size);
    if (found.empty()) found = scan_code_window(state, rom, size);
    state.cached = found;
    state.cached_rom = rom;
    state.cached_len = size;
    state.cached_crc = crc;
    state.have_cache = true;
    return found;
}

}  // namespace gba
