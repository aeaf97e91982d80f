// The cartridge's battery-backed save memory: SRAM, a serial EEPROM or a command-driven flash
// part. The session host configures one kind with its size and loads the battery image; the
// guest then reaches it only through the bus. Every change the guest makes sets `dirty` and
// moves `change_count`, which is how the host knows when to write the battery file.
#pragma once

#include <array>
#include <vector>

#include "common/snapshot_stream.h"
#include "common/types.h"

namespace gba {

class GbaSave {
public:
    static constexpr u64 kDefaultSramBytes = 32768;
    static constexpr u64 kEepromMaxBytes = 8192;
    static constexpr u64 kFlashBankBytes = 65536;

    bool sram_enabled = false;
    u64 sram_size = 0;
    std::vector<u8> sram;

    bool eeprom_enabled = false;
    bool dirty = false;       // shared by all kinds; the host clears it after a battery flush
    u64 change_count = 0;     // shared by all kinds; never reset here
    u64 eeprom_size = 0;
    u32 eeprom_address_bits = 0;
    u32 eeprom_block_mask = 0;
    std::array<u8, kEepromMaxBytes> eeprom;
    std::vector<u8> eeprom_bits;  // serial bits (0 or 1) of the request being received
    bool eeprom_reading = false;
    u32 eeprom_read_address = 0;
    u32 eeprom_read_count = 0;

    bool flash_enabled = false;
    u64 flash_size = 0;
    u32 flash_banks = 1;
    u8 flash_manufacturer_id = 0xC2;
    u8 flash_device_id = 0x09;
    u8 flash_state = 0;
    bool flash_id_mode = false;
    u8 flash_bank = 0;
    std::vector<u8> flash;

    GbaSave();
    GbaSave(const GbaSave&) = delete;
    GbaSave& operator=(const GbaSave&) = delete;

    void configure_sram(u64 size);
    void configure_eeprom(u64 size);
    void configure_flash(u64 size);

    // Offsets are relative to 0x0E000000; one byte per access.
    u8 sram_read(u32 offset) const;
    void sram_write(u32 offset, u8 value);
    u8 flash_read(u32 offset) const;
    void flash_write(u32 offset, u8 value);

    u16 eeprom_read_bit();
    void eeprom_write_bit(u16 value);
    // A DMA request of `count` units into the EEPROM window shows the part's address width:
    // 9 or 73 for 6 address bits, 17 or 81 for 14. True when the geometry switched.
    bool eeprom_observe_request_length(u32 count);
    u32 command_address() const;
    u32 finish_eeprom_read();
    void finish_eeprom_write();

    // The save memory state record (EEPROM, flash and SRAM parts with their images). A record
    // that breaks the part's rules clears the reader's flag and changes nothing.
    void serialize(vantle::debug::SnapshotWriter& writer) const;
    void deserialize(vantle::debug::SnapshotReader& reader);

    // Battery images: a larger image than the part is refused, a shorter one is padded with
    // the erased value 0xFF. Exports are empty when the kind is not configured.
    bool load_sram_bytes(const u8* data, u64 count);
    bool load_eeprom_bytes(const u8* data, u64 count);
    bool load_flash_bytes(const u8* data, u64 count);
    std::vector<u8> sram_bytes() const;
    std::vector<u8> eeprom_bytes() const;
    std::vector<u8> flash_bytes() const;

private:
    void note_change() {
        ++change_count;
        dirty = true;
    }
    void reset_eeprom_request();
    void erase_flash_range(u64 start, u64 length);
};

}  // namespace gba
