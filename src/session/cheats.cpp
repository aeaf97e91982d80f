/*
 * Parses the cheat text once into host pointers with byte counts and values, then copies those
 * values into guest RAM whenever asked. Ranges are checked against EWRAM and IWRAM while the list
 * is built, so apply_cheats writes through the stored pointers without checking again. They point
 * into the bus's own arrays, so the bus must outlive the list.
 */
#include "session/cheats.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::session {

namespace {

constexpr u64 kEwramStart = 0x02000000;
constexpr u64 kIwramStart = 0x03000000;

struct Entry {
    u32 address = 0;
    u32 bytes = 0;
    u32 value = 0;
};

// "%lx:%lu:%lx" with each number a 32-bit unsigned value and a width of 8, 16 or 32 bits.
std::optional<Entry> parse_entry(const std::string& text) {
    unsigned long address = 0;
    unsigned long width = 0;
    unsigned long value = 0;
    if (std::sscanf(text.c_str(), "%lx:%lu:%lx", &address, &width, &value) != 3) return std::nullopt;
    // Where unsigned long has 64 bits, a larger number would lose its high bits in the casts below
    // and name another address.
    if (address > 0xFFFFFFFFul || value > 0xFFFFFFFFul) return std::nullopt;
    if (width != 8 && width != 16 && width != 32) return std::nullopt;
    return Entry{static_cast<u32>(address), static_cast<u32>(width / 8), static_cast<u32>(value)};
}

// The host bytes of [address, address + bytes) when the range lies wholly in EWRAM or IWRAM.
u8* host_pointer(gba::GbaBus& bus, const Entry& e) {
    // Added in 64 bits: 0xFFFFFFFE plus 4 would wrap to 2 in 32 bits and pass the upper bound of
    // EWRAM.
    const u64 end = u64{e.address} + e.bytes;
    if (e.address >= kEwramStart && end <= kEwramStart + sizeof bus.ewram) return bus.ewram + (e.address - kEwramStart);
    if (e.address >= kIwramStart && end <= kIwramStart + sizeof bus.iwram) return bus.iwram + (e.address - kIwramStart);
    return nullptr;
}

}  // namespace

std::vector<Cheat> read_cheats(const char* text, gba::GbaBus& bus, std::FILE* err) {
    std::vector<Cheat> cheats;
    if (text == nullptr || text[0] == '\0') return cheats;
    const std::string_view all(text);
    std::size_t start = 0;
    while (start < all.size()) {
        // Without a further ';' find gives npos, which min turns into the text's size; start then
        // passes the end and the loop stops.
        const std::size_t end = std::min(all.find(';', start), all.size());
        const std::string entry(all.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;
        const std::optional<Entry> parsed = parse_entry(entry);
        if (!parsed) {
            std::fprintf(err, "[vantle:runtime] invalid cheat ignored: %s\n", entry.c_str());
            continue;
        }
        u8* host = host_pointer(bus, *parsed);
        if (host == nullptr) {
            std::fprintf(err, "[vantle:runtime] cheat outside RAM ignored: %s\n", entry.c_str());
            continue;
        }
        cheats.push_back({host, parsed->bytes, parsed->value});
    }
    std::fprintf(err, "[vantle:runtime] cheats=ENABLED count=%zu (validation only)\n", cheats.size());
    return cheats;
}

// Value 0x1234 with 2 bytes gives host[0] = 0x34 and host[1] = 0x12; value bits above the width
// are dropped. Where two cheats overlap, the later one in the list wins.
void apply_cheats(const std::vector<Cheat>& cheats) {
    for (const Cheat& c : cheats)
        for (u32 k = 0; k < c.bytes; ++k) c.host[k] = static_cast<u8>(c.value >> (8 * k));
}

}  // namespace vantle::session
