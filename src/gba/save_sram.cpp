// Battery-backed SRAM: a plain byte array mirrored through the whole save region.
#include "gba/save.h"

namespace gba {

void GbaSave::configure_sram(u64 size) {
    sram_enabled = true;
    sram_size = (size == 32768 || size == 65536) ? size : kDefaultSramBytes;
    sram.assign(sram_size, 0xFF);
    dirty = false;
}

u8 GbaSave::sram_read(u32 offset) const {
    if (!sram_enabled || sram.empty()) return 0xFF;
    return sram[offset % sram.size()];
}

void GbaSave::sram_write(u32 offset, u8 value) {
    if (!sram_enabled || sram.empty()) return;
    u8& stored = sram[offset % sram.size()];
    if (stored == value) return;
    stored = value;
    note_change();
}

}  // namespace gba
