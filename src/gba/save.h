// The cartridge's battery-backed save memory. Until the chips are modelled no kind is ever
// configured, so the save region is unmapped and the EEPROM window reads as ROM.
#pragma once

#include "common/types.h"

namespace gba {

class GbaSave {
public:
    bool sram_enabled = false;
    bool eeprom_enabled = false;
    bool flash_enabled = false;

    u8 sram_read(u32) const { return 0xFF; }
    void sram_write(u32, u8) {}
    u8 flash_read(u32) const { return 0xFF; }
    void flash_write(u32, u8) {}
    u16 eeprom_read_bit() { return 1; }
    void eeprom_write_bit(u16) {}

    // EEPROM geometry: 512 bytes with 6 address bits, or 8 KiB with 14.
    u64 eeprom_size = 0;
    u32 eeprom_address_bits = 0;
    u32 eeprom_block_mask = 0;

    // A DMA request of `count` bits into the EEPROM window shows the part's address width:
    // 9 or 73 bits for 6 address bits, 17 or 81 for 14. True when the geometry switched.
    bool eeprom_observe_request_length(u32 count) {
        if (!eeprom_enabled) return false;
        if (count == 9 || count == 73) {
            if (eeprom_address_bits == 6) return false;
            eeprom_size = 512;
            eeprom_address_bits = 6;
            eeprom_block_mask = 63;
            return true;
        }
        if (count == 17 || count == 81) {
            if (eeprom_address_bits == 14) return false;
            eeprom_size = 8192;
            eeprom_address_bits = 14;
            eeprom_block_mask = 1023;
            return true;
        }
        return false;
    }
};

}  // namespace gba
