// The four DMA channels. Every unit is one virtual read and one virtual write on the DMA
// bus (the console bus), so device registers, save memory and the sound FIFOs see DMA
// traffic exactly as CPU traffic. The cycles a transfer costs accumulate in dma_cycle_debt
// for the device scheduler to charge.
#include <cstdio>

#include "gba/bus.h"
#include "gba/io.h"

namespace gba {

namespace {

// Setting a channel's enable bit copies its address registers into dma_src and dma_dst, and an
// immediate transfer then runs inside that same register write. Other start timings stay armed
// until run_timed_dma or run_sound_fifo_dma is called, and those carry on from the saved pointers.
// Each run moves its units across dma_bus, adds to the cycle debt and requests the channel's
// interrupt if control asks for it.
constexpr u32 kDmaBase = 0x0B0;
constexpr u32 kDmaStride = 12;
constexpr u16 kRepeat = 1u << 9;
constexpr u16 kWordUnits = 1u << 10;
constexpr u16 kIrqEnable = 1u << 14;
constexpr u16 kEnable = 1u << 15;
constexpr u32 kAddressMask = 0x0FFFFFFF;

constexpr u32 sad_offset(int n) { return kDmaBase + kDmaStride * static_cast<u32>(n); }
constexpr u32 dad_offset(int n) { return sad_offset(n) + 4; }
constexpr u32 cnt_l_offset(int n) { return sad_offset(n) + 8; }
constexpr u32 cnt_h_offset(int n) { return sad_offset(n) + 10; }

int start_timing(u16 cnt_h) { return (cnt_h >> 12) & 3; }
u32 dest_control(u16 cnt_h) { return (cnt_h >> 5) & 3; }
u32 source_control(u16 cnt_h) { return (cnt_h >> 7) & 3; }

// Address step per unit for a control field: 0 up, 1 down, 2 fixed; 3 is "up" except for
// the source of a timed transfer, where it holds still.
u32 step_for(u32 control, u32 size, bool control3_up) {
    switch (control) {
        case 0: return size;
        // Unsigned wrap makes this a subtraction: for size 4 the step is 0xFFFFFFFC, which takes
        // 0x03000010 to 0x0300000C.
        case 1: return 0u - size;
        case 2: return 0;
        default: return control3_up ? size : 0;
    }
}

u32 read_unit(armv4t::Bus& bus, u32 address, bool word) {
    return word ? bus.read32(address) : bus.read16(address);
}

void write_unit(armv4t::Bus& bus, u32 address, u32 value, bool word) {
    if (word) {
        bus.write32(address, value);
    } else {
        bus.write16(address, static_cast<u16>(value));
    }
}

// Marks a channel as moving units for the lifetime of one transfer.
class ActiveChannel {
public:
    // Only this channel's bit changes, 0x04 for channel 2, so another channel may still run in the
    // middle of this one. The destructor clears the bit on every way out of the scope, exceptions
    // included.
    ActiveChannel(u8& mask, int channel) : mask_(mask), bit_(static_cast<u8>(1u << channel)) { mask_ |= bit_; }
    ~ActiveChannel() { mask_ &= static_cast<u8>(~bit_); }
    ActiveChannel(const ActiveChannel&) = delete;
    ActiveChannel& operator=(const ActiveChannel&) = delete;

private:
    u8& mask_;
    u8 bit_;
};

}  // namespace

const char* dma_ram_implementation() { return "LLE (per-unit DMA bus service)"; }

namespace {

// A count of zero means the maximum. The register is read at the start of each run, so a repeating
// channel picks up a count changed in between.
u32 unit_count(const GbaIo& io, int n) {
    const u32 offset = cnt_l_offset(n);
    const u32 count = io.regs[offset] | (u32{io.regs[offset + 1]} << 8);
    if (count != 0) return count;
    return n == 3 ? 0x10000u : 0x4000u;
}

u32 reg32(const GbaIo& io, u32 offset) {
    return io.regs[offset] | (u32{io.regs[offset + 1]} << 8) | (u32{io.regs[offset + 2]} << 16) |
           (u32{io.regs[offset + 3]} << 24);
}

}  // namespace

void GbaIo::write16_dma_control(int channel, u16 value) {
    const u32 offset = cnt_h_offset(channel);
    const u16 old = reg16(offset);
    store16(offset, value);
    // Only a 0 to 1 change of the enable bit gets past here. Rewriting control on an enabled
    // channel keeps the saved pointers, which a repeating transfer still needs.
    if ((old & kEnable) != 0 || (value & kEnable) == 0) return;
    dma_src[channel] = reg32(*this, sad_offset(channel)) & kAddressMask;
    dma_dst[channel] = reg32(*this, dad_offset(channel));
    if (start_timing(value) == kDmaImmediate) run_immediate_dma(channel);
}

void GbaIo::observe_eeprom_request(u32 count) {
    // The game's request length tells the EEPROM's address width.
    auto* bus = dynamic_cast<GbaBus*>(dma_bus);
    if (bus == nullptr || !bus->save.eeprom_observe_request_length(count)) return;
    const u64 size = bus->save.eeprom_size;
    std::fprintf(stderr, "[vantle:save] EEPROM part taken from the game's requests: %s (%u-bit request, %zu bytes)\n",
                 size == 512 ? "4 Kbit" : "64 Kbit", count, static_cast<std::size_t>(size));
}

// Works from the address registers and keeps its position in locals, so dma_src and dma_dst are
// not advanced. With repeat set the enable bit stays on, but the channel needs a fresh 0 to 1
// write to run again.
void GbaIo::run_immediate_dma(int n) {
    const Switches watch = switches_;
    if (dma_bus == nullptr || n < 0 || n > 3) return;
    // A transfer that re-arms its own channel through the register file does not nest.
    if ((dma_active_ & (1u << n)) != 0) return;
    const ActiveChannel active(dma_active_, n);
    armv4t::Bus& bus = *dma_bus;
    // One snapshot steers the whole transfer, so units that overwrite this control register cannot
    // change width or direction midway.
    const u16 cnt_h = reg16(cnt_h_offset(n));
    const u32 count = unit_count(*this, n);
    const bool word = (cnt_h & kWordUnits) != 0;
    const u32 size = word ? 4 : 2;
    const u32 start_src = reg32(*this, sad_offset(n)) & kAddressMask & ~(size - 1);
    const u32 start_dst = reg32(*this, dad_offset(n)) & kAddressMask & ~(size - 1);
    dma_runs[n] += 1;
    dma_units[n] += count;
    // Reported ahead of the loop so that the save code learns the request length before the first
    // unit reaches it.
    if (n == 3 && (start_dst >> 24) == 0x0D) observe_eeprom_request(count);
    const u32 src_step = step_for(source_control(cnt_h), size, true);
    const u32 dst_step = step_for(dest_control(cnt_h), size, true);
    u32 src = start_src;
    u32 dst = start_dst;
    for (u32 i = 0; i < count; ++i) {
        write_unit(bus, dst, read_unit(bus, src, word), word);
        if (watch.dma_watch && dst == watch.dma_watch_address) {
            std::fprintf(stderr,
                         "[dma-watch] ch=%d dad=0x%08X (hit 0x%08X) src=0x%08X val=0x%08X size=%u word=%u/%u "
                         "cnt_h=0x%04X\n",
                         n, start_dst, dst, src, read_unit(bus, dst, word), size, i, count, unsigned{cnt_h});
        }
        src += src_step;
        dst += dst_step;
    }
    // The whole block is charged at the rates of its first addresses, even if it runs on into
    // another region.
    add_dma_debt(dma_transfer_cost(start_src, start_dst, word, count));
    // Control is read again instead of reusing cnt_h, so bits the transfer itself wrote there
    // survive and only enable is cleared.
    if ((cnt_h & kRepeat) == 0) store16(cnt_h_offset(n), reg16(cnt_h_offset(n)) & static_cast<u16>(~kEnable));
    if ((cnt_h & kIrqEnable) != 0) request_irq(static_cast<u16>(kIrqDma0 << n));
}

bool GbaIo::dma_waits_for(int timing) const {
    for (int n = 0; n < 4; ++n) {
        const u16 cnt_h = reg16(cnt_h_offset(n));
        if ((cnt_h & kEnable) != 0 && start_timing(cnt_h) == timing) return true;
    }
    return false;
}

// Channels run in ascending order, so channel 0 goes first. Control is read as each channel's turn
// comes, so a transfer on channel 0 that writes channel 1's control register can arm or disarm it
// within this same pass.
void GbaIo::run_timed_dma(int timing) {
    const Switches watch = switches_;
    if (dma_bus == nullptr) return;
    armv4t::Bus& bus = *dma_bus;
    for (int n = 0; n < 4; ++n) {
        const u16 cnt_h = reg16(cnt_h_offset(n));
        if ((cnt_h & kEnable) == 0 || start_timing(cnt_h) != timing) continue;
        if ((dma_active_ & (1u << n)) != 0) continue;
        const ActiveChannel active(dma_active_, n);
        const u32 count = unit_count(*this, n);
        const bool word = (cnt_h & kWordUnits) != 0;
        const u32 size = word ? 4 : 2;
        // Resumes where the last run stopped: after two halfwords from 0x02000000 with an
        // increasing source, the next run starts at 0x02000004.
        u32 src = dma_src[n] & ~(size - 1);
        u32 dst = dma_dst[n] & ~(size - 1);
        if (n == 3 && (dst >> 24) == 0x0D) observe_eeprom_request(count);
        add_dma_debt(dma_transfer_cost(src, dst, word, count));
        const u32 src_step = step_for(source_control(cnt_h), size, false);
        const u32 dst_step = step_for(dest_control(cnt_h), size, true);
        for (u32 i = 0; i < count; ++i) {
            write_unit(bus, dst, read_unit(bus, src, word), word);
            if (watch.dma_watch && dst == watch.dma_watch_address) {
                std::fprintf(stderr,
                             "[dma-watch:timed] mode=%d ch=%d dad=0x%08X src=0x%08X val=0x%08X size=%u word=%u/%u "
                             "cnt_h=0x%04X\n",
                             timing, n, dst, src, read_unit(bus, dst, word), size, i, count, unsigned{cnt_h});
            }
            src += src_step;
            dst += dst_step;
        }
        dma_runs[n] += 1;
        dma_units[n] += count;
        dma_src[n] = src;
        if ((cnt_h & kRepeat) != 0) {
            // Destination control 3 (increment and reload) restarts at DAD on every run.
            dma_dst[n] = dest_control(cnt_h) == 3 ? (reg32(*this, dad_offset(n)) & kAddressMask) : dst;
        } else {
            dma_dst[n] = dst;
            store16(cnt_h_offset(n), reg16(cnt_h_offset(n)) & static_cast<u16>(~kEnable));
        }
        if ((cnt_h & kIrqEnable) != 0) request_irq(static_cast<u16>(kIrqDma0 << n));
    }
}

// Ignores the count register, the repeat bit and destination control: each run moves 16 bytes and
// leaves the channel enabled for the next one.
void GbaIo::run_sound_fifo_dma(int n) {
    if ((n != 1 && n != 2) || dma_bus == nullptr) return;
    const u16 cnt_h = reg16(cnt_h_offset(n));
    if ((cnt_h & kEnable) == 0 || start_timing(cnt_h) != kDmaSpecial || (cnt_h & kWordUnits) == 0) return;
    armv4t::Bus& bus = *dma_bus;
    // A saved pointer of zero counts as not set, and the address register is used in its place.
    u32 src = (dma_src[n] != 0 ? dma_src[n] : reg32(*this, sad_offset(n)) & kAddressMask) & ~3u;
    const u32 dst = (dma_dst[n] != 0 ? dma_dst[n] : reg32(*this, dad_offset(n))) & ~3u;
    dma_runs[n] += 1;
    dma_units[n] += 4;
    add_dma_debt(dma_transfer_cost(src, dst, true, 4));
    // Four words into the FIFO register; the destination never moves.
    const u32 control = source_control(cnt_h);
    // Source control 3 counts up here, whereas run_timed_dma holds the source still for it.
    const u32 src_step = control == 1 ? 0u - 4u : control == 2 ? 0u : 4u;
    for (u32 i = 0; i < 4; ++i) {
        bus.write32(dst, bus.read32(src));
        src += src_step;
    }
    dma_src[n] = src;
    dma_dst[n] = dst;
    if ((cnt_h & kIrqEnable) != 0) request_irq(static_cast<u16>(kIrqDma0 << n));
}

// The first unit pays non-sequential access on both sides, the rest pay sequential. Four units at
// one cycle per access cost 2 + 2 + 3 * 2 = 10. The zero check also keeps count - 1 from wrapping.
u32 GbaIo::dma_transfer_cost(u32 source, u32 destination, bool word, u32 count) const {
    if (count == 0 || dma_bus == nullptr) return 0;
    // With the base bus's one cycle per access this is 2 * count + 2.
    const u8 size = word ? 4 : 2;
    const u64 n = static_cast<u64>(dma_bus->access_cycles(source, size, false)) +
                  static_cast<u64>(dma_bus->access_cycles(destination, size, false));
    const u64 s = static_cast<u64>(dma_bus->access_cycles(source, size, true)) +
                  static_cast<u64>(dma_bus->access_cycles(destination, size, true));
    return static_cast<u32>(2 + n + u64{count - 1} * s);
}

}  // namespace gba
