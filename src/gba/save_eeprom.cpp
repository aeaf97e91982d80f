// Serial EEPROM: the guest clocks a request in one bit per access (two request bits, the block
// address most significant bit first, for a write 64 data bits, then a stop bit) and reads a
// block back as four dummy bits and 64 data bits.
#include "gba/save.h"

#include <algorithm>

namespace gba {

namespace {

// Assembles the guest's single bits into whole requests and carries them out. eeprom_write_bit
// gathers bits in eeprom_bits until the length set by the request type and eeprom_address_bits is
// reached; then finish_eeprom_read arms the read that eeprom_read_bit plays out, or
// finish_eeprom_write stores the block. Request lengths and block wrapping depend on the geometry,
// so configure_eeprom must run first; eeprom_observe_request_length may switch it later.
constexpr u32 kReadBits = 68;  // 4 dummy bits, then the 8 bytes of the block
// The longest request is a write with 14 address bits: 2 + 14 + 64 + 1 = 81 bits.
constexpr std::size_t kLongestRequest = 14 + 67;

u32 bits_value(const std::vector<u8>& bits, std::size_t first, u32 count) {
    u32 value = 0;
    for (u32 k = 0; k < count; ++k) value = (value << 1) | (bits[first + k] & 1u);
    return value;
}

}  // namespace

void GbaSave::configure_eeprom(u64 size) {
    eeprom_enabled = true;
    dirty = false;
    if (size >= 1 && size <= kEepromMaxBytes) {
        eeprom_size = size;
        eeprom_address_bits = size <= 512 ? 6 : 14;
        // The highest block number serves as a mask: 512 bytes give 63, 8192 bytes give 1023.
        eeprom_block_mask = static_cast<u32>(size / 8) - 1;
    } else {
        eeprom_size = kEepromMaxBytes;
        eeprom_address_bits = 14;
        eeprom_block_mask = 1023;
    }
    eeprom.fill(0xFF);
    reset_eeprom_request();
    eeprom_read_address = 0;
    eeprom_bits.reserve(kLongestRequest);  // the guest's bit accesses then never allocate
}

void GbaSave::reset_eeprom_request() {
    eeprom_bits.clear();
    eeprom_reading = false;
    eeprom_read_count = 0;
}

u32 GbaSave::command_address() const {
    const u32 n = eeprom_address_bits;
    // The address starts at index 2, after the type bits; a request too short to hold it yields
    // block 0.
    if (n == 0 || eeprom_bits.size() < 2 + std::size_t{n}) return 0;
    return bits_value(eeprom_bits, 2, n) & eeprom_block_mask;
}

u32 GbaSave::finish_eeprom_read() {
    eeprom_read_address = command_address() * 8;
    eeprom_reading = true;
    eeprom_read_count = 0;
    eeprom_bits.clear();
    return eeprom_read_address;
}

void GbaSave::finish_eeprom_write() {
    const u32 n = eeprom_address_bits;
    const u64 start = u64{command_address()} * 8;
    for (u32 k = 0; k < 8; ++k) {
        // With 6 address bits, data byte 0 starts at bit 8 and byte 7 at bit 64, leaving bit 72 as
        // the stop bit.
        const std::size_t first = std::size_t{n} + 2 + 8 * k;
        if (first + 8 > eeprom_bits.size()) break;
        const u8 byte = static_cast<u8>(bits_value(eeprom_bits, first, 8));
        const u64 at = start + k;
        if (at >= eeprom_size || at >= kEepromMaxBytes) continue;
        // Rewriting identical data leaves dirty and change_count alone; a block that differs
        // throughout moves the count by eight.
        if (eeprom[at] != byte) note_change();
        eeprom[at] = byte;
    }
    reset_eeprom_request();
}

void GbaSave::eeprom_write_bit(u16 value) {
    if (!eeprom_enabled) return;
    eeprom_bits.push_back(static_cast<u8>(value & 1));
    const std::size_t held = eeprom_bits.size();
    if (held < 2) return;
    const std::size_t n = eeprom_address_bits;
    const u32 type = eeprom_bits[0] * 2u + eeprom_bits[1];
    // Type 3 is a read, complete at n + 3 bits (9 or 17). The stop bit only completes the length;
    // its value is not checked.
    if (type == 3 && held <= n + 3) {
        if (held == n + 3) finish_eeprom_read();
        return;
    }
    // Type 2 is a write, complete at n + 67 bits (73 or 81).
    if (type == 2 && held <= n + 67) {
        if (held == n + 67) finish_eeprom_write();
        return;
    }
    // Not a request (or one run past its length): drop it, abandoning a read in progress.
    reset_eeprom_request();
}

u16 GbaSave::eeprom_read_bit() {
    // Writes finish at once, so a guest polling for completion sees the ready value 1 straight
    // away.
    if (!eeprom_enabled || !eeprom_reading) return 1;
    const u32 i = eeprom_read_count;
    u16 bit = 0;
    if (i >= 4 && i < kReadBits) {
        const u64 index = u64{eeprom_read_address} + (i - 4) / 8;
        // Most significant bit first: count 4 gives bit 7 of the first byte, count 12 bit 7 of the
        // second.
        if (index < eeprom_size && index < kEepromMaxBytes) bit = (eeprom[index] >> (7 - (i - 4) % 8)) & 1;
    }
    if (++eeprom_read_count >= kReadBits) {
        eeprom_reading = false;
        eeprom_read_count = 0;
    }
    return bit;
}

// A switch discards any partly received request, so this has to run before the first bit of the
// request it measures.
bool GbaSave::eeprom_observe_request_length(u32 count) {
    if (!eeprom_enabled) return false;
    if (count == 9 || count == 73) {
        if (eeprom_address_bits == 6) return false;
        const u64 keep = std::min<u64>(eeprom_size, 512);
        std::fill(eeprom.begin() + static_cast<std::ptrdiff_t>(keep), eeprom.end(), u8{0xFF});
        eeprom_size = 512;
        eeprom_address_bits = 6;
        eeprom_block_mask = 63;
    } else if (count == 17 || count == 81) {
        if (eeprom_address_bits == 14) return false;
        if (eeprom_size < kEepromMaxBytes)
            std::fill(eeprom.begin() + static_cast<std::ptrdiff_t>(eeprom_size), eeprom.end(), u8{0xFF});
        eeprom_size = kEepromMaxBytes;
        eeprom_address_bits = 14;
        eeprom_block_mask = 1023;
    } else {
        return false;
    }
    reset_eeprom_request();
    eeprom_read_address = 0;
    return true;
}

}  // namespace gba
