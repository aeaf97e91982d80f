// Reads and writes of the console memories, the I/O register bytes as the guest reads them,
// the memory hash and the cartridge page mapper. Memories are reached as the bus's byte
// arrays: no wait states, no device catch-up, no traces.
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "debug/tcp_debug_commands.h"
#include "gba/bus.h"

namespace vantle::debug::commands {

namespace {

// Changing either constant changes every hash, so results could no longer be compared with ones
// taken earlier.
constexpr u64 kFnvStart = 0x14650FB0739D0383ull;
constexpr u64 kFnvPrime = 0x100000001B3ull;
constexpr u64 kIoBase = 0x04000000;
constexpr u64 kIoBytes = 0x400;

// The memory belongs to a bus known only at run time, so the region holds a function that fetches
// the array from it. Lambdas without captures convert to such a pointer, which lets the regions be
// constexpr.
struct Region {
    u32 base;
    u8* (*bytes)(gba::GbaBus&);
    u32 length;
};

constexpr Region kEwram{0x02000000, [](gba::GbaBus& b) { return b.ewram; }, gba::GbaBus::kEwramBytes};
constexpr Region kIwram{0x03000000, [](gba::GbaBus& b) { return b.iwram; }, gba::GbaBus::kIwramBytes};
constexpr Region kPalette{0x05000000, [](gba::GbaBus& b) { return b.palette; }, gba::GbaBus::kPaletteBytes};
constexpr Region kVram{0x06000000, [](gba::GbaBus& b) { return b.vram; }, gba::GbaBus::kVramBytes};
constexpr Region kOam{0x07000000, [](gba::GbaBus& b) { return b.oam; }, gba::GbaBus::kOamBytes};
// write_mem takes the first of these that holds the whole run.
constexpr std::array<Region, 5> kWritable = {kEwram, kIwram, kPalette, kVram, kOam};

// offset and length within a region of `size` bytes; a guest address or an offset is accepted.
bool region_range(Request& request, u64 base, u64 size, u64& offset, u64& length) {
    u64 address = 0;
    if (!extract_uint(request.line, "\"addr\"", address) || !extract_uint(request.line, "\"len\"", length)) {
        emit_error(request.reply, "missing addr/len");
        return false;
    }
    // An address below the base counts as an offset: for VRAM both 0x06000010 and 0x10 give 0x10.
    // An address from a lower region, such as 0x05000000, stays that large and fails the bound
    // check below.
    offset = address < base ? address : address - base;
    // Each bound on its own first, so that the sum cannot wrap.
    if (offset > size || length > size || offset + length > size) {
        emit_error(request.reply, "out of range");
        return false;
    }
    return true;
}

// Leaves the object open right after the data key; the caller must append the value and the
// closing brace. The base is the full guest address even when the request gave an offset.
void begin_read_reply(std::string& reply, u64 base, u64 length) {
    begin_ok(reply);
    add(reply, "base", static_cast<u32>(base));
    add(reply, "len", length);
    add_key(reply, "data");
}

// The range is settled before the console is asked for, so a bad request never reaches it. A
// length of 0 is valid and gives an empty data string.
void read_region(Request& request, const Region& region) {
    gba::GbaBus* bus = request.context.bus;
    if (bus == nullptr) return emit_error(request.reply, "bus unavailable");
    u64 offset = 0;
    u64 length = 0;
    if (!region_range(request, region.base, region.length, offset, length)) return;
    // Filled inside the console work and moved out only on success; otherwise it would overwrite
    // the error on_console has left in request.reply.
    std::string reply;
    if (!on_console(request, [&] {
            begin_read_reply(reply, region.base + offset, length);
            json_emit_hex(reply, region.bytes(*bus) + offset, length);
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// The hash parameter lets a call carry on from an earlier result, which state_hash uses to chain
// its values. A length of 0 returns it unchanged.
u64 fnv1a(const u8* bytes, std::size_t length, u64 hash = kFnvStart) {
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * kFnvPrime;
    return hash;
}

// Sent as a string because many JSON readers hold numbers as doubles, which are exact only up to
// 2^53. The buffer takes 16 digits and the terminating zero.
void add_hash(std::string& reply, std::string_view key, u64 hash) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    add_key(reply, key);
    append_json_string(reply, text);
}

// Every pair must be a hex byte: a partial pair would store a value nobody sent.
bool decode_hex(std::string_view hex, std::vector<u8>& out) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Sized before the digits are checked, so after a false return out holds partly decoded data
    // and must not be used.
    out.resize(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit(hex[2 * i]);
        const int low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // For "a5" the digits are 10 and 5, giving 10 * 16 + 5 = 165, or 0xA5.
        out[i] = static_cast<u8>(high * 16 + low);
    }
    return true;
}

}  // namespace

void read_oam(Request& request) { read_region(request, kOam); }
void read_pal(Request& request) { read_region(request, kPalette); }
void read_vram(Request& request) { read_region(request, kVram); }
void read_iwram(Request& request) { read_region(request, kIwram); }
void read_ewram(Request& request) { read_region(request, kEwram); }

// Follows the same steps as read_region, but the size depends on the loaded cartridge, so it
// cannot be one of the constant regions.
void read_rom(Request& request) {
    gba::GbaBus* bus = request.context.bus;
    if (bus == nullptr || bus->rom_data == nullptr || bus->rom_size == 0) {
        return emit_error(request.reply, "ROM unavailable");
    }
    constexpr u64 kRomBase = 0x08000000;
    u64 offset = 0;
    u64 length = 0;
    if (!region_range(request, kRomBase, bus->rom_size, offset, length)) return;
    std::string reply;
    if (!on_console(request, [&] {
            begin_read_reply(reply, kRomBase + offset, length);
            json_emit_hex(reply, bus->rom_data + offset, length);
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

void read_io(Request& request) {
    gba::GbaBus* bus = request.context.bus;
    if (bus == nullptr) return emit_error(request.reply, "bus unavailable");
    u64 address = 0;
    u64 length = 0;
    if (!extract_uint(request.line, "\"addr\"", address) || !extract_uint(request.line, "\"len\"", length)) {
        return emit_error(request.reply, "missing addr/len");
    }
    // The limit is one below kIoBase, so 0x04000130 becomes 0x130, while a smaller number is taken
    // as an offset already.
    const u64 offset = address > 0x3FFFFFF ? address - kIoBase : address;
    if (offset > kIoBytes || length > kIoBytes || offset + length > kIoBytes) {
        return emit_error(request.reply, "out of range");
    }
    std::string reply;
    if (!on_console(request, [&] {
            // The fixed buffer is large enough because length was checked against kIoBytes above.
            std::array<u8, kIoBytes> bytes{};
            // Goes through the I/O block's own read rather than a byte array, so the reply shows
            // what read8 returns for each register byte. It takes the offset, not the guest
            // address.
            for (u64 i = 0; i < length; ++i) bytes[i] = bus->io.read8(static_cast<u32>(offset + i));
            begin_read_reply(reply, kIoBase + offset, length);
            json_emit_hex(reply, bytes.data(), length);
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// Unlike the reads, this needs a full guest address: a bare offset such as 0x10 lies in no region
// and is refused.
void write_mem(Request& request) {
    gba::GbaBus* bus = request.context.bus;
    if (bus == nullptr) return emit_error(request.reply, "bus unavailable");
    u64 address = 0;
    std::string hex;
    std::vector<u8> bytes;
    if (!extract_uint(request.line, "\"addr\"", address) || !extract_string(request.line, "\"hex\"", hex) ||
        !decode_hex(hex, bytes)) {
        return emit_error(request.reply, "missing addr/hex");
    }
    // The address must be a guest address and the run must end inside the region: the sum is
    // taken in 64 bits from a 32-bit address, so it cannot wrap.
    const Region* target = nullptr;
    if (address <= 0xFFFFFFFFull) {
        for (const Region& region : kWritable) {
            // The end is exclusive: one byte at a region's last address fits, two do not. A run is
            // never split over two regions.
            if (region.base <= address && address + bytes.size() <= u64{region.base} + region.length) {
                target = &region;
                break;
            }
        }
    }
    if (target == nullptr) return emit_error(request.reply, "address range is not RAM/palette/VRAM/OAM");
    if (!on_console(request, [&] {
            // The loop above has proved that the whole run lies inside target, so the copy needs
            // no further check.
            std::copy(bytes.begin(), bytes.end(), target->bytes(*bus) + (address - target->base));
        })) {
        return;
    }
    begin_ok(request.reply);
    add(request.reply, "addr", address);
    add(request.reply, "len", bytes.size());
    request.reply.push_back('}');
}

// Gives one hash per memory, so that a difference can be traced to the memory it is in, and a
// combined one for a quick comparison.
void state_hash(Request& request) {
    gba::GbaBus* bus = request.context.bus;
    if (bus == nullptr) return emit_error(request.reply, "bus unavailable");
    std::string reply;
    if (!on_console(request, [&] {
            // Read inside the same console work as the memories, so that the count and the hashes
            // describe one moment.
            const u64 cycles = g_runtime_cycles;
            // The order is fixed: the reply below picks the hashes by index, and the combined hash
            // depends on it. sizeof covers a whole memory only as long as the member is an array,
            // not a pointer.
            const std::array<u64, 5> hashes = {
                fnv1a(bus->iwram, sizeof bus->iwram), fnv1a(bus->ewram, sizeof bus->ewram),
                fnv1a(bus->vram, sizeof bus->vram), fnv1a(bus->palette, sizeof bus->palette),
                fnv1a(bus->oam, sizeof bus->oam)};
            u64 combined = kFnvStart;
            // The cycle count goes in last, so two states with equal memories but different cycles
            // differ in "hash" while the five single hashes match.
            for (const u64 value : {hashes[0], hashes[1], hashes[2], hashes[3], hashes[4], cycles}) {
                u8 le[8];
                // Splits the value low byte first by shifting, so the result does not depend on
                // the host's byte order: 0x0102 becomes 02 01 and six zero bytes.
                for (int i = 0; i < 8; ++i) le[i] = static_cast<u8>(value >> (8 * i));
                combined = fnv1a(le, sizeof le, combined);
            }
            begin_ok(reply);
            add(reply, "cycles", cycles);
            add_hash(reply, "iwram", hashes[0]);
            add_hash(reply, "ewram", hashes[1]);
            add_hash(reply, "vram", hashes[2]);
            add_hash(reply, "pal", hashes[3]);
            add_hash(reply, "oam", hashes[4]);
            add_hash(reply, "hash", combined);
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

void matrix_state(Request& request) {
    gba::GbaBus* bus = request.context.bus;
    if (bus == nullptr) return emit_error(request.reply, "bus unavailable");
    std::string reply;
    if (!on_console(request, [&] {
            const gba::GbaMatrixMemory& mapper = bus->rom_mapper;
            begin_ok(reply);
            add_bool(reply, "active", mapper.active);
            add(reply, "command", mapper.command);
            add(reply, "physical", mapper.source);
            add(reply, "virtual", mapper.destination);
            add(reply, "size", mapper.length);
            add(reply, "commands", mapper.remap_count);
            add_key(reply, "mappings");
            reply.push_back('[');
            // Lists every page entry, whether or not the mapper is active, so a page's position in
            // the list is its index.
            for (std::size_t i = 0; i < std::size(mapper.pages); ++i) {
                if (i > 0) reply.push_back(',');
                reply += std::to_string(mapper.pages[i]);
            }
            // Closes the mappings array and then the reply object.
            reply += "]}";
        })) {
        return;
    }
    request.reply = std::move(reply);
}

}  // namespace vantle::debug::commands
