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
};

}  // namespace gba
