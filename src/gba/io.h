// The I/O register block at 0x04000000-0x040003FF: the register file with its side effects,
// the interrupt registers and line, the keypad halves, HALT, the four DMA channels, the four
// timers and the serial port. The console bus calls it with offsets from 0x04000000; the
// device scheduler ticks it. One thread at a time (the emulation thread).
#pragma once

#include <memory>

#include "armv4t/interp_bus.h"
#include "common/snapshot_stream.h"
#include "common/types.h"

namespace gba {

class GbaAudio;
class GbaPpu;
class GbaSerialDevice;

// One captured I/O write of a block's capture ring.
struct MmioCapEntry {
    u64 cycle = 0;    // guest clock at the write
    u32 address = 0;  // 0x04000000 + offset
    u32 value = 0;    // zero-extended
    u32 size = 0;     // bytes: 1, 2 or 4
    u32 pc = 0;       // guest PC of the writer
};

// How DMA reaches RAM, for the start-up report.
const char* dma_ram_implementation();

class GbaIo {
public:
    static constexpr u32 kSize = 0x400;

    // Interrupt bits of IF and IE.
    static constexpr u16 kIrqVBlank = 1u << 0;
    static constexpr u16 kIrqHBlank = 1u << 1;
    static constexpr u16 kIrqVCount = 1u << 2;
    static constexpr u16 kIrqTimer0 = 1u << 3;
    static constexpr u16 kIrqSerial = 1u << 7;
    static constexpr u16 kIrqDma0 = 1u << 8;

    // DMA start timings (CNT_H bits 12-13).
    static constexpr int kDmaImmediate = 0;
    static constexpr int kDmaVBlank = 1;
    static constexpr int kDmaHBlank = 2;
    static constexpr int kDmaSpecial = 3;

    GbaSerialDevice* serial_device = nullptr;
    GbaPpu* ppu = nullptr;
    armv4t::Bus* dma_bus = nullptr;
    GbaAudio* audio = nullptr;
    u8 regs[kSize] = {};
    bool halted = false;
    u16 host_keys = 0x3FF;
    u16 synth_keys = 0x3FF;
    bool host_keys_blocked = false;
    u64 unhandled_count = 0;
    u64 dma_runs[4] = {};
    u64 dma_units[4] = {};
    u16 tmr_rld[4] = {};
    u16 tmr_cnt[4] = {};
    u16 tmr_ctl[4] = {};
    u32 tmr_acc[4] = {};
    u32 dma_src[4] = {};
    u32 dma_dst[4] = {};
    bool sio_busy = false;
    u32 sio_countdown = 0;
    u32 dma_cycle_debt = 0;
    // Adds a transfer's cost; a stall that is never paid stops at the largest count, not wraps.
    void add_dma_debt(u32 cycles) {
        dma_cycle_debt = cycles > ~dma_cycle_debt ? ~u32{0} : dma_cycle_debt + cycles;
    }

    GbaIo();
    ~GbaIo();
    GbaIo(const GbaIo&) = delete;
    GbaIo& operator=(const GbaIo&) = delete;

    // The guest clock and program counter of whoever drives this console, read when a write
    // is captured or reported; both read as 0 while unbound.
    void bind_guest_cpu(const u64* cycles, const u32* pc) {
        guest_cycles_ = cycles;
        guest_pc_ = pc;
    }

    // The sound registers whose reads the I/O block shapes (0x60-0xA7).
    static constexpr bool in_sound_read_window(u32 offset) { return offset >= 0x060 && offset < 0x0A8; }

    u8 read8(u32 offset);
    u16 read16(u32 offset);
    u32 read32(u32 offset);
    void write8(u32 offset, u8 value);
    void write16(u32 offset, u16 value) { write16_commit(offset, value, true); }
    void write32(u32 offset, u32 value);
    void write16_commit(u32 offset, u16 value, bool capture);

    // The I/O state record; a record that fails its checks clears the reader's flag and
    // changes nothing.
    void serialize(vantle::debug::SnapshotWriter& writer) const;
    void deserialize(vantle::debug::SnapshotReader& reader);
    // Fingerprint of the registers, HALT and the timer and DMA scalars, and the same state as
    // one text line (snprintf rules: the result is the whole length, the text may be cut).
    u64 cosim_hash() const;
    int cosim_dump(char* buffer, int size) const;

    // Interrupts.
    void request_irq(u16 bits);
    bool irq_pending() const { return (ie() & if_reg()) != 0 && ime(); }
    u16 ie() const { return reg16(0x200); }
    u16 if_reg() const { return reg16(0x202); }
    u16 dispstat() const { return reg16(0x004); }
    bool ime() const { return (regs[0x208] & 1) != 0; }

    // Keypad halves (10 bits, active low).
    void set_keyinput(u16 keys);
    void set_synthesized_keyinput(u16 keys);
    void set_host_keys_blocked(bool blocked);

    void warn_unhandled(u32 offset, u32 value, bool write, u8 size);

    // The capture ring of this block's I/O writes, on when VANTLE_MMIO_CAP or a VANTLE_MMIO_DUMP
    // path was set as the block was made. Query copies up to `maximum` entries from sequence
    // number `first` (raised to the oldest entry still held, reported through `actual_first`)
    // and returns the number copied.
    bool mmio_cap_enabled() const { return switches_.mmio_capture; }
    u64 mmio_cap_total() const { return capture_.count; }
    u64 mmio_cap_oldest() const;
    u64 mmio_cap_query(u64 first, u64 maximum, MmioCapEntry* out, u64& actual_first) const;

    // Timers and serial port.
    void tick_timers(u32 cycles);
    // tick_timers for a span shorter than cycles_until_next_timer_event(): no timer overflows,
    // so each running prescaled timer only counts (a session ticks its consoles' devices at every
    // pass).
    void count_timers(u32 cycles);
    u32 cycles_until_next_timer_event() const;
    void tick_sio(u32 cycles);
    u32 cycles_until_next_sio_event() const;
    // Plugs, replaces or unplugs (null) the serial device; throws std::logic_error for a
    // device plugged into another block.
    void set_serial_device(GbaSerialDevice* device);

    // DMA.
    void run_timed_dma(int timing);
    void run_immediate_dma(int channel);
    void run_sound_fifo_dma(int channel);
    u32 dma_transfer_cost(u32 source, u32 destination, bool word, u32 count) const;
    // Whether a channel is enabled with this start timing.
    bool dma_waits_for(int timing) const;

private:
    const u64* guest_cycles_ = nullptr;
    const u32* guest_pc_ = nullptr;
    u64 guest_cycles() const { return guest_cycles_ != nullptr ? *guest_cycles_ : 0; }
    u32 guest_pc() const { return guest_pc_ != nullptr ? *guest_pc_ : 0; }
    // Appends one write, stamped with the guest clock and pc, to the capture ring (does nothing
    // while capture is off).
    void capture_write(u32 offset, u32 value, u32 size);
    u16 reg16(u32 offset) const { return static_cast<u16>(regs[offset] | (regs[offset + 1] << 8)); }
    void store16(u32 offset, u16 value) {
        regs[offset] = static_cast<u8>(value);
        regs[offset + 1] = static_cast<u8>(value >> 8);
    }
    void refresh_keyinput();
    u16 read_dispstat() const;
    u16 read_vcount() const;
    void note_affine_write(u32 offset);

    // Register write handlers with side effects.
    void write8_timer(u32 offset, u8 value);
    void write16_dispstat(u16 value);
    void write16_timer(u32 offset, u16 value);
    void write16_dma_control(int channel, u16 value);
    void write16_siocnt(u16 value);
    u16 read_sound16(u32 offset);
    void write_sound8(u32 offset, u8 value);
    void write32_sound(u32 offset, u32 value);

    // Moves timer x on by `steps` counts; returns its overflows.
    u64 advance_timer(u32 x, u64 steps);
    void timer_overflow_fifo_step(int timer);
    void observe_eeprom_request(u32 count);

    // Bit n set while DMA channel n is moving units: a transfer that re-enables its own
    // channel through the register file must not recurse into itself.
    u8 dma_active_ = 0;

    // Diagnostic switches, read from the environment when the block is made.
    struct Switches {
        bool verbose_warnings = false;  // VANTLE_VERBOSE_IO_WARNINGS: report unhandled accesses
        bool mmio_capture = false;      // VANTLE_MMIO_CAP, or a VANTLE_MMIO_DUMP path
        bool dma_watch = false;         // VANTLE_DMA_WATCH_ADDR: report DMA units that land there
        u32 dma_watch_address = 0;
    };
    static Switches read_switches();
    const Switches switches_ = read_switches();

    // Allocated at the first captured write; a failed allocation leaves capture off.
    struct CaptureRing {
        std::unique_ptr<MmioCapEntry[]> entries;
        u64 count = 0;
        bool alloc_failed = false;
    };
    CaptureRing capture_;

    // The kinds of unhandled access already reported, each once.
    static constexpr u32 kMaxWarnKeys = 64;
    struct WarnSet {
        u64 keys[kMaxWarnKeys] = {};
        u32 size = 0;
        bool suppressed = false;
    };
    WarnSet warned_;
};

}  // namespace gba
