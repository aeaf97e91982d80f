// The MP2K driver's live state as one JSON object, for the debug server. Every value is read
// through the bus, so any pointer the driver holds, even a broken one, is safe to follow; the
// object only holds numbers and booleans.
#include <cstdarg>
#include <cstdio>

#include "gba/bus.h"
#include "gba/mp2k.h"

namespace gba {

namespace {

constexpr u32 kSoundInfoCell = 0x0300'7FF0;
// One above the tag that the detection scan looks for. A different value only turns the "live"
// flag false; the channels are still dumped.
constexpr u32 kLiveIdent = 0x6873'6D54;
constexpr u32 kChannels = 12;
constexpr u32 kChannelBase = 80;
// Records lie back to back from offset 80, so the twelfth starts at 784 and ends at 848.
constexpr u32 kChannelBytes = 64;

bool in_ram(u32 address) { return (address >> 24) == 2 || (address >> 24) == 3; }
bool in_rom(u32 address) { return address >= 0x0800'0000 && address <= 0x0DFF'FFFF; }
const char* flag(bool value) { return value ? "true" : "false"; }

// Each piece fits the buffer: the longest, a channel record, is 251 characters.
[[gnu::format(printf, 2, 3)]] void append(std::string& out, const char* format, ...) {
    char piece[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a cut piece is limited to the
    // 255 characters really stored; a negative result adds nothing.
    if (n > 0) out.append(piece, static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1);
}

// One channel record; returns whether it is corrupt.
bool append_channel(GbaBus& bus, u32 record, u32 k, std::string& out) {
    const u8 status = bus.read8(record);
    const u8 type = bus.read8(record + 1);
    const u32 count = bus.read32(record + 24);
    const u32 wave = bus.read32(record + 36);
    // Any of bits 0-2, 6 or 7 counts: status 0x40 is active, 0x38 is not.
    const bool active = (status & 0xC7) != 0;
    const bool region_ok = in_ram(wave) || ((wave >> 24) >= 8 && (wave >> 24) <= 13);
    // These defaults are what gets printed when the wave pointer lies outside RAM and ROM, as the
    // header is then not read.
    u32 size = 0;
    u32 loop_start = 0;
    bool loop = false;
    bool header_ok = false;
    if (region_ok) {
        loop = (bus.read16(wave + 2) & 0xC000) != 0;
        loop_start = bus.read32(wave + 8);
        size = bus.read32(wave + 12);
        // A loop start equal to the size still passes; an empty wave or one above 16 MiB does not.
        header_ok = size >= 1 && size <= 0x100'0000 && size >= loop_start;
    }
    bool corrupt = false;
    // Idle channels often hold leftover pointers, so only active ones whose low three type bits
    // are zero can be reported corrupt.
    if (active && (type & 7) == 0) {
        // For example, wave 0x08001000 with count 0x06000000 ends at 0x0E001000, past ROM, and is
        // corrupt.
        const u32 end = wave + count;
        corrupt = !(region_ok && header_ok && (in_ram(end) || in_rom(end)));
    }
    append(out,
           "%s{\"ch\":%d,\"active\":%s,\"status\":%u,\"type\":%u,\"vol_r\":%u,\"vol_l\":%u,\"env\":%u,\"count\":%u,"
           "\"freq\":%u,\"wav\":%u,\"wav_region_ok\":%s,\"wav_hdr_ok\":%s,\"wav_size\":%u,\"wav_loop\":%u,"
           "\"loop\":%s,\"corrupt\":%s}",
           k == 0 ? "" : ",", static_cast<int>(k), flag(active), unsigned{status}, unsigned{type},
           unsigned{bus.read8(record + 2)}, unsigned{bus.read8(record + 3)}, unsigned{bus.read8(record + 9)}, count,
           bus.read32(record + 32), wave, flag(region_ok), flag(header_ok), size, loop_start, flag(loop),
           flag(corrupt));
    return corrupt;
}

}  // namespace

void mp2k_dump_live(GbaBus& bus, std::string& out) {
    const u32 info = bus.read32(kSoundInfoCell);
    if (!in_ram(info)) {
        append(out, "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x%08x out of RAM\",\"sound_info\":%u}", info,
               info);
        return;
    }
    const u32 ident = bus.read32(info);
    u32 max_channels = bus.read8(info + 6);
    // Limits only the reported number, 0 becoming 1 and 200 becoming 12; the loop below dumps all
    // twelve records regardless.
    max_channels = max_channels == 0 ? 1 : (max_channels > kChannels ? kChannels : max_channels);
    append(out,
           "{\"ok\":true,\"sound_info\":%u,\"ident\":%u,\"live\":%s,\"master_vol\":%u,\"reverb\":%u,\"max_chans\":%u,"
           "\"pcm_freq\":%u,\"spv\":%u,\"channels\":[",
           info, ident, flag(ident == kLiveIdent), bus.read8(info + 7) & 0x0Fu, bus.read8(info + 5) & 0x7Fu,
           max_channels, bus.read32(info + 20), bus.read32(info + 16));
    bool any_corrupt = false;
    for (u32 k = 0; k < kChannels; ++k) {
        // The call stands left of the || so that short-circuiting cannot skip a record once a
        // corrupt one has been seen.
        any_corrupt = append_channel(bus, info + kChannelBase + kChannelBytes * k, k, out) || any_corrupt;
    }
    append(out, "],\"any_corrupt\":%s}", flag(any_corrupt));
}

}  // namespace gba
