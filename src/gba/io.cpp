#include "gba/io.h"

namespace gba {

GbaIo::GbaIo() {
    regs[0x130] = 0xFF;  // KEYINPUT: nothing pressed (active low)
    regs[0x131] = 0x03;
    regs[0x089] = 0x02;  // SOUNDBIAS 0x0200
}

u8 GbaIo::read8(u32 offset) {
    if (offset >= kSize) {
        ++unhandled_count;
        return 0;
    }
    return regs[offset];
}

u16 GbaIo::read16(u32 offset) {
    return static_cast<u16>(read8(offset) | (read8(offset + 1) << 8));
}

u32 GbaIo::read32(u32 offset) { return read16(offset) | (u32{read16(offset + 2)} << 16); }

void GbaIo::write8(u32 offset, u8 value) {
    if (offset >= kSize) {
        ++unhandled_count;
        return;
    }
    regs[offset] = value;
}

void GbaIo::write16(u32 offset, u16 value) {
    write8(offset, static_cast<u8>(value));
    write8(offset + 1, static_cast<u8>(value >> 8));
}

void GbaIo::write32(u32 offset, u32 value) {
    write16(offset, static_cast<u16>(value));
    write16(offset + 2, static_cast<u16>(value >> 16));
}

}  // namespace gba
