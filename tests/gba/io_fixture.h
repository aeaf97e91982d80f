// A console for I/O block tests: a bus on the heap (it holds ~400 KiB of memories) whose I/O
// block moves DMA through the bus itself, as the console owner wires it; and a bus wrapper
// that records every access it forwards.
#pragma once

#include <memory>
#include <vector>

#include "gba/bus.h"
#include "gba/ppu.h"

struct IoFixture {
    std::unique_ptr<gba::GbaBus> owned = std::make_unique<gba::GbaBus>();
    gba::GbaBus& bus = *owned;
    gba::GbaIo& io = bus.io;

    IoFixture() { io.dma_bus = &bus; }

    u16 reg16(u32 offset) const { return static_cast<u16>(io.regs[offset] | (io.regs[offset + 1] << 8)); }
    u32 reg32(u32 offset) const { return reg16(offset) | (u32{reg16(offset + 2)} << 16); }
};

// Forwards to a console bus and logs each access, so tests can see the order of DMA units.
class RecordingBus final : public armv4t::Bus {
public:
    struct Access {
        bool write;
        u32 address;
        u32 value;
        u8 size;
    };

    explicit RecordingBus(gba::GbaBus& target) : target_(target) {}

    std::vector<Access> log;

    std::vector<u32> write_addresses() const {
        std::vector<u32> out;
        for (const Access& a : log)
            if (a.write) out.push_back(a.address);
        return out;
    }
    std::vector<u32> read_addresses() const {
        std::vector<u32> out;
        for (const Access& a : log)
            if (!a.write) out.push_back(a.address);
        return out;
    }

    u8 read8(u32 address) override { return static_cast<u8>(note(false, address, target_.read8(address), 1)); }
    u16 read16(u32 address) override { return static_cast<u16>(note(false, address, target_.read16(address), 2)); }
    u32 read32(u32 address) override { return note(false, address, target_.read32(address), 4); }
    void write8(u32 address, u8 value) override {
        target_.write8(address, static_cast<u8>(note(true, address, value, 1)));
    }
    void write16(u32 address, u16 value) override {
        target_.write16(address, static_cast<u16>(note(true, address, value, 2)));
    }
    void write32(u32 address, u32 value) override { target_.write32(address, note(true, address, value, 4)); }
    int access_cycles(u32 address, u8 size, bool sequential) const override {
        return target_.access_cycles(address, size, sequential);
    }

private:
    u32 note(bool write, u32 address, u32 value, u8 size) {
        log.push_back({write, address, value, size});
        return value;
    }
    gba::GbaBus& target_;
};
