// The interpreter's view of memory and access timing. The console bus implements it; so does
// the self-heal layer's forced-interpretation bus. Used on the emulation thread only.
#pragma once

#include "common/types.h"

namespace armv4t {

// The address a halfword or word access presents to the bus. The cartridge save region
// (0x0E000000-0x0FFFFFFF) sits on an 8-bit bus that sees the address as the instruction
// gave it; every other region drops the low bits.
constexpr u32 bus_unit_address(u32 address, u32 width) {
    return (address >> 25) == 7 ? address : address & ~(width - 1);
}

// Halfword and word accesses arrive as bus_unit_address gives them.
class Bus {
public:
    virtual ~Bus() = default;

    virtual u8 read8(u32 address) = 0;
    virtual u16 read16(u32 address) = 0;
    virtual u32 read32(u32 address) = 0;
    virtual void write8(u32 address, u8 value) = 0;
    virtual void write16(u32 address, u16 value) = 0;
    virtual void write32(u32 address, u32 value) = 0;

    // Cycles of one data access of `size` bytes.
    virtual int access_cycles(u32 address, u8 size, bool sequential) const {
        (void)address, (void)size, (void)sequential;
        return 1;
    }
    // Wait states of one instruction fetch (the base cycle is counted by the caller).
    virtual int code_wait(u32 address, bool thumb, bool sequential) const {
        (void)address, (void)thumb, (void)sequential;
        return 0;
    }
    // The cycles an instruction at pc really takes once the cartridge prefetch buffer has
    // absorbed part of its `cycles`.
    virtual int prefetch_stall(int cycles, u32 pc, bool thumb) {
        (void)pc, (void)thumb;
        return cycles;
    }
};

}  // namespace armv4t
