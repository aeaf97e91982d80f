// Register reads and writes of the I/O block. Each offset is classified once in a constant
// table; the accessors switch over the class with one call per case, so only registers with
// side effects are intercepted and everything else is the plain register file.
#include <array>

#include "gba/audio.h"
#include "gba/io.h"
#include "gba/io_internal.h"
#include "gba/ppu.h"
#include "gba/serial_device.h"

namespace gba {

namespace {

using io_detail::in_serial_window;
using io_detail::in_sound_window;

// Routes CPU and DMA accesses to the register file or to the unit that owns the register. Byte and
// halfword accesses first offer the offset to a plugged serial device, then check the bounds, then
// pick a handler by class, with regs as the fallback. Word accesses check the bounds first and
// then go through the halfword path in two halves, apart from sound writes when audio is attached.
// Live values such as DISPSTAT flags, VCOUNT and timer counters are fetched at read time and not
// from regs.
constexpr u32 kDispstat = 0x004;
constexpr u32 kVcount = 0x006;
constexpr u32 kSoundcntH = 0x082;
constexpr u16 kSoundcntHMask = 0x77FF;  // the FIFO reset bits always read 0
constexpr u32 kIf = 0x202;
constexpr u32 kPostflg = 0x300;
constexpr u32 kHaltcnt = 0x301;
// The BIOS writes this byte while booting; it lies past the register file and is ignored.
constexpr u32 kBiosBootByte = 0x410;

inline bool in_file(u32 offset, u32 size) { return io_detail::in_file(offset, size, GbaIo::kSize); }

// Plain must stay the first enumerator here and in the two enums below, because the tables start
// zero-filled and unlisted offsets rely on that.
enum class Read16 : u8 { Plain, Dispstat, Vcount, TimerCounter, Sound };
enum class Write8 : u8 { Plain, Timer, Sound, Ignored, If, Postflg, Haltcnt, Affine };
enum class Write16 : u8 { Plain, SoundcntH, Dispstat, Ignored, Siocnt, If, Timer, DmaControl, Affine };

// Matches 0x0BA, 0x0C6, 0x0D2 and 0x0DE, the control halfwords of channels 0 to 3.
constexpr bool is_dma_control(u32 offset) { return offset >= 0x0BA && offset <= 0x0DE && (offset - 0x0BA) % 12 == 0; }
constexpr bool is_timer(u32 offset) { return offset >= 0x100 && offset <= 0x10F; }

constexpr std::array<Read16, GbaIo::kSize> make_read16_table() {
    std::array<Read16, GbaIo::kSize> t{};
    t[kDispstat] = Read16::Dispstat;
    t[kVcount] = Read16::Vcount;
    for (u32 x = 0; x < 4; ++x) t[0x100 + 4 * x] = Read16::TimerCounter;
    for (u32 o = 0; o < GbaIo::kSize; o += 2) {
        if (GbaIo::in_sound_read_window(o)) t[o] = Read16::Sound;
    }
    return t;
}

constexpr std::array<Write8, GbaIo::kSize> make_write8_table() {
    std::array<Write8, GbaIo::kSize> t{};
    for (u32 o = 0; o < GbaIo::kSize; ++o) {
        if (is_timer(o)) t[o] = Write8::Timer;
        if (in_sound_window(o)) t[o] = Write8::Sound;
        if (io_detail::is_affine_reference(o)) t[o] = Write8::Affine;
    }
    t[0x130] = t[0x131] = Write8::Ignored;  // KEYINPUT is read-only
    t[kIf] = t[kIf + 1] = Write8::If;
    t[kPostflg] = Write8::Postflg;
    t[kHaltcnt] = Write8::Haltcnt;
    return t;
}

constexpr std::array<Write16, GbaIo::kSize> make_write16_table() {
    std::array<Write16, GbaIo::kSize> t{};
    // Only even offsets are classified, so an odd one stays Plain and triggers no side effect.
    for (u32 o = 0; o < GbaIo::kSize; o += 2) {
        if (is_timer(o)) t[o] = Write16::Timer;
        if (is_dma_control(o)) t[o] = Write16::DmaControl;
        if (io_detail::is_affine_reference(o)) t[o] = Write16::Affine;
    }
    t[kSoundcntH] = Write16::SoundcntH;
    t[kDispstat] = Write16::Dispstat;
    t[kVcount] = Write16::Ignored;
    t[0x130] = Write16::Ignored;
    // Reached only with no serial device plugged in, since write16_commit hands this offset to the
    // device before it looks at the table.
    t[0x128] = Write16::Siocnt;
    t[kIf] = Write16::If;
    return t;
}

constexpr auto kRead16 = make_read16_table();
constexpr auto kWrite8 = make_write8_table();
constexpr auto kWrite16 = make_write16_table();

}  // namespace

// ---- reads ----

u16 GbaIo::read_dispstat() const {
    const u16 stored = reg16(kDispstat);
    if (ppu == nullptr) return stored;
    u16 live = stored & ~7u;
    if (ppu->line > 159) live |= 1;                      // VBlank
    if (ppu->dot > 251) live |= 2;                       // HBlank
    if ((stored >> 8) == ppu->vcount) live |= 4;         // VCount match
    return live;
}

u16 GbaIo::read_vcount() const { return ppu != nullptr ? ppu->vcount : 0; }

u16 GbaIo::read16(u32 offset) {
    if (serial_device != nullptr && in_serial_window(offset)) return serial_device->read16(offset & ~1u);
    if (!in_file(offset, 2)) {
        warn_unhandled(offset, 0, false, 2);
        return 0;
    }
    switch (kRead16[offset]) {
        case Read16::Dispstat: return read_dispstat();
        case Read16::Vcount: return read_vcount();
        case Read16::TimerCounter: return tmr_cnt[(offset - 0x100) >> 2];
        case Read16::Sound: return read_sound16(offset);
        case Read16::Plain: break;
    }
    return reg16(offset);
}

u8 GbaIo::read8(u32 offset) {
    if (serial_device != nullptr && in_serial_window(offset)) {
        // The device is asked for the whole halfword even for one byte; an odd offset then takes
        // bits 8 to 15.
        return static_cast<u8>(serial_device->read16(offset & ~1u) >> (8 * (offset & 1)));
    }
    if (!in_file(offset, 1)) {
        warn_unhandled(offset, 0, false, 1);
        return 0;
    }
    if (in_sound_read_window(offset)) return static_cast<u8>(read_sound16(offset & ~1u) >> (8 * (offset & 1)));
    switch (offset) {
        // The status flags all sit in the low byte, so the byte at 0x005 can come straight from
        // regs.
        case kDispstat: return static_cast<u8>(read_dispstat());
        case kVcount: return ppu != nullptr ? static_cast<u8>(ppu->vcount) : regs[kVcount];
        case kPostflg: return regs[kPostflg] & 1;
        default: return regs[offset];
    }
}

u32 GbaIo::read32(u32 offset) {
    if (!in_file(offset, 4)) {
        warn_unhandled(offset, 0, false, 4);
        return 0;
    }
    // Each half follows the 16-bit rules: the live DISPSTAT pairs with VCOUNT, and a word
    // that straddles the serial window takes its upper half from the device.
    return read16(offset) | (u32{read16(offset + 2)} << 16);
}

// ---- writes ----

void GbaIo::note_affine_write(u32 offset) {
    if (ppu == nullptr) return;
    const bool bg3 = offset >= 0x038;
    // The second argument tells the Y reference point from X: offset 0x03C gives background 3 and
    // true, 0x028 gives background 2 and false.
    ppu->note_affine_reference_write(bg3 ? 3 : 2, offset > (bg3 ? 0x03Bu : 0x02Bu));
}

void GbaIo::write8(u32 offset, u8 value) {
    if (serial_device != nullptr && in_serial_window(offset)) {
        const u32 shift = 8 * (offset & 1);
        // The mask tells the device which byte is valid: 0x80 written to 0x129 arrives as 0x8000
        // with mask 0xFF00.
        serial_device->write16(offset & ~1u, static_cast<u16>(value << shift), static_cast<u16>(0xFFu << shift));
        return;
    }
    if (!in_file(offset, 1)) {
        if (offset == kBiosBootByte) {
            capture_write(offset, value, 1);
        } else {
            warn_unhandled(offset, value, true, 1);
        }
        return;
    }
    // Recorded before dispatch, so writes that end up ignored are captured too.
    capture_write(offset, value, 1);
    switch (kWrite8[offset]) {
        case Write8::Timer: write8_timer(offset, value); return;
        case Write8::Sound: write_sound8(offset, value); return;
        case Write8::Ignored: return;
        case Write8::If: regs[offset] &= static_cast<u8>(~value); return;  // write 1 to acknowledge
        case Write8::Postflg: regs[offset] = value & 1; return;
        // Leaves by break, not return, so the written byte is also stored in regs.
        case Write8::Haltcnt: halted = true; break;  // STOP is treated as HALT
        case Write8::Affine: regs[offset] = value; note_affine_write(offset); return;
        case Write8::Plain: break;
    }
    regs[offset] = value;
}

// write32 passes capture as false because it has already recorded the access as one word.
void GbaIo::write16_commit(u32 offset, u16 value, bool capture) {
    if (serial_device != nullptr && in_serial_window(offset)) {
        serial_device->write16(offset, value, 0xFFFF);
        return;
    }
    if (!in_file(offset, 2)) {
        warn_unhandled(offset, value, true, 2);
        return;
    }
    if (capture) capture_write(offset, value, 2);
    // With audio attached a sound halfword becomes two byte writes, low byte first. The SoundcntH
    // case below therefore applies only when there is no audio.
    if (audio != nullptr && in_sound_window(offset) && in_sound_window(offset + 1)) {
        write_sound8(offset, static_cast<u8>(value));
        write_sound8(offset + 1, static_cast<u8>(value >> 8));
        return;
    }
    switch (kWrite16[offset]) {
        case Write16::SoundcntH: store16(offset, value & kSoundcntHMask); return;
        case Write16::Dispstat: write16_dispstat(value); return;
        case Write16::Ignored: return;
        case Write16::Siocnt: write16_siocnt(value); return;
        case Write16::If: store16(kIf, static_cast<u16>(if_reg() & ~value)); return;  // write 1 to acknowledge
        case Write16::Timer: write16_timer(offset, value); return;
        // For offset 0x0D2 this is 24 / 12, channel 2.
        case Write16::DmaControl: write16_dma_control(static_cast<int>((offset - 0x0BA) / 12), value); return;
        case Write16::Affine: store16(offset, value); note_affine_write(offset); return;
        case Write16::Plain: break;
    }
    // A 16-bit write to POSTFLG/HALTCNT lands here: both bytes are stored and no HALT is
    // requested.
    store16(offset, value);
}

void GbaIo::write32(u32 offset, u32 value) {
    if (!in_file(offset, 4)) {
        warn_unhandled(offset, value, true, 4);
        return;
    }
    capture_write(offset, value, 4);
    if (audio != nullptr && in_sound_window(offset)) {
        write32_sound(offset, value);
        return;
    }
    // The low half must go first. A word written to 0x0B8 stores the DMA count before the control
    // half sets enable, and an immediate transfer reads that count at once.
    write16_commit(offset, static_cast<u16>(value), false);
    write16_commit(offset + 2, static_cast<u16>(value >> 16), false);
}

// With 0x0005 stored, writing 0xA03F leaves 0xA03D: the low three bits stay and the rest is
// replaced.
void GbaIo::write16_dispstat(u16 value) {
    // The three status flags are owned by the picture unit.
    store16(kDispstat, static_cast<u16>((reg16(kDispstat) & 7u) | (value & ~7u)));
}

}  // namespace gba
