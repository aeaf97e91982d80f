/*
 * Tests the DMA channels by writing their registers over the bus, as a game would, and then
 * looking at memory, the source and destination latches, the run and unit counters and the cycle
 * debt. Setting the enable bit latches the addresses and runs an immediate transfer inside that
 * very write; VBlank and HBlank channels wait for run_timed_dma, and sound channels for
 * run_sound_fifo_dma. Counters, latches and debt build up in the fixture, so nearly every case
 * makes a new one. Later sections cover transfer cost, EEPROM size detection and the watch output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gba/audio.h"
#include "gba/io.h"
#include "io_fixture.h"

namespace {

constexpr u32 kIo = 0x04000000;
constexpr u32 kEwram = 0x02000000;
constexpr u32 kIwram = 0x03000000;

// Control bits.
constexpr u16 kEnable = 0x8000;
constexpr u16 kIrq = 0x4000;
constexpr u16 kWord = 0x0400;
constexpr u16 kRepeat = 0x0200;
constexpr u16 kVBlank = 0x1000;
constexpr u16 kHBlank = 0x2000;
constexpr u16 kSpecial = 0x3000;
// Two-bit address controls: destination in bits 5-6, source in bits 7-8. The values are 0
// increment, 1 decrement, 2 fixed; 3 depends on the side and the timing, as the tests below show.
constexpr u16 dst_ctl(u16 c) { return static_cast<u16>(c << 5); }
constexpr u16 src_ctl(u16 c) { return static_cast<u16>(c << 7); }

// Each channel has 12 bytes of registers: source at +0, destination at +4, count at +8, control at
// +10. Channel 3 therefore starts at 0x040000D4.
u32 base(int n) { return kIo + 0x0B0 + 12 * static_cast<u32>(n); }

// Programs channel n; the control write (16-bit) comes last, as a game writes it.
void program(gba::GbaBus& bus, int n, u32 sad, u32 dad, u16 count, u16 control) {
    bus.write32(base(n), sad);
    bus.write32(base(n) + 4, dad);
    bus.write16(base(n) + 8, count);
    // The change of the enable bit from 0 to 1 latches the addresses above, so they must already
    // be in place. For immediate timing the whole transfer is over when this write returns.
    bus.write16(base(n) + 10, control);
}

u16 control_of(gba::GbaBus& bus, int n) { return bus.read16(base(n) + 10); }

void fill_halfwords(gba::GbaBus& bus, u32 address, u32 count, u16 first) {
    for (u32 i = 0; i < count; ++i) bus.write16(address + 2 * i, static_cast<u16>(first + i));
}

// ---- counts ----

struct CountCase {
    const char* what;
    int channel;
    // The raw count register value; 0 stands for the channel's maximum.
    u16 cnt_l;
    u32 units;
};

constexpr CountCase kCountCases[] = {
    {"channel 3 count 0 moves 0x10000 halfwords", 3, 0, 0x10000},
    {"channel 0 count 0 moves 0x4000", 0, 0, 0x4000},
    {"channel 2 count 0 moves 0x4000", 2, 0, 0x4000},
    {"channel 1 takes the count as written", 1, 5, 5},
    {"channel 0 takes counts above 14 bits", 0, 0xFFFF, 0xFFFF},
};

TEST(GbaDmaImmediate, CountZeroMeansTheChannelMaximum) {
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        // i * 3 + 1 is odd for every even i, so no source halfword is 0 and a destination still at
        // 0 was clearly not written. The fill covers 0x10000 halfwords, the longest transfer in
        // the table.
        for (u32 i = 0; i < 0x20000; i += 2) f.bus.write16(kEwram + i, static_cast<u16>(i * 3 + 1));
        program(f.bus, c.channel, kEwram, kEwram + 0x20000, c.cnt_l, kEnable);
        EXPECT_EQ(f.io.dma_units[c.channel], c.units);
        EXPECT_EQ(f.io.dma_runs[c.channel], 1u);
        // Byte offset of the last unit: 5 units end at offset 8.
        const u32 last = 2 * (c.units - 1);
        EXPECT_EQ(f.bus.read16(kEwram + 0x20000 + last), f.bus.read16(kEwram + last));
        // The halfword after the end must be untouched. At 0x10000 units the destination reaches
        // the end of the 256 KB EWRAM, so there is no following halfword to check.
        if (c.units < 0x10000) {
            EXPECT_EQ(f.bus.read16(kEwram + 0x20000 + last + 2), 0);
        }
        EXPECT_EQ(control_of(f.bus, c.channel), 0) << "enable clears after a transfer without repeat";
    }
}

// ---- address stepping ----

struct StepCase {
    const char* what;
    u16 control;
    u32 dad;
    std::vector<std::pair<u32, u16>> expect;  // (address, halfword) after the transfer
};

TEST(GbaDmaImmediate, AddressesStepBySourceAndDestinationControl) {
    // Halfword at 0x02000100 + 2k holds 0x100 + k, for k = -4 .. 3.
    const u32 src = kEwram + 0x100;
    const u32 dst = kEwram + 0x1000;
    // Four units are moved in each case. Decrementing the source reads 0x100, 0xFF, 0xFE, 0xFD; a
    // fixed destination is overwritten each time and ends at 0x103. The 32-bit case covers 16
    // bytes, so dst + 14 holds the eighth halfword, 0x107.
    const StepCase cases[] = {
        {"both increment", 0, dst, {{dst, 0x100}, {dst + 2, 0x101}, {dst + 6, 0x103}}},
        {"source decrements", src_ctl(1), dst, {{dst, 0x100}, {dst + 2, 0xFF}, {dst + 6, 0xFD}}},
        {"source fixed", src_ctl(2), dst, {{dst, 0x100}, {dst + 2, 0x100}, {dst + 6, 0x100}}},
        {"source control 3 increments in immediate mode", src_ctl(3), dst, {{dst, 0x100}, {dst + 6, 0x103}}},
        {"destination decrements", dst_ctl(1), dst, {{dst, 0x100}, {dst - 2, 0x101}, {dst - 6, 0x103}}},
        {"destination fixed keeps the last unit", dst_ctl(2), dst, {{dst, 0x103}, {dst + 2, 0}}},
        {"destination control 3 increments", dst_ctl(3), dst, {{dst, 0x100}, {dst + 6, 0x103}}},
        {"32-bit units align both addresses", kWord, dst + 3, {{dst, 0x100}, {dst + 2, 0x101}, {dst + 14, 0x107}}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        // Starts 8 bytes below src so that the decrementing case reads known values, and runs to
        // 0x10B at src + 22, which is enough for four words.
        fill_halfwords(f.bus, src - 8, 16, 0xFC);
        // The 32-bit case starts at src + 2 and dst + 3 on purpose; both must be rounded down to a
        // multiple of 4.
        program(f.bus, 3, (c.control & kWord) != 0 ? src + 2 : src, c.dad, 4, static_cast<u16>(kEnable | c.control));
        for (const auto& [address, value] : c.expect) EXPECT_EQ(f.bus.read16(address), value) << std::hex << address;
    }
}

// ---- enable edge, repeat and interrupts ----

TEST(GbaDmaImmediate, RepeatKeepsEnableAndIrqBitRequestsTheInterrupt) {
    struct Case {
        const char* what;
        int channel;
        u16 extra;
        u16 control_after;
        u16 if_after;
    };
    // Channel n raises bit 8 + n of IF, so channel 1 gives 0x0200 and channel 3 gives 0x0800.
    // Finishing clears only the enable bit; the IRQ bit stays in the control register.
    const Case cases[] = {
        {"plain transfer disarms", 1, 0, 0, 0},
        {"repeat keeps the enable bit", 1, kRepeat, kEnable | kRepeat, 0},
        {"IRQ bit raises channel 1's interrupt", 1, kIrq, kIrq, 0x0200},
        {"IRQ bit raises channel 3's interrupt", 3, kIrq, kIrq, 0x0800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        program(f.bus, c.channel, kEwram, kIwram, 2, static_cast<u16>(kEnable | c.extra));
        EXPECT_EQ(f.io.dma_runs[c.channel], 1u);
        EXPECT_EQ(control_of(f.bus, c.channel), c.control_after);
        EXPECT_EQ(f.io.if_reg(), c.if_after);
    }
}

TEST(GbaDmaEnable, RewritingAnEnabledControlStartsAndLatchesNothing) {
    IoFixture f;
    program(f.bus, 0, kEwram, kIwram, 1, kEnable | kRepeat);  // immediate, stays enabled
    EXPECT_EQ(f.io.dma_runs[0], 1u);
    // Enable is still set from the repeat transfer, so the control write below is no edge and the
    // new source address must not be latched.
    f.bus.write32(base(0), kEwram + 0x40);
    f.bus.write16(base(0) + 10, kEnable | kRepeat);
    EXPECT_EQ(f.io.dma_runs[0], 1u);
    // Also shows that an immediate run leaves its source latch at the start address, unlike the
    // timed runs further down.
    EXPECT_EQ(f.io.dma_src[0], kEwram);

    // HBlank timing keeps the channel waiting, so the latches can be seen before a transfer uses
    // them.
    program(f.bus, 2, 0xF2000010, 0xF3000020, 1, kEnable | kHBlank);
    EXPECT_EQ(f.io.dma_src[2], 0x02000010u) << "the source latch drops the top four bits";
    EXPECT_EQ(f.io.dma_dst[2], 0xF3000020u) << "the destination latch keeps all 32 bits";
    EXPECT_EQ(f.io.dma_runs[2], 0u) << "an HBlank channel waits for HBlank";
}

TEST(GbaDmaEnable, ByteWritesToTheControlNeverStartATransfer) {
    IoFixture f;
    f.bus.write16(kEwram, 0xABCD);
    f.bus.write32(base(3), kEwram);
    f.bus.write32(base(3) + 4, kIwram);
    f.bus.write16(base(3) + 8, 1);
    // Offset 11 is the high byte of the control register, where 0x80 is the enable bit.
    f.bus.write8(base(3) + 11, 0x80);
    EXPECT_EQ(control_of(f.bus, 3), kEnable) << "the byte is stored";
    EXPECT_EQ(f.io.dma_runs[3], 0u);
    // The latch is still 0: a byte write stores the bit but does not take in the addresses either.
    EXPECT_EQ(f.io.dma_src[3], 0u);
    EXPECT_EQ(f.bus.read16(kIwram), 0);

    // A word write at CNT_L carries CNT_H in its upper half and does start one.
    f.bus.write16(base(3) + 10, 0);
    // Control had to be cleared first, because the byte write left enable set and there would be
    // no edge. The word is 0x80000001: count 1 in the low half, enable in the high half.
    f.bus.write32(base(3) + 8, u32{kEnable} << 16 | 1);
    EXPECT_EQ(f.io.dma_runs[3], 1u);
    EXPECT_EQ(f.bus.read16(kIwram), 0xABCD);
}

TEST(GbaDmaEnable, ATransferThatReArmsItsOwnChannelDoesNotNest) {
    IoFixture f;
    // Channel 3 writes its own control: off, then on again (an enable edge mid-transfer).
    f.bus.write16(kEwram + 0, 0x0000);
    f.bus.write16(kEwram + 2, 0x8000);
    f.bus.write16(kEwram + 4, 0x0000);
    f.bus.write16(kEwram + 6, 0x8000);
    // 0x040000DE is channel 3's own control register, and the fixed destination sends all four
    // values there.
    program(f.bus, 3, kEwram, kIo + 0x0DE, 4, kEnable | dst_ctl(2));
    EXPECT_EQ(f.io.dma_runs[3], 1u);
    // The last unit writes 0x8000, so the enable bit is cleared after the final write, not before
    // it.
    EXPECT_EQ(control_of(f.bus, 3), 0);
}

TEST(GbaDmaEnable, ATransferCanStartAnotherChannel) {
    IoFixture f;
    f.bus.write16(kEwram, 0xBEEF);
    f.bus.write32(base(0), kEwram);
    f.bus.write32(base(0) + 4, kIwram);
    f.bus.write16(base(0) + 8, 1);
    f.bus.write16(kEwram + 0x100, kEnable);
    // 0x040000BA is channel 0's control register. The halfword moved there is the enable bit
    // itself, so channel 0, already programmed, runs from inside channel 3's transfer.
    program(f.bus, 3, kEwram + 0x100, kIo + 0x0BA, 1, kEnable);
    EXPECT_EQ(f.io.dma_runs[0], 1u);
    EXPECT_EQ(f.bus.read16(kIwram), 0xBEEF);
}

// ---- the DMA bus is the console bus ----

struct IoTargetCase {
    const char* what;
    u32 dad;
    u16 value;
    // Prepares the target register before the transfer; observe then reads the state that the
    // write should have changed.
    void (*setup)(IoFixture&);
    u32 (*observe)(IoFixture&);
    u32 expect;
};

// For IF, 0x0007 with bit 2 acknowledged leaves 0x0003; a plain store would leave 0x0004. The
// timer case expects the counter to take the reload value 0x1234 when enable is set. For WAITCNT,
// bit 4 cuts the sequential ROM halfword to one wait, two cycles in all.
const IoTargetCase kIoTargetCases[] = {
    {"IF: a 1 acknowledges", kIo + 0x202, 0x0004, [](IoFixture& f) { f.io.request_irq(0x0007); },
     [](IoFixture& f) -> u32 { return f.io.if_reg(); }, 0x0003},
    {"KEYINPUT stays read-only", kIo + 0x130, 0x0000, [](IoFixture&) {},
     [](IoFixture& f) -> u32 { return f.bus.read16(kIo + 0x130); }, 0x03FF},
    {"timer control enables and reloads", kIo + 0x102, 0x0080, [](IoFixture& f) { f.bus.write16(kIo + 0x100, 0x1234); },
     [](IoFixture& f) -> u32 { return f.io.tmr_cnt[0]; }, 0x1234},
    {"WAITCNT retimes the cartridge", kIo + 0x204, 0x0014, [](IoFixture&) {},
     [](IoFixture& f) -> u32 { return f.bus.access_cycles(0x08000000, 2, true); }, 2},
    {"HALTCNT through a halfword is no HALT", kIo + 0x300, 0x8000, [](IoFixture&) {},
     [](IoFixture& f) -> u32 { return f.io.halted ? 1 : 0; }, 0},
};

TEST(GbaDmaBus, WritesIntoIoTakeTheCpuWritePath) {
    for (const IoTargetCase& c : kIoTargetCases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        c.setup(f);
        f.bus.write16(kEwram, c.value);
        program(f.bus, 3, kEwram, c.dad, 1, kEnable | dst_ctl(2));
        EXPECT_EQ(c.observe(f), c.expect);
    }
}

// ---- cost ----

// Memory with the interpreter bus's default cost of one cycle per access.
class FlatBus final : public armv4t::Bus {
public:
    u8 read8(u32) override { return 0; }
    u16 read16(u32) override { return 0; }
    u32 read32(u32) override { return 0; }
    void write8(u32, u8) override {}
    void write16(u32, u16) override {}
    void write32(u32, u32) override {}
};

TEST(GbaDmaCost, ChargesWaitStatesOfBothEnds) {
    IoFixture f;
    // Two cycles of overhead, the first read and write at non-sequential cost, the rest at
    // sequential cost. A ROM word takes 8 cycles, then 6; an EWRAM word takes 6 each time: 2 + 8 +
    // 6 + 3 * (6 + 6) = 52. Zero units cost nothing, not even the overhead.
    EXPECT_EQ(f.io.dma_transfer_cost(0x08000000, kEwram, true, 4), 52u);
    EXPECT_EQ(f.io.dma_transfer_cost(0x08000000, kEwram, true, 0), 0u);
    // Halfwords from IWRAM (no waits) to EWRAM (N16 2, S16 2): 2 + 1 + 3 + 9 * (1 + 3).
    EXPECT_EQ(f.io.dma_transfer_cost(kIwram, kEwram, false, 10), 42u);

    program(f.bus, 3, 0x08000000, kEwram, 4, kEnable | kWord);
    // A real transfer adds exactly the amount the cost function predicts.
    EXPECT_EQ(f.io.dma_cycle_debt, 52u);
    EXPECT_EQ(f.bus.read32(kEwram + 4), f.bus.read32(0x08000004));

    FlatBus flat;
    f.io.dma_bus = &flat;
    // With one cycle per access, seven units cost 2 + 7 * 2 = 16, so the cost follows the bus
    // installed in dma_bus.
    EXPECT_EQ(f.io.dma_transfer_cost(0x08000000, kEwram, true, 7), 16u);
    f.io.dma_bus = nullptr;
    EXPECT_EQ(f.io.dma_transfer_cost(0x08000000, kEwram, true, 7), 0u);
}

// A stall that never ends (a transfer retriggered before it is paid) grows without bound: the
// debt stops at its largest value instead of wrapping to a few cycles.
TEST(GbaDmaCost, TheDebtStopsAtItsLargestValue) {
    IoFixture f;
    // Adding the 52 cycles of this transfer in 32 bits would wrap to 36.
    f.io.dma_cycle_debt = 0xFFFF'FFF0u;
    program(f.bus, 3, 0x08000000, kEwram, 4, kEnable | kWord);
    EXPECT_EQ(f.io.dma_cycle_debt, 0xFFFF'FFFFu);
}

TEST(GbaDmaCost, NoDmaBusMovesNothing) {
    IoFixture f;
    // The CPU side still works through f.bus; only the DMA engine has lost its bus. All three ways
    // to start a transfer must then do nothing, without counting a run or a cycle.
    f.io.dma_bus = nullptr;
    f.bus.write16(kEwram, 0x1111);
    program(f.bus, 3, kEwram, kIwram, 1, kEnable);
    f.io.run_timed_dma(1);
    f.io.run_sound_fifo_dma(1);
    EXPECT_EQ(f.io.dma_runs[3], 0u);
    EXPECT_EQ(f.io.dma_cycle_debt, 0u);
    EXPECT_EQ(f.bus.read16(kIwram), 0);
}

// ---- timed transfers ----

TEST(GbaDmaTimed, HBlankDestinationReloadOrContinue) {
    struct Case {
        const char* what;
        u16 dest_control;
        u32 second_line_at;
        u32 latch_after;
    };
    // A line is 4 halfwords, 8 bytes. With control 3 the latch returns to DAD after each line, so
    // line two overwrites line one; with 0 it goes on at +8 and stands at +16 after two lines.
    const Case cases[] = {
        {"increment and reload restarts at DAD", 3, kIwram, kIwram},
        {"increment continues where the last line ended", 0, kIwram + 8, kIwram + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        fill_halfwords(f.bus, kEwram, 8, 0x10);
        program(f.bus, 0, kEwram, kIwram, 4, static_cast<u16>(kEnable | kHBlank | kRepeat | dst_ctl(c.dest_control)));
        EXPECT_EQ(f.io.dma_runs[0], 0u);
        // The argument is the timing field, bits 12-13 of the control: 1 for VBlank, 2 for HBlank.
        f.io.run_timed_dma(2);
        f.io.run_timed_dma(2);
        EXPECT_EQ(f.io.dma_runs[0], 2u);
        EXPECT_EQ(f.io.dma_units[0], 8u);
        EXPECT_EQ(f.io.dma_dst[0], c.latch_after);
        EXPECT_EQ(f.io.dma_src[0], kEwram + 16) << "the source continues in both cases";
        // The source keeps advancing, so line two starts with the fifth halfword, 0x10 + 4.
        EXPECT_EQ(f.bus.read16(c.second_line_at), 0x14) << "second line's first unit";
        EXPECT_EQ(control_of(f.bus, 0) & kEnable, kEnable);
    }
}

TEST(GbaDmaTimed, OnlyChannelsOfThatTimingRunInChannelOrder) {
    IoFixture f;
    f.bus.write16(kEwram, 0x0A0A);
    f.bus.write16(kEwram + 2, 0x0B0B);
    program(f.bus, 1, kEwram, kIwram, 1, kEnable | kVBlank | kIrq);
    // Aims at the same address as channel 1, so the value left there shows which channel ran last.
    program(f.bus, 2, kEwram + 2, kIwram, 1, kEnable | kVBlank);
    program(f.bus, 3, kEwram, kIwram + 0x10, 1, kEnable | kHBlank);
    f.io.run_timed_dma(1);
    EXPECT_EQ(f.bus.read16(kIwram), 0x0B0B) << "channel 2 runs after channel 1";
    EXPECT_EQ(f.io.dma_runs[3], 0u);
    EXPECT_EQ(control_of(f.bus, 1), kVBlank | kIrq) << "a timed transfer without repeat disarms";
    EXPECT_EQ(f.io.if_reg(), 0x0200);
    // Both VBlank channels were disarmed by the first trigger, so channel 1's run count must stay
    // at 1.
    f.io.run_timed_dma(1);
    EXPECT_EQ(f.io.dma_runs[1], 1u);
}

TEST(GbaDmaTimed, SourceControl3StaysFixed) {
    IoFixture f;
    fill_halfwords(f.bus, kEwram, 4, 0x20);
    // In immediate mode source control 3 increments, as tested above; for a timed transfer it
    // holds the source still.
    program(f.bus, 1, kEwram, kIwram, 4, kEnable | kVBlank | src_ctl(3));
    f.io.run_timed_dma(1);
    // The fourth halfword is 0x20 again; a moving source would have put 0x23 here.
    EXPECT_EQ(f.bus.read16(kIwram + 6), 0x20);
    EXPECT_EQ(f.io.dma_src[1], kEwram);
    EXPECT_EQ(f.io.dma_cycle_debt, f.io.dma_transfer_cost(kEwram, kIwram, false, 4));
}

// ---- sound FIFO refills ----

struct SoundCase {
    const char* what;
    int channel;
    u16 control;
    u32 runs;
    // Source addresses expected on the bus, in order; empty when the refill must not run.
    std::vector<u32> reads;
};

TEST(GbaDmaSound, FourWordsIntoTheFifo) {
    const u32 src = kEwram + 0x40;
    // No case writes the count register, yet a valid refill moves four words. It needs enable,
    // special timing and 32-bit units together; the last three cases each lack one of these.
    const SoundCase cases[] = {
        {"channel 1 reads four ascending words", 1, kEnable | kSpecial | kWord | kRepeat, 1,
         {src, src + 4, src + 8, src + 12}},
        {"source fixed reads one word four times", 2, kEnable | kSpecial | kWord | src_ctl(2), 1,
         {src, src, src, src}},
        {"source decrement", 1, kEnable | kSpecial | kWord | src_ctl(1), 1, {src, src - 4, src - 8, src - 12}},
        {"16-bit units move nothing", 1, kEnable | kSpecial, 0, {}},
        {"another timing moves nothing", 2, kEnable | kVBlank | kWord, 0, {}},
        {"a disabled channel moves nothing", 1, kSpecial | kWord, 0, {}},
    };
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        // Registers first, enable through the register file without an edge-triggered run.
        f.bus.write32(base(c.channel), src);
        f.bus.write32(base(c.channel) + 4, kIo + (c.channel == 1 ? 0x0A0 : 0x0A4));
        f.io.regs[0x0BA + 12 * c.channel] = static_cast<u8>(c.control);
        f.io.regs[0x0BB + 12 * c.channel] = static_cast<u8>(c.control >> 8);
        // Installed only after the registers are set up, so it records nothing but the refill's
        // own accesses.
        RecordingBus recorder(f.bus);
        f.io.dma_bus = &recorder;
        f.io.run_sound_fifo_dma(c.channel);
        EXPECT_EQ(f.io.dma_runs[c.channel], c.runs);
        EXPECT_EQ(recorder.read_addresses(), c.reads);
        const u32 fifo = kIo + (c.channel == 1 ? 0x0A0 : 0x0A4);
        // Every write goes to the one FIFO address although the destination control is 0, which
        // means increment in other transfers.
        EXPECT_EQ(recorder.write_addresses(), std::vector<u32>(c.reads.size(), fifo));
        EXPECT_EQ(control_of(f.bus, c.channel), c.control) << "a sound refill changes no control bit";
        if (c.runs != 0) {
            // Channel 1 feeds FIFO 0 and channel 2 feeds FIFO 1, hence the minus one.
            EXPECT_EQ(f.bus.audio.debug_fifo_state(c.channel - 1).count, 4);
            EXPECT_EQ(f.io.dma_units[c.channel], 4u);
            EXPECT_EQ(f.io.dma_dst[c.channel], fifo);
        }
    }
}

TEST(GbaDmaSound, LatchesCarryOnBetweenRefills) {
    IoFixture f;
    // The count of 0 is ignored here: each refill is four words, so two of them move the source by
    // 32 bytes.
    program(f.bus, 1, kEwram, kIo + 0x0A0, 0, kEnable | kSpecial | kWord | kRepeat);
    EXPECT_EQ(f.io.dma_runs[1], 0u) << "special timing does not start at the enable edge";
    f.io.run_sound_fifo_dma(1);
    f.io.run_sound_fifo_dma(1);
    EXPECT_EQ(f.io.dma_src[1], kEwram + 32);
    EXPECT_EQ(f.io.dma_runs[1], 2u);
    // Only channels 1 and 2 serve the sound FIFOs; a request on 0 or 3 is ignored.
    f.io.run_sound_fifo_dma(0);
    f.io.run_sound_fifo_dma(3);
    EXPECT_EQ(f.io.dma_runs[0] + f.io.dma_runs[3], 0u);
}

// ---- EEPROM request length ----

TEST(GbaDmaEeprom, RequestLengthSetsThePartSizeOnce) {
    struct Case {
        u16 count;
        const char* line;  // expected standard error, empty for none
        u32 address_bits;
    };
    // The unit count is the request's length in bits. A read request is 2 command bits, the
    // address and a stop bit: 9 for 6 address bits, 17 for 14. A write adds 64 data bits: 73 and
    // 81. A line is printed only when the size changes, so 73 after 9 and 17 after 81 are silent;
    // 12 fits no request and changes nothing.
    const Case steps[] = {
        {9, "[vantle:save] EEPROM part taken from the game's requests: 4 Kbit (9-bit request, 512 bytes)\n", 6},
        {73, "", 6},
        {81, "[vantle:save] EEPROM part taken from the game's requests: 64 Kbit (81-bit request, 8192 bytes)\n", 14},
        {17, "", 14},
        {12, "", 14},
    };
    // One fixture for all steps, because each step depends on the size left by the one before.
    IoFixture f;
    f.bus.save.eeprom_enabled = true;
    for (const Case& c : steps) {
        SCOPED_TRACE(c.count);
        ::testing::internal::CaptureStderr();
        program(f.bus, 3, kEwram, 0x0D000000, c.count, kEnable);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(f.bus.save.eeprom_address_bits, c.address_bits);
    }
    // Only channel 3 asks.
    f.bus.save.eeprom_address_bits = 0;
    // The same 9-unit request that set the size on channel 3; the size was put back to 0 first so
    // that any detection would show.
    program(f.bus, 2, kEwram, 0x0D000000, 9, kEnable);
    EXPECT_EQ(f.bus.save.eeprom_address_bits, 0u);
}

// ---- DMA watch ----

class GbaDmaWatch : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for the death test instead of only forking,
    // which gives the fresh process the test below needs.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Channel 3 writes four halfwords from 0x03000000, and the third, 0x72, lands on the watched
// address: word=2/4 counts from 0, and dad stays the start address. Channel 1 starts at
// 0x03000002, so its second halfword, 0x71, hits as word=1/2. The immediate and timed paths print
// different line formats, and the pattern expects them in that order.
TEST_F(GbaDmaWatch, PrintsOneLinePerUnitThatHitsTheAddress) {
    // The switch is read as the block is made; a fresh process keeps it from the other tests.
    EXPECT_EXIT(
        {
            setenv("VANTLE_DMA_WATCH_ADDR", "0x03000004", 1);
            IoFixture f;
            fill_halfwords(f.bus, kEwram, 4, 0x70);
            program(f.bus, 3, kEwram, kIwram, 4, kEnable);
            program(f.bus, 1, kEwram, kIwram + 2, 2, kEnable | kHBlank);
            f.io.run_timed_dma(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[dma-watch\\] ch=3 dad=0x03000000 \\(hit 0x03000004\\) src=0x02000004 val=0x00000072 size=2 "
        "word=2/4 cnt_h=0x8000\n"
        "\\[dma-watch:timed\\] mode=2 ch=1 dad=0x03000004 src=0x02000002 val=0x00000071 size=2 word=1/2 "
        "cnt_h=0xA000\n");
}

}  // namespace
