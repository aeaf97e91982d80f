// The BIOS's unpacking calls: bit unpacking, LZ77, Huffman and run-length decompression and
// the difference unfilters. All memory goes through the guest bus so devices see guest
// accesses; the "Vram" forms write halfwords only, as video memory needs.
#include "runtime/bios_hle_internal.h"
#include "runtime/runtime.h"

namespace gba::bios_hle {

namespace {

// Expands packed guest data in one go, from the address in R[0] to the address in R[1]. Bit
// unpacking takes its length and widths from a block at R[2]; the other calls take the output size
// from the upper 24 bits of a header word at the source. Bit and Huffman units are gathered by
// WordPacker, while LZ77 and run-length output passes through HalfwordWriter in the video memory
// forms. A finished call stores the advanced pointers back in R[0] and R[1]; a rejected width
// returns early and leaves both unchanged. The return value is a cycle count, flat except for
// LZ77, which adds up a cost per token.
constexpr u32 kUnpackCycles = 45;

// Collects bytes into halfwords for video memory: a byte for an even address waits for its
// odd partner and the pair is written as one halfword; a lone trailing byte is never written.
struct HalfwordWriter {
    u32 held = 0;
    void put(u32 address, u8 value) {
        if ((address & 1) == 0) {
            held = value;
        } else {
            bus_write_u16(address & ~1u, held | (u32{value} << 8));
        }
    }
};

// Packs units into 32-bit words from bit 0 upward and writes each word once it is full.
struct WordPacker {
    u32 destination;
    u32 word = 0;
    u32 bits = 0;
    // True when the unit completed a word.
    bool put(u32 value, u32 width) {
        // Callers keep to one width that divides 32, so bits is below 32 here and a full word ends
        // exactly on its boundary: eight units of 4 bits, or one of 32.
        word |= value << bits;
        bits += width;
        if (bits < 32) return false;
        bus_write_u32(destination, word);
        destination += 4;
        word = 0;
        bits = 0;
        return true;
    }
};

// Reads the aligned halfword and picks the byte: an address ending in 3 reads at 2 and shifts
// right by 8.
u8 read_vram_byte(u32 address) { return static_cast<u8>(bus_read_u16(address & ~1u) >> (8 * (address & 1))); }

}  // namespace

u32 bit_unpack() {
    const u32 info = g_cpu.R[2];
    const u32 length = bus_read_u16(info);
    const u32 source_width = bus_read_u8(info + 2);
    const u32 destination_width = bus_read_u8(info + 3);
    const u32 offset = bus_read_u32(info + 4);
    const bool width_ok = source_width == 1 || source_width == 2 || source_width == 4 || source_width == 8;
    const bool out_ok = destination_width == 1 || destination_width == 2 || destination_width == 4 ||
                        destination_width == 8 || destination_width == 16 || destination_width == 32;
    if (!width_ok || !out_ok) return kUnpackCycles;
    const u32 base = offset & 0x7FFFFFFFu;
    // Bit 31 of the offset word is a flag, not part of the offset: when it is clear, zero units
    // stay zero and only the others get the base added.
    const bool offset_zero_units = (offset & 0x80000000u) != 0;
    const u32 unit_mask = (1u << source_width) - 1;
    u32 source = g_cpu.R[0];
    WordPacker out{g_cpu.R[1]};
    for (u32 n = 0; n < length; ++n, ++source) {
        const u32 byte = bus_read_u8(source);
        for (u32 shift = 0; shift < 8; shift += source_width) {
            const u32 unit = (byte >> shift) & unit_mask;
            out.put((unit != 0 || offset_zero_units) ? base + unit : 0, destination_width);
        }
    }
    g_cpu.R[0] = source;
    g_cpu.R[1] = out.destination;
    return kUnpackCycles;
}

u32 lz77_uncomp(bool vram) {
    u32 source = g_cpu.R[0];
    u32 destination = g_cpu.R[1];
    u32 remaining = bus_read_u32(source) >> 8;
    source += 4;
    u32 cycles = 20;
    HalfwordWriter out;
    auto put = [&](u8 value) {
        if (vram) out.put(destination, value);
        else bus_write_u8(destination, value);
        ++destination;
        // The match loop below runs its full length without testing remaining, so the count can
        // reach zero inside a match; the test keeps it from wrapping.
        if (remaining > 0) --remaining;
    };
    while (remaining > 0) {
        const u32 flags = bus_read_u8(source++);
        cycles += 14;
        // Flag bits are used from bit 7 down: a clear bit is one literal byte, a set bit a
        // two-byte back reference.
        for (int token = 7; token >= 0 && remaining > 0; --token) {
            if (((flags >> token) & 1) == 0) {
                put(static_cast<u8>(bus_read_u8(source++)));
                cycles += 32;
                continue;
            }
            const u32 b0 = bus_read_u8(source++);
            const u32 b1 = bus_read_u8(source++);
            // Bytes 0x21 and 0x05 give length 2 + 3 = 5 and distance 0x105 + 1 = 262.
            const u32 length = (b0 >> 4) + 3;
            const u32 distance = (((b0 & 0x0F) << 8) | b1) + 1;
            cycles += vram ? 14 * (b0 >> 4) + 74 : 10 * (b0 >> 4) + 62;
            for (u32 k = 0; k < length; ++k) {
                // Worked out anew for each byte because put advances destination; a match longer
                // than its distance thus reads bytes it has just produced.
                const u32 from = destination - distance;
                put(vram ? read_vram_byte(from) : static_cast<u8>(bus_read_u8(from)));
            }
        }
    }
    g_cpu.R[0] = source;
    g_cpu.R[1] = destination;
    g_cpu.R[3] = 0;
    return cycles;
}

u32 huff_uncomp() {
    const u32 source = g_cpu.R[0] & ~3u;
    const u32 header = bus_read_u32(source);
    u32 width = header & 0xF;
    if (width == 0) width = 8;
    // Only widths 2, 4 and 8 pass, which WordPacker needs to fill words exactly.
    if (width == 1 || 32 % width != 0) return kUnpackCycles;
    // Signed because it drops by 4 for each word written: a size of 6 goes 6, 2, -2 and ends after
    // two words.
    s64 remaining = header >> 8;
    const u32 root = source + 5;
    // The byte at source + 4 sizes the tree: a value of 3 puts the bit stream at source + 12,
    // behind the root at source + 5.
    u32 stream = source + 6 + 2 * bus_read_u8(source + 4);
    WordPacker out{g_cpu.R[1]};
    const u32 leaf_mask = (1u << width) - 1;
    u32 node = root;
    while (remaining > 0) {
        const u32 input = bus_read_u32(stream);
        stream += 4;
        for (int bit = 31; bit >= 0 && remaining > 0; --bit) {
            const u32 direction = (input >> bit) & 1;
            const u32 value = bus_read_u8(node);
            // Children sit in pairs at even addresses: from node 0x105 with value 0x01, direction
            // 1 leads to 0x104 + 2 + 2 + 1 = 0x109.
            const u32 child = (node & ~1u) + 2 * (value & 0x3F) + 2 + direction;
            // The parent marks which child is data, bit 7 for direction 0 and bit 6 for direction
            // 1, so the child byte is read as a symbol rather than a node.
            const bool leaf = (value & (direction == 0 ? 0x80u : 0x40u)) != 0;
            if (!leaf) {
                node = child;
                continue;
            }
            node = root;
            if (out.put(bus_read_u8(child) & leaf_mask, width)) remaining -= 4;
        }
    }
    g_cpu.R[0] = stream;
    g_cpu.R[1] = out.destination;
    return kUnpackCycles;
}

u32 rl_uncomp(bool vram) {
    const u32 total = bus_read_u32(g_cpu.R[0] & ~3u) >> 8;
    u32 source = g_cpu.R[0] + 4;
    const u32 start = g_cpu.R[1];
    u32 destination = start;
    u32 remaining = total;
    HalfwordWriter out;
    while (remaining > 0) {
        const u32 flag = bus_read_u8(source++);
        const bool run = (flag & 0x80) != 0;
        // Flag 0x82 repeats the next byte 5 times; flag 0x02 copies 3 literal bytes.
        const u32 count = run ? (flag & 0x7F) + 3 : flag + 1;
        const u32 fill = run ? bus_read_u8(source++) : 0;
        for (u32 k = 0; k < count && remaining > 0; ++k, --remaining, ++destination) {
            const u8 value = static_cast<u8>(run ? fill : bus_read_u8(source++));
            if (vram) out.put(destination, value);
            else bus_write_u8(destination, value);
        }
    }
    // Zeros needed to reach a multiple of 4: a total of 5 gives 3.
    const u32 padding = (0u - total) & 3;
    const u32 end = destination + padding;
    if (vram) {
        // Halfword writes need an even address: 5 bytes from an even start round up to 6, leaving
        // one zero halfword before the end at 8.
        destination = (destination + 1) & ~1u;
        for (; destination < end; destination += 2) bus_write_u16(destination, 0);
    } else {
        for (; destination < end; ++destination) bus_write_u8(destination, 0);
    }
    g_cpu.R[0] = source;
    g_cpu.R[1] = destination;
    return kUnpackCycles;
}

u32 diff8_unfilter(bool vram) {
    const u32 header_at = g_cpu.R[0] & ~3u;
    s64 remaining = bus_read_u32(header_at) >> 8;
    u32 source = header_at + 4;
    u32 destination = g_cpu.R[1];
    u8 sum = 0;
    if (!vram) {
        for (s64 i = 0; i < remaining; ++i) {
            // The sum wraps at 8 bits: 0xF0 plus a difference of 0x20 gives 0x10.
            sum = static_cast<u8>(sum + bus_read_u8(source++));
            bus_write_u8(destination++, sum);
        }
    } else {
        while (remaining > 0) {
            sum = static_cast<u8>(sum + bus_read_u8(source++));
            const u8 low = sum;
            sum = static_cast<u8>(sum + bus_read_u8(source++));
            bus_write_u16(destination, low | (u32{sum} << 8));
            destination += 2;
            // Signed, so an odd size ends the loop at -1: a size of 5 handles three pairs, 6
            // bytes.
            remaining -= 2;
        }
    }
    g_cpu.R[0] = source;
    g_cpu.R[1] = destination;
    return kUnpackCycles;
}

u32 diff16_unfilter() {
    const u32 header_at = g_cpu.R[0] & ~3u;
    const u32 total = bus_read_u32(header_at) >> 8;
    // Halfwords, rounded up: a size of 5 gives 4 / 2 + 1 = 3. Zero is handled apart because total
    // - 1 would wrap.
    const u32 count = total == 0 ? 0 : ((total - 1) & ~1u) / 2 + 1;
    u32 source = header_at + 4;
    u32 destination = g_cpu.R[1];
    u16 sum = 0;
    for (u32 i = 0; i < count; ++i, source += 2, destination += 2) {
        sum = static_cast<u16>(sum + bus_read_u16(source));
        bus_write_u16(destination, sum);
    }
    g_cpu.R[0] = source;
    g_cpu.R[1] = destination;
    return kUnpackCycles;
}

}  // namespace gba::bios_hle
