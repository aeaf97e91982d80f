// The sound registers (0x60-0xAF) as the I/O block serves them: writes go to the sound unit
// and then the register file, reads return the bits the console lets the guest read back.
#include "gba/audio.h"
#include "gba/io.h"

namespace gba {

namespace {

constexpr u32 kFirst = 0x060;
constexpr u32 kSoundcntH = 0x082;
constexpr u32 kSoundcntX = 0x084;
constexpr u32 kWaveRam = 0x090;
constexpr u32 kFifoA = 0x0A0;
constexpr u32 kFifoB = 0x0A4;

// The bits of each halfword 0x60-0x8A that read back. Lengths, frequencies and trigger bits
// are write-only, so are the FIFO reset bits of SOUNDCNT_H; unused halfwords read 0.
constexpr u16 kReadMask[] = {
    0x007F, 0xFFC0, 0x4000, 0x0000,  // SOUND1CNT_L, _H, _X, unused
    0xFFC0, 0x0000, 0x4000, 0x0000,  // SOUND2CNT_L, unused, SOUND2CNT_H, unused
    0x00E0, 0xE000, 0x4000, 0x0000,  // SOUND3CNT_L, _H, _X, unused
    0xFF00, 0x0000, 0x40FF, 0x0000,  // SOUND4CNT_L, unused, SOUND4CNT_H, unused
    0xFF77, 0x770F, 0x0080, 0x0000,  // SOUNDCNT_L, _H, _X (the status bits come live), unused
    0xC3FE, 0x0000,                  // SOUNDBIAS, unused
};
constexpr u32 kMaskedEnd = kFirst + 2 * (sizeof kReadMask / sizeof kReadMask[0]);

// SOUNDCNT_H's FIFO reset bits act and are not stored.
constexpr u8 stored_byte(u32 offset, u8 value) { return offset == kSoundcntH + 1 ? value & 0x77 : value; }

}  // namespace

// Out of line: inlined, it would weigh on every other register read.
[[gnu::noinline]] u16 GbaIo::read_sound16(u32 offset) {
    if (offset >= kFifoA) return 0;  // the FIFOs are write-only
    if (offset >= kWaveRam) {
        if (audio == nullptr) return reg16(offset);
        const u32 index = offset - kWaveRam;
        return static_cast<u16>(audio->wave_ram_byte(index) | (audio->wave_ram_byte(index + 1) << 8));
    }
    if (offset >= kMaskedEnd) return reg16(offset);
    u16 value = reg16(offset) & kReadMask[(offset - kFirst) >> 1];
    if (offset == kSoundcntX && audio != nullptr) value |= audio->channel_status();
    return value;
}

void GbaIo::write_sound8(u32 offset, u8 value) {
    if (audio == nullptr) {
        regs[offset] = value;
        return;
    }
    if (!audio->accepts_write(offset)) return;
    audio->write_io8(offset, value);
    regs[offset] = stored_byte(offset, value);
    if (offset == kSoundcntX && !audio->master_enable) {
        for (u32 o = kFirst; o < GbaAudio::kFirstOpenOffset; ++o) regs[o] = 0;
    }
}

void GbaIo::write32_sound(u32 offset, u32 value) {
    // The sound unit takes FIFO data only as whole words.
    if (offset == kFifoA || offset == kFifoB) {
        audio->write_io32(offset, value);
        for (u32 k = 0; k < 4; ++k) regs[offset + k] = static_cast<u8>(value >> (8 * k));
        return;
    }
    for (u32 k = 0; k < 4; ++k) write_sound8(offset + k, static_cast<u8>(value >> (8 * k)));
}

}  // namespace gba
