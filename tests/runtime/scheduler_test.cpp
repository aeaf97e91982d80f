// tests/runtime/scheduler_test.cpp: guest time and device scheduling (src/runtime/clock.cpp,
// src/runtime/scheduler.cpp).
#include <gtest/gtest.h>


#include <array>
#include <string>
#include <vector>

#include "runtime/guest_fixture.h"

namespace {

using gba::GbaIo;
using gba::GbaPpu;

// Puts what the devices do in one log: drawn lines and latches (observer), DMA stores (DMA
// bus), host hooks.
struct EventLog {
    std::vector<std::string> entries;
    void add(std::string s) { entries.push_back(std::move(s)); }
};

class LoggingObserver final : public GbaPpu::PresentationObserver {
public:
    explicit LoggingObserver(EventLog& log) : log_(log) {}
    void scanline(const GbaPpu&, unsigned line, unsigned short, const gba::PictureMemory& memory) override {
        log_.add("render " + std::to_string(line));
        seen.push_back({memory.vram[0], memory.oam[0], memory.palette[0]});
    }
    void frame_ready() override { log_.add("latch"); }
    void restored() override {}
    // The first byte of video, object and palette memory as each line was drawn.
    std::vector<std::array<u8, 3>> seen;

private:
    EventLog& log_;
};

class LoggingDmaBus final : public armv4t::Bus {
public:
    LoggingDmaBus(gba::GbaBus& bus, EventLog& log) : bus_(bus), log_(log) {}
    u8 read8(u32 a) override { return bus_.read8(a); }
    u16 read16(u32 a) override { return bus_.read16(a); }
    u32 read32(u32 a) override { return bus_.read32(a); }
    void write8(u32 a, u8 v) override { bus_.write8(a, v); }
    void write16(u32 a, u16 v) override {
        log_.add(a == 0x02000000 ? "hblank dma" : a == 0x02000010 ? "vblank dma" : "dma");
        bus_.write16(a, v);
    }
    void write32(u32 a, u32 v) override { bus_.write32(a, v); }

private:
    gba::GbaBus& bus_;
    EventLog& log_;
};

// Records the moment the interrupt handler is entered.
struct IrqEntry {
    u64 cycles = 0;
    u32 from_halt = 0;
    u32 dot = 0;
    bool halted = true;
    u32 lr = 0;
    int count = 0;
};

void return_from_irq_vector(Console& console, IrqEntry& entry) {
    g_bios_irq_vector = [&console, &entry] {
        entry.cycles = g_runtime_cycles;
        entry.from_halt = g_runtime_irq_from_halt;
        entry.dot = console.ppu->dot;
        entry.halted = console.io.halted;
        entry.lr = g_cpu.R[14];
        ++entry.count;
        console.io.write16(0x202, 0xFFFF);  // acknowledge
        runtime_exception_return(g_cpu.R[14] - 4);
    };
}

// A console whose observer, DMA bus and hooks all write into one log.
class RuntimeScheduler : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        console = std::make_unique<Console>();
        observer = std::make_unique<LoggingObserver>(log);
        dma = std::make_unique<LoggingDmaBus>(*console->bus, log);
        console->ppu->presentation_observer = observer.get();
        console->io.dma_bus = dma.get();
        runtime_set_vblank_input_hook([this] {
            log.add("vblank input, IF " + std::to_string(console->io.if_reg()));
        });
        runtime_set_frame_start_hook([this] { log.add("frame start"); });
    }
    void TearDown() override {
        console.reset();
        RuntimeTest::TearDown();
    }

    // A one-halfword DMA on channel n with the given start timing.
    void arm_dma(int n, u16 timing, u32 destination) {
        const u32 base = 0xB0 + 12 * static_cast<u32>(n);
        console->io.write32(base, 0x02001000);
        console->io.write32(base + 4, destination);
        console->io.write16(base + 8, 1);
        console->io.write16(base + 10, static_cast<u16>(0x8000 | (timing << 12)));
    }

    void place(u32 line, u32 dot) {
        console->ppu->line = line;
        console->ppu->vcount = static_cast<u16>(line);
        console->ppu->dot = dot;
        runtime_resync_horizon();
    }

    EventLog log;
    std::unique_ptr<Console> console;
    std::unique_ptr<LoggingObserver> observer;
    std::unique_ptr<LoggingDmaBus> dma;
};

TEST_F(RuntimeScheduler, OneChunkWithHBlankAndVBlankKeepsTheOrder) {
    arm_dma(0, GbaIo::kDmaHBlank, 0x02000000);
    arm_dma(1, GbaIo::kDmaVBlank, 0x02000010);
    console->write16(0x004, 0x0018);  // DISPSTAT: VBlank and HBlank interrupts
    place(159, 251);
    const u32 events = console->ppu->tick(4 * 57, 0xFF);
    ASSERT_EQ(events, GbaPpu::kEventHBlank | GbaPpu::kEventVBlank);
    vantle::handle_ppu_events(*console->bus, *console->ppu, events);
    EXPECT_EQ(log.entries, (std::vector<std::string>{"render 159", "hblank dma", "latch", "vblank dma",
                                                     "vblank input, IF 0"}));
    EXPECT_EQ(console->io.if_reg(), GbaIo::kIrqVBlank | GbaIo::kIrqHBlank);
    EXPECT_EQ(g_runtime_vblank_starts, 1u);
}

struct HBlankCase {
    const char* what;
    u32 line;
    u16 dispstat;
    bool drawn;
    u16 irq;
};

constexpr HBlankCase kHBlanks[] = {
    {"visible line: drawn, DMA, interrupt", 100, 0x0010, true, GbaIo::kIrqHBlank},
    {"visible line without the interrupt enabled", 100, 0x0000, true, 0},
    {"line 160: interrupt only", 160, 0x0010, false, GbaIo::kIrqHBlank},
    {"line 227: interrupt only", 227, 0x0010, false, GbaIo::kIrqHBlank},
};

TEST_F(RuntimeScheduler, HBlankOutsideTheScreenDrawsNothingButInterrupts) {
    for (const HBlankCase& c : kHBlanks) {
        SCOPED_TRACE(c.what);
        log.entries.clear();
        console->io.write16(0x202, 0xFFFF);  // acknowledge everything
        arm_dma(0, GbaIo::kDmaHBlank, 0x02000000);
        console->write16(0x004, c.dispstat);
        place(c.line, 251);
        runtime_tick(4);
        const std::vector<std::string> drawn{"render " + std::to_string(c.line), "hblank dma"};
        EXPECT_EQ(log.entries, c.drawn ? drawn : std::vector<std::string>{});
        EXPECT_EQ(console->io.if_reg(), c.irq);
    }
}

TEST_F(RuntimeScheduler, FramesRunLineByLineThroughTicks) {
    // VBlank and VCount interrupts (a count never reached): the guest stops at every line event.
    bus_write_u16(0x04000004, 0xFF28);
    // Up to one cycle before VBlank nothing is latched; the next cycle reaches it.
    const u32 to_vblank = 160 * GbaPpu::kCyclesPerLine;
    for (u32 i = 0; i < to_vblank - 1; ++i) runtime_tick(1);
    EXPECT_EQ(g_runtime_vblank_starts, 0u);
    ASSERT_EQ(log.entries.size(), 160u);
    EXPECT_EQ(log.entries.front(), "render 0");
    EXPECT_EQ(log.entries.back(), "render 159");
    runtime_tick(1);
    EXPECT_EQ(g_runtime_vblank_starts, 1u);
    EXPECT_EQ(log.entries.back(), "vblank input, IF 0");
    EXPECT_EQ(console->io.if_reg(), GbaIo::kIrqVBlank);

    // The rest of the frame: the wrap calls the frame-start hook.
    log.entries.clear();
    for (u32 i = 0; i < GbaPpu::kCyclesPerFrame - to_vblank; i += 16) runtime_tick(16);
    EXPECT_EQ(log.entries, std::vector<std::string>{"frame start"});
    EXPECT_EQ(console->ppu->frame_counter, 1u);
    EXPECT_EQ(g_runtime_cycles, GbaPpu::kCyclesPerFrame);
}

// With no HBlank or VCount interrupt and no DMA waiting for HBlank, only VBlank and the frame's
// wrap stop the guest. The lines owed are drawn when it next reaches the devices: before an
// I/O access, and before a write to video, object or palette memory, from that memory as it
// was at their HBlank.
TEST_F(RuntimeScheduler, LinesAreDrawnWhenTheGuestNextReachesTheDevices) {
    struct Case {
        const char* what;
        u32 address;  // 0: an I/O read
        u32 stop_on_lines;  // DISPSTAT or DMA control that makes the lines stop the guest
    };
    const Case cases[] = {
        {"video memory", 0x06000000, 0},
        {"object memory", 0x07000000, 0},
        {"palette memory", 0x05000000, 0},
        {"I/O read", 0, 0},
        {"HBlank interrupt enabled", 0x06000000, 0x0010},
        {"HBlank DMA waiting", 0x06000000, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.entries.clear();
        observer->seen.clear();
        console->write16(0x004, static_cast<u16>(0x0008 | (c.stop_on_lines & 0xFFFF)));
        if (c.stop_on_lines == 0x10000) arm_dma(0, GbaIo::kDmaHBlank, 0x02000000);
        place(0, 0);
        const u32 horizon = vantle::runtime_cycles_until_device_event();
        if (c.stop_on_lines == 0) {
            EXPECT_EQ(horizon, 160 * GbaPpu::kCyclesPerLine) << "VBlank";
        } else {
            EXPECT_EQ(horizon, GbaPpu::kHBlankDot * GbaPpu::kCyclesPerDot) << "the first HBlank";
        }
        // Into line 10, before its HBlank: ten lines are owed.
        for (u32 i = 0; i < 10 * GbaPpu::kCyclesPerLine + 200; i += 8) runtime_tick(8);
        if (c.address == 0) {
            bus_read_u16(0x04000130);  // KEYINPUT
        } else {
            if (c.stop_on_lines == 0) {
                EXPECT_TRUE(observer->seen.empty()) << "drawn before anything needed them";
            }
            bus_write_u16(c.address, 0x5A5A);
        }
        ASSERT_EQ(observer->seen.size(), 10u);
        for (const auto& first : observer->seen) EXPECT_EQ(first, (std::array<u8, 3>{0, 0, 0}));
        // The next line is drawn with the new value, whenever that is.
        for (u32 i = 0; i < GbaPpu::kCyclesPerLine; i += 8) runtime_tick(8);
        bus_read_u16(0x04000130);
        ASSERT_EQ(observer->seen.size(), 11u);
        if (c.address != 0) {
            EXPECT_NE(observer->seen.back(), (std::array<u8, 3>{0, 0, 0}));
            bus_write_u16(c.address, 0);
        }
        console->io.write16(0xBA, 0);
    }
}

TEST_F(RuntimeScheduler, SessionExecutionKeepsTheHostHooksOut) {
    place(159, 307);
    vantle::runtime_session_execution(true);
    vantle::handle_ppu_events(*console->bus, *console->ppu, GbaPpu::kEventVBlank | GbaPpu::kEventFrameWrap);
    EXPECT_EQ(log.entries, std::vector<std::string>{"latch"});
    EXPECT_EQ(g_runtime_vblank_starts, 1u) << "VBlank starts still count";
}

TEST_F(RuntimeScheduler, IoReadsSeeDevicesExactToTheCycle) {
    for (u32 i = 0; i < 5 * GbaPpu::kCyclesPerLine / 8 + 100; ++i) runtime_tick(8);
    bus_read_u16(0x04000130);  // KEYINPUT
    EXPECT_EQ(console->ppu->line, 5u);
    EXPECT_EQ(console->ppu->dot, 200u) << "800 cycles into line 5";
    EXPECT_EQ(vantle::clock_state().pending_cycles, 0u);
}

// DISPSTAT and VCOUNT read as a full catch-up would leave them, while the devices keep the owed
// cycles: no line drawn, the timer not moved until the next catch-up hands it every cycle.
TEST_F(RuntimeScheduler, CounterReadsSeeTheLineWithoutMovingTheDevices) {
    struct Case {
        const char* what;
        u32 line, dot, cycles;
        u16 dispstat;  // written before: the VCount target, no interrupt
        u32 address, width;
    };
    const Case cases[] = {
        {"VCOUNT across two line ends", 3, 0, 2 * GbaPpu::kCyclesPerLine + 40, 0, 0x04000006, 2},
        {"DISPSTAT entering HBlank", 10, 240, 64, 0, 0x04000004, 2},
        {"DISPSTAT at the VCount target", 11, 300, 40, 0x0C00, 0x04000004, 2},
        {"DISPSTAT in VBlank", 170, 0, 1000, 0, 0x04000004, 2},
        {"VCOUNT byte", 20, 100, GbaPpu::kCyclesPerLine, 0, 0x04000006, 1},
        {"DISPSTAT's flag byte", 30, 250, 16, 0, 0x04000004, 1},
        {"DISPSTAT and VCOUNT as a word", 40, 10, 3 * GbaPpu::kCyclesPerLine, 0, 0x04000004, 4},
        {"DISPCNT and DISPSTAT as a word", 50, 0, 1200, 0, 0x04000000, 4},
    };
    const auto read = [](u32 address, u32 width) {
        return width == 1 ? bus_read_u8(address) : width == 2 ? bus_read_u16(address) : bus_read_u32(address);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console->write16(0x000, 0x0100);
        console->write16(0x004, c.dispstat);
        console->write16(0x108, 0);
        console->write16(0x10A, 0x0080);  // timer 2 counts every cycle (no sound clock)
        place(c.line, c.dot);
        bus_read_u16(0x04000130);
        observer->seen.clear();
        const u16 timer = console->io.tmr_cnt[2];
        for (u32 i = 0; i < c.cycles; i += 8) runtime_tick(8);
        const u32 seen = read(c.address, c.width);
        EXPECT_EQ(vantle::clock_state().pending_cycles, c.cycles);
        EXPECT_TRUE(observer->seen.empty());
        EXPECT_EQ(console->io.tmr_cnt[2], timer);
        runtime_mmio_catch_up();
        const u32 offset = c.address - 0x04000000;
        const u32 caught_up = c.width == 1   ? console->io.read8(offset)
                              : c.width == 2 ? console->io.read16(offset)
                                             : console->io.read32(offset);
        EXPECT_EQ(seen, caught_up);
        EXPECT_EQ(console->io.tmr_cnt[2], static_cast<u16>(timer + c.cycles));
        console->write16(0x10A, 0);
    }
}

TEST_F(RuntimeScheduler, DiscountShiftDividesTicksAndCarriesTheRemainder) {
    g_runtime_cycle_discount_shift = 2;
    for (int i = 0; i < 4; ++i) runtime_tick(1);
    EXPECT_EQ(g_runtime_cycles, 1u);
    runtime_tick(7);  // (7 + 0) / 4 = 1, 3 carried
    runtime_tick(1);  // (1 + 3) / 4 = 1
    EXPECT_EQ(g_runtime_cycles, 3u);

    // A tick that rounds to nothing does not look at the interrupt line.
    IrqEntry entry;
    return_from_irq_vector(*console, entry);
    console->raise_irq(GbaIo::kIrqVBlank);
    runtime_tick(3);
    EXPECT_EQ(g_runtime_irq_entries, 0u);
    runtime_tick(1);
    EXPECT_EQ(g_runtime_irq_entries, 1u);
}

// RAM code trusts its checked bytes while the write epoch stands: a discounted tick that only
// charges runs no device and no handler and leaves it; one that reaches the devices moves it.
TEST_F(RuntimeScheduler, DiscountedTicksMoveTheRamWriteEpochOnlyAtTheDevices) {
    g_runtime_cycle_discount_shift = 3;
    runtime_resync_horizon();
    const u32 epoch = g_runtime_ram_write_epoch;
    for (int i = 0; i < 100; ++i) runtime_tick(8);
    EXPECT_EQ(g_runtime_cycles, 100u);
    EXPECT_EQ(g_runtime_ram_write_epoch, epoch);
    runtime_tick(8u * GbaPpu::kCyclesPerFrame);  // past VBlank, the horizon
    EXPECT_NE(g_runtime_ram_write_epoch, epoch);
    g_runtime_cycle_discount_shift = 0;
    runtime_resync_horizon();
    const u32 plain = g_runtime_ram_write_epoch;
    runtime_tick(8);
    EXPECT_NE(g_runtime_ram_write_epoch, plain) << "a tick without the discount takes the full path";
}

TEST_F(RuntimeScheduler, ShadowAndSessionTicksOnlyCount) {
    g_runtime_shadow_tick = 1;
    runtime_tick(40);
    EXPECT_EQ(g_runtime_shadow_cycles, 40u);
    EXPECT_EQ(g_runtime_cycles, 0u);
    g_runtime_shadow_tick = 0;
    vantle::runtime_session_execution(true);
    console->raise_irq(GbaIo::kIrqVBlank);
    runtime_tick(4 * 252);
    EXPECT_EQ(g_runtime_cycles, 4u * 252);
    EXPECT_EQ(console->ppu->dot, 0u) << "the session ticks the devices itself";
    EXPECT_EQ(g_runtime_irq_entries, 0u);
}

TEST_F(RuntimeScheduler, WakingFromHaltCostsSevenCyclesBeforeTheEntry) {
    struct Case {
        const char* what;
        bool halted;
        u64 cycles;
        u32 from_halt;
        u32 dot;
    };
    const Case cases[] = {
        {"running: delivered at once", false, 1, 0, 0},
        {"halted: 7 cycles of wake-up, ticked through the devices", true, 8, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console.reset();
        reset_runtime();
        console = std::make_unique<Console>();
        IrqEntry entry;
        return_from_irq_vector(*console, entry);
        g_cpu.cpsr = ARM_MODE_USR;
        g_cpu.R[15] = 0x08000010;
        console->io.halted = c.halted;
        console->raise_irq(GbaIo::kIrqVBlank);
        runtime_tick(1);
        ASSERT_EQ(entry.count, 1);
        EXPECT_EQ(entry.cycles, c.cycles);
        EXPECT_EQ(entry.from_halt, c.from_halt);
        EXPECT_EQ(entry.dot, c.dot);
        EXPECT_FALSE(entry.halted);
        EXPECT_EQ(entry.lr, 0x08000014u) << "the handler returns to the next instruction";
        EXPECT_EQ(g_cpu.R[15], 0x08000010u);
        EXPECT_EQ(g_cpu.cpsr, ARM_MODE_USR);
    }
}

TEST_F(RuntimeScheduler, MaskedInterruptWaitsForTheIBit) {
    IrqEntry entry;
    return_from_irq_vector(*console, entry);
    g_cpu.cpsr = ARM_MODE_USR | ARM_PSR_I;
    g_cpu.R[15] = 0x08000010;
    console->raise_irq(GbaIo::kIrqVBlank);
    runtime_tick(1);
    runtime_tick(1);
    EXPECT_EQ(entry.count, 0);
    g_cpu.cpsr = ARM_MODE_USR;
    runtime_tick(1);
    EXPECT_EQ(entry.count, 1);
    EXPECT_EQ(entry.cycles, 3u);
}

// HALT ends as soon as an enabled interrupt is flagged, even when IME or the I bit keep the
// interrupt itself from being taken: a BIOS that halts with IME off and polls IF relies on it.
TEST_F(RuntimeScheduler, FlaggedInterruptEndsHaltEvenWhenItCannotBeTaken) {
    struct Case {
        const char* what;
        bool ime;
        u32 cpsr;
        bool enabled_in_ie;
        bool halted_after;
        u64 cycles;
    };
    const Case cases[] = {
        {"IME off: woken, not interrupted", false, ARM_MODE_USR, true, false, 8},
        {"I bit set: woken, not interrupted", true, ARM_MODE_USR | ARM_PSR_I, true, false, 8},
        {"flag not enabled in IE: stays halted", true, ARM_MODE_USR, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console.reset();
        reset_runtime();
        console = std::make_unique<Console>();
        IrqEntry entry;
        return_from_irq_vector(*console, entry);
        g_cpu.cpsr = c.cpsr;
        g_cpu.R[15] = 0x08000010;
        console->io.write16(0x200, c.enabled_in_ie ? GbaIo::kIrqVBlank : GbaIo::kIrqHBlank);
        console->io.write16(0x208, c.ime ? 1 : 0);
        console->io.request_irq(GbaIo::kIrqVBlank);
        console->io.halted = true;
        runtime_tick(1);
        EXPECT_EQ(console->io.halted, c.halted_after);
        EXPECT_EQ(entry.count, 0);
        EXPECT_EQ(g_runtime_cycles, c.cycles);
    }
}

TEST_F(RuntimeScheduler, DmaStallIsChargedToTheClockAndTheDevices) {
    console->io.dma_cycle_debt = 400;
    runtime_tick(4);
    EXPECT_EQ(g_runtime_cycles, 404u);
    EXPECT_EQ(console->io.dma_cycle_debt, 0u);
    EXPECT_EQ(console->ppu->dot, 101u);
    EXPECT_EQ(vantle::clock_state().pending_cycles, 0u);
}

TEST_F(RuntimeScheduler, DmaStallDuringADeviceTickIsDeferred) {
    u32 dot_in_hook = 0;
    u64 pending_in_hook = 0;
    runtime_set_vblank_input_hook([&] {
        // A host write that starts a DMA while the devices are being advanced.
        console->io.dma_cycle_debt = 100;
        runtime_resync_horizon();
        dot_in_hook = console->ppu->dot;
        pending_in_hook = vantle::clock_state().pending_cycles;
    });
    place(159, 307);
    runtime_tick(4);
    EXPECT_EQ(dot_in_hook, 0u) << "no recursive device tick";
    EXPECT_EQ(pending_in_hook, 100u);
    EXPECT_EQ(g_runtime_cycles, 104u);
    // The deferred stall reaches the devices with the next flush.
    bus_read_u16(0x04000130);
    EXPECT_EQ(console->ppu->dot, 25u);
}

TEST_F(RuntimeScheduler, HorizonFollowsTheNearestDevice) {
    // A reset sound unit, switched on, completes its first sample event at once; after that
    // its next one is 1,023 cycles away, beyond the picture unit's HBlank.
    console->bus->audio.master_enable = true;
    console->write16(0x004, 0x0010);  // an HBlank interrupt: the picture unit's HBlank counts
    place(0, 0);
    EXPECT_EQ(vantle::runtime_cycles_until_device_event(), 1u);
    console->bus->audio.tick(1);
    place(0, 0);
    EXPECT_EQ(vantle::runtime_cycles_until_device_event(), 1008u);
    // Timer 0 at prescaler 1, 10 counts from overflow.
    console->io.write16(0x100, 0xFFF6);
    bus_write_u16(0x04000102, 0x0080);
    EXPECT_EQ(vantle::runtime_cycles_until_device_event(), 10u);
    runtime_tick(6);
    EXPECT_EQ(vantle::runtime_cycles_until_device_event(), 4u);
}

// After a flush whose last chunk stops short of every event the horizon is worked out from the
// previous one, not asked again: it must equal what the devices answer when asked, whatever
// counts (timers at every prescaler, a cascade, the serial port, the sound unit, the picture
// unit) and whatever the charges overshoot by.
TEST_F(RuntimeScheduler, HorizonAfterAFlushEqualsTheDevicesAnswer) {
    struct Setup {
        const char* name;
        std::vector<std::pair<u32, u16>> writes;  // I/O offset, value
    };
    const Setup setups[] = {
        {"picture and sound only", {}},
        {"timer 0 at 64, timer 1 cascaded", {{0x100, 0xFF00}, {0x102, 0x0081}, {0x104, 0xFFFE}, {0x106, 0x0084}}},
        {"timers 2 and 3 at 1024 and 256", {{0x108, 0xFFF0}, {0x10A, 0x0083}, {0x10C, 0x8000}, {0x10E, 0x00C2}}},
        {"timer 0 at 1 clocking FIFO A", {{0x082, 0x0300}, {0x084, 0x0080}, {0x100, 0xFC00}, {0x102, 0x0080}}},
        {"serial transfer", {{0x128, 0x0081}}},
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        place(10, 100);
        for (const auto& [offset, value] : setup.writes) bus_write_u16(0x04000000 + offset, value);
        u32 seed = 12345;
        for (int k = 0; k < 4000; ++k) {
            seed = seed * 1103515245u + 12345u;
            // Mostly instruction-sized charges, now and then one that crosses several events.
            const u32 charge = (seed >> 28) == 0 ? 2000 + (seed >> 16) % 3000 : 1 + (seed >> 16) % 40;
            runtime_tick(charge);
            const u32 worked_out = vantle::runtime_cycles_until_device_event();
            runtime_resync_horizon();
            ASSERT_EQ(worked_out, vantle::runtime_cycles_until_device_event()) << "charge " << k;
        }
    }
}

// A sample event is a horizon only while it can do more than store silence: the unit on, or
// timer 0 or 1 (the FIFOs' clocks) running. Either way the unit has made every event's frames
// by the time the devices are caught up.
TEST_F(RuntimeScheduler, SoundEventIsAHorizonOnlyWhileItMatters) {
    struct Setup {
        const char* name;
        std::vector<std::pair<u32, u16>> writes;  // I/O offset, value
        bool sound_horizon;
    };
    const Setup setups[] = {
        {"unit off, timers stopped", {}, false},
        {"timer 2 running", {{0x10A, 0x0080}}, false},
        {"unit on", {{0x084, 0x0080}}, true},
        {"timer 0 running", {{0x102, 0x0080}}, true},
        {"timer 1 running", {{0x106, 0x0080}}, true},
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        place(10, 100);
        for (const auto& [offset, value] : setup.writes) bus_write_u16(0x04000000 + offset, value);
        gba::GbaAudio& audio = console->bus->audio;
        runtime_mmio_catch_up();
        const u64 first_frame = audio.frame_counter();
        u64 position = gba::GbaAudio::kEventCycles - audio.cycles_until_next_sample_event();
        u32 sound_nearer = 0;
        u32 seed = 777;
        for (int k = 0; k < 3000; ++k) {
            seed = seed * 1103515245u + 12345u;
            const u32 charge = 1 + (seed >> 16) % 60;
            runtime_tick(charge);
            position += charge;
            runtime_mmio_catch_up();
            const u32 picture = console->ppu->cycles_until_next_event();
            const u32 sound = audio.cycles_until_next_sample_event();
            const u32 horizon = vantle::runtime_cycles_until_device_event();
            if (sound < picture && sound < console->io.cycles_until_next_timer_event()) {
                ++sound_nearer;
                ASSERT_EQ(horizon == sound, setup.sound_horizon) << "charge " << k;
            }
            ASSERT_EQ(audio.frame_counter(), first_frame + position / gba::GbaAudio::kEventCycles * audio.samples_per_event())
                << "charge " << k;
        }
        EXPECT_GT(sound_nearer, 100u) << "the sound event was seldom the nearest";
    }
}

}  // namespace
