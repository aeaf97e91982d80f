// Command-driven flash: an unlock sequence at 0x5555/0x2AAA selects ID mode, erase, byte
// program or bank select. Operations complete at once, so there is no busy status to poll.
#include "gba/save.h"

#include <algorithm>

namespace gba {

namespace {

// Interprets guest writes as flash commands, with flash_state remembering how far a sequence has
// come between calls. Two unlock writes lead to kCommand, which enters ID mode or arms a program,
// a bank select or an erase; an erase needs a second unlock pair before its final command. A wrong
// step falls back to kIdle. flash_read depends on the flash_id_mode and flash_bank that
// flash_write leaves behind.
enum FlashState : u8 {
    kIdle = 0,
    kUnlock1 = 1,
    kCommand = 2,
    kErasePrefix = 3,
    kEraseUnlock1 = 4,
    kEraseCommand = 5,
    kProgram = 6,
    kBankSelect = 7,
};

constexpr u32 kSectorBytes = 4096;

}  // namespace

void GbaSave::configure_flash(u64 size) {
    // Any size other than 65536 gets the two-bank part of 131072 bytes.
    const bool small = size == kFlashBankBytes;
    flash_size = small ? kFlashBankBytes : 2 * kFlashBankBytes;
    flash_banks = small ? 1 : 2;
    flash_manufacturer_id = 0xC2;
    flash_device_id = small ? 0x1C : 0x09;
    flash_enabled = true;
    dirty = false;
    flash_state = kIdle;
    flash_id_mode = false;
    flash_bank = 0;
    flash.assign(flash_size, 0xFF);
}

u8 GbaSave::flash_read(u32 offset) const {
    if (!flash_enabled) return 0xFF;
    const u32 a = offset & 0xFFFF;
    // ID mode hides the stored data at every offset until a 0xF0 write ends it.
    if (flash_id_mode) return a == 0 ? flash_manufacturer_id : a == 1 ? flash_device_id : 0xFF;
    // Bank 1 with offset 0x1234 reads byte 0x11234.
    const u64 at = u64{flash_bank} * kFlashBankBytes + a;
    return at < flash.size() ? flash[at] : 0xFF;
}

void GbaSave::erase_flash_range(u64 start, u64 length) {
    if (start < flash.size()) {
        const u64 end = std::min<u64>(start + length, flash.size());
        std::fill(flash.begin() + static_cast<std::ptrdiff_t>(start), flash.begin() + static_cast<std::ptrdiff_t>(end),
                  u8{0xFF});
    }
    note_change();  // an erase counts as a change even over erased bytes
}

void GbaSave::flash_write(u32 offset, u8 value) {
    if (!flash_enabled) return;
    const u32 a = offset & 0xFFFF;
    // While a program is pending, 0xF0 is the data byte to store, so it must not act as a reset
    // there.
    if (value == 0xF0 && flash_state != kProgram) {
        flash_state = kIdle;
        flash_id_mode = false;
        return;
    }
    const u64 bank_base = u64{flash_bank} * kFlashBankBytes;
    switch (flash_state) {
        case kIdle: flash_state = (a == 0x5555 && value == 0xAA) ? kUnlock1 : kIdle; return;
        case kUnlock1: flash_state = (a == 0x2AAA && value == 0x55) ? kCommand : kIdle; return;
        case kCommand:
            // Going idle first means an unknown command or a wrong address drops the sequence.
            flash_state = kIdle;
            if (a != 0x5555) return;
            if (value == 0x80) flash_state = kErasePrefix;
            else if (value == 0x90) flash_id_mode = true;
            else if (value == 0xA0) flash_state = kProgram;
            else if (value == 0xB0) flash_state = kBankSelect;
            return;
        case kErasePrefix: flash_state = (a == 0x5555 && value == 0xAA) ? kEraseUnlock1 : kIdle; return;
        case kEraseUnlock1: flash_state = (a == 0x2AAA && value == 0x55) ? kEraseCommand : kIdle; return;
        case kEraseCommand:
            flash_state = kIdle;
            // 0x10 erases all banks, while 0x30 erases one sector of the current bank: in bank 1,
            // address 0x3ABC clears 0x13000 to 0x13FFF.
            if (value == 0x10 && a == 0x5555) erase_flash_range(0, flash.size());
            else if (value == 0x30) erase_flash_range(bank_base + (a & 0xF000), kSectorBytes);
            return;
        case kProgram: {
            // One program command covers one byte; the next byte needs a fresh unlock.
            flash_state = kIdle;
            const u64 at = bank_base + a;
            if (at < flash.size() && flash[at] != value) {
                flash[at] = value;
                note_change();
            }
            return;
        }
        case kBankSelect:
            flash_state = kIdle;
            // The bank count is 1 or 2, so the mask keeps the low bit: value 3 selects bank 1.
            flash_bank = flash_banks <= 1 ? 0 : static_cast<u8>(value & (flash_banks - 1));
            return;
        default: return;  // only a damaged restored state gets here
    }
}

}  // namespace gba
