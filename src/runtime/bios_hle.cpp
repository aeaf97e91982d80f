// BIOS call emulation: the mode switch, the native handler the software-interrupt entry asks
// first, the copy and fill calls, and the cartridge start state. A call the handler declines
// (or any call while the mode is off) runs the BIOS code as usual. The waits (Halt, Stop,
// IntrWait, VBlankIntrWait) are performed only on a direct start, which has no BIOS code.
#include "runtime/bios_hle.h"

#include "runtime/bios_direct.h"
#include "runtime/bios_hle_internal.h"
#include "runtime/runtime_internal.h"

namespace gba {

namespace {

BiosHleMode g_mode = kBiosLle;

constexpr u32 kCountMask = 0x1FFFFF;
constexpr u32 kFillBit = 1u << 24;
constexpr u32 kWordsBit = 1u << 26;

u32 cpu_set() {
    const u32 source = g_cpu.R[0];
    const u32 destination = g_cpu.R[1];
    const u32 control = g_cpu.R[2];
    const u32 count = control & kCountMask;
    const bool fill = (control & kFillBit) != 0;
    const u32 size = (control & kWordsBit) != 0 ? 4 : 2;
    for (u32 i = 0; i < count; ++i) {
        const u32 from = fill ? source : source + i * size;
        if (size == 4) bus_write_u32(destination + i * size, bus_read_u32(from));
        else bus_write_u16(destination + i * size, bus_read_u16(from));
    }
    return 2 * count + 10;
}

// Declined (the BIOS code runs it) for misaligned pointers.
bool cpu_fast_set(u32* cycles) {
    u32 source = g_cpu.R[0];
    u32 destination = g_cpu.R[1];
    if (((source | destination) & 3) != 0) return false;
    const u32 count = g_cpu.R[2] & kCountMask;
    const bool fill = (g_cpu.R[2] & kFillBit) != 0;
    const u32 blocks = (count + 7) / 8;
    const u32 fill_word = fill && blocks != 0 ? bus_read_u32(source) : 0;
    u32 second = 0;
    for (u32 b = 0; b < blocks; ++b) {
        for (u32 k = 0; k < 8; ++k) {
            const u32 word = fill ? fill_word : bus_read_u32(source + 4 * k);
            bus_write_u32(destination + 4 * k, word);
            if (k == 1) second = word;
        }
        if (!fill) source += 32;
        destination += 32;
    }
    if (blocks != 0) {
        g_cpu.R[0] = source;
        g_cpu.R[1] = destination;
        g_cpu.R[3] = second;
    }
    *cycles = 2 * (blocks * 8) + 10;
    return true;
}

u32 bios_checksum() {
    g_cpu.R[0] = 0xBAAE187Fu;  // what the console's own BIOS returns
    g_cpu.R[1] = 1;
    g_cpu.R[3] = 0x4000;
    return 45;
}

u32 sound_bias() {
    bus_write_u16(0x04000088, g_cpu.R[0] != 0 ? 0x0200 : 0x0000);
    return 45;
}

// Performs call `swi` and returns its cycles, or returns false to let the BIOS code run it.
bool perform(u32 swi, u32* cycles) {
    using namespace bios_hle;
    switch (swi) {
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05: return vantle::bios_direct_call(swi, cycles);
        case 0x06: *cycles = div(static_cast<s32>(g_cpu.R[0]), static_cast<s32>(g_cpu.R[1])); return true;
        case 0x07: *cycles = div(static_cast<s32>(g_cpu.R[1]), static_cast<s32>(g_cpu.R[0])); return true;
        case 0x08: *cycles = sqrt(); return true;
        case 0x09: *cycles = arctan(); return true;
        case 0x0A: *cycles = arctan2(); return true;
        case 0x0B: *cycles = cpu_set(); return true;
        case 0x0C: return cpu_fast_set(cycles);
        case 0x0D: *cycles = bios_checksum(); return true;
        case 0x0E: *cycles = bg_affine_set(); return true;
        case 0x0F: *cycles = obj_affine_set(); return true;
        case 0x10: *cycles = bit_unpack(); return true;
        case 0x11: *cycles = lz77_uncomp(false); return true;
        case 0x12: *cycles = lz77_uncomp(true); return true;
        case 0x13: *cycles = huff_uncomp(); return true;
        case 0x14: *cycles = rl_uncomp(false); return true;
        case 0x15: *cycles = rl_uncomp(true); return true;
        case 0x16: *cycles = diff8_unfilter(false); return true;
        case 0x17: *cycles = diff8_unfilter(true); return true;
        case 0x18: *cycles = diff16_unfilter(); return true;
        case 0x19: *cycles = sound_bias(); return true;
        case 0x1F: *cycles = midi_key_to_freq(); return true;
        default: return false;
    }
}

bool native_handler(u32 swi, u32 /*region*/) {
    u32 cycles = 0;
    if (!perform(swi, &cycles)) return false;
    runtime_tick(cycles);
    return true;
}

}  // namespace

void bios_hle_set_mode(BiosHleMode mode) {
    g_mode = mode;
    g_bios_hle_hook = mode == kBiosHle ? &native_handler : nullptr;
}

BiosHleMode bios_hle_mode() { return g_mode; }

const char* bios_hle_mode_name(BiosHleMode mode) {
    switch (mode) {
        case kBiosLle: return "LLE (recompiled BIOS)";
        case kBiosHle: return "HLE (with LLE fallback)";
        default: return "unknown";
    }
}

bool bios_native_math_enabled() { return false; }

bool bios_hle_handles(u32 swi) { return (swi >= 0x02 && swi <= 0x19) || swi == 0x1F; }

void bios_hle_boot_skip(u32 entry) {
    using vantle::bank_index;
    for (int r = 0; r <= 12; ++r) g_cpu.R[r] = 0;
    g_cpu.R[13] = 0x03007F00;
    g_cpu.R[14] = 0;
    vantle::store_guest_pc(entry);
    g_cpu.cpsr = ARM_MODE_SYS;
    vantle::note_banks_written();
    g_cpu.bank_sp[bank_index(ARM_MODE_SYS)] = 0x03007F00;
    g_cpu.bank_sp[bank_index(ARM_MODE_IRQ)] = 0x03007FA0;
    g_cpu.bank_sp[bank_index(ARM_MODE_SVC)] = 0x03007FE0;
    g_cpu.bank_lr[bank_index(ARM_MODE_IRQ)] = 0;
    g_cpu.bank_lr[bank_index(ARM_MODE_SVC)] = 0;
    bus_write_u32(0x03007FFC, 0);  // no interrupt handler yet
    // The BIOS leaves the BG2 and BG3 affine matrices at identity; at 0 every affine and
    // bitmap-mode picture would sample a single texel.
    for (u32 address : {0x04000020u, 0x04000026u, 0x04000030u, 0x04000036u}) bus_write_u16(address, 0x100);
}

}  // namespace gba
