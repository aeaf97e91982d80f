// Construction and battery images shared by the three save kinds.
#include "gba/save.h"

#include <algorithm>
#include <cstring>

namespace gba {

namespace {

// The checks every image load makes before touching the part: the kind must be configured,
// a non-empty image needs bytes, and it must fit.
bool load_acceptable(bool enabled, const u8* data, u64 count, u64 size) {
    if (!enabled) return false;
    if (data == nullptr && count != 0) return false;
    return count <= size;
}

void copy_image(std::vector<u8>& image, u64 size, const u8* data, u64 count) {
    image.assign(size, 0xFF);
    if (count != 0) std::memcpy(image.data(), data, count);
}

}  // namespace

GbaSave::GbaSave() { eeprom.fill(0xFF); }

bool GbaSave::load_sram_bytes(const u8* data, u64 count) {
    if (!load_acceptable(sram_enabled, data, count, sram_size)) return false;
    copy_image(sram, sram_size, data, count);
    dirty = false;
    return true;
}

bool GbaSave::load_eeprom_bytes(const u8* data, u64 count) {
    if (!load_acceptable(eeprom_enabled, data, count, eeprom_size)) return false;
    eeprom.fill(0xFF);
    if (count != 0) std::memcpy(eeprom.data(), data, count);
    reset_eeprom_request();
    eeprom_read_address = 0;
    dirty = false;
    return true;
}

bool GbaSave::load_flash_bytes(const u8* data, u64 count) {
    if (!load_acceptable(flash_enabled, data, count, flash_size)) return false;
    copy_image(flash, flash_size, data, count);
    flash_bank = 0;
    flash_state = 0;
    flash_id_mode = false;
    dirty = false;
    return true;
}

std::vector<u8> GbaSave::sram_bytes() const { return sram_enabled ? sram : std::vector<u8>{}; }

std::vector<u8> GbaSave::eeprom_bytes() const {
    if (!eeprom_enabled) return {};
    const u64 size = std::min<u64>(eeprom_size, kEepromMaxBytes);
    return std::vector<u8>(eeprom.begin(), eeprom.begin() + static_cast<std::ptrdiff_t>(size));
}

std::vector<u8> GbaSave::flash_bytes() const { return flash_enabled ? flash : std::vector<u8>{}; }

}  // namespace gba
