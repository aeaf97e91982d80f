/*
 * Drives the GBA timers through bus writes and direct edits of the I/O block's fields, then
 * compares counters, prescaler remainders and interrupt flags with worked values. Most tests start
 * timers through the registers, overwrite a counter or remainder where a special state is wanted,
 * and call tick_timers with a cycle count. Order matters here: the enable edge loads the reload
 * and clears the remainder, so such state has to be planted after a start. Later tests check the
 * cycle bound given to a scheduler, the shorter count_timers path, and the refill of the sound
 * FIFOs by DMA on an overflow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gba/audio.h"
#include "gba/io.h"
#include "io_fixture.h"

namespace {

constexpr u32 kIo = 0x04000000;
constexpr u32 kEwram = 0x02000000;

constexpr u16 kEnable = 0x80;
constexpr u16 kIrq = 0x40;
constexpr u16 kCountUp = 0x04;

// A timer takes four bytes, the reload/counter halfword first and the control halfword after it.
// Timer 3 thus has its counter at 0x0400010C and its control at 0x0400010E.
u32 cnt_l(u32 x) { return kIo + 0x100 + 4 * x; }
u32 cnt_h(u32 x) { return cnt_l(x) + 2; }

// The reload has to be written before the control. Setting the enable bit copies the reload into
// the counter, so the other order would start the timer from the old reload.
void start_timer(gba::GbaBus& bus, u32 x, u16 reload, u16 control) {
    bus.write16(cnt_l(x), reload);
    bus.write16(cnt_h(x), control);
}

// ---- counting ----

struct CountCase {
    const char* what;
    u16 control;  // timer 0
    u16 reload;
    u16 counter;  // state set after enabling, as a restored state would leave it
    u32 remainder;
    u32 cycles;
    u16 expect_counter;
    u32 expect_remainder;
    u16 expect_overflows;  // counted by timer 1 cascading from timer 0
    u16 expect_if;
};

// The cycles join the remainder, the prescaler divides the sum into steps, and what is left is the
// new remainder. With prescaler 1024, 5000 cycles give 4 steps and leave 904. In the last row the
// sum is 0x1FFFFFFFE, which no longer fits 32 bits: it gives 8,388,607 steps with 1,022 over, and
// from counter 0 these make 127 overflows and end at 0xFFFF.
constexpr CountCase kCountCases[] = {
    {"prescaler 64: the remainder completes a step", kEnable | 1, 0x1234, 0xFFFF, 63, 1, 0x1234, 0, 1, 0},
    {"prescaler 1: two overflows in one chunk", kEnable, 0, 0, 0, 0x20000, 0, 0, 2, 0},
    {"reload 0xFFFF overflows every cycle", kEnable | kIrq, 0xFFFF, 0xFFFF, 0, 1000, 0xFFFF, 0, 1000, 0x0008},
    {"prescaler 256: overflow exactly at the chunk end", kEnable | 2, 0x0100, 0xFFFE, 0, 512, 0x0100, 0, 1, 0},
    {"prescaler 1024 keeps the remainder", kEnable | 3, 0, 0, 0, 5000, 4, 904, 0, 0},
    {"timer 0 ignores the count-up bit", kEnable | kCountUp, 0, 0xFFF0, 0, 0x20, 0x0010, 0, 1, 0},
    {"disabled timer does not move", 0x03, 0, 5, 7, 100000, 5, 7, 0, 0},
    {"overflow interrupt", kEnable | kIrq, 0xFF00, 0xFFFF, 0, 0x101, 0xFF00, 0, 2, 0x0008},
    {"restored remainder far past the prescaler stays exact", kEnable | 3, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF,
     1022, 127, 0},
};

TEST(GbaTimerCount, PrescalersOverflowsAndReload) {
    // Counting must give the same numbers whether or not the I/O block has a sound unit to step,
    // so a null audio pointer is a supported state.
    for (const bool with_audio : {true, false}) {
        for (const CountCase& c : kCountCases) {
            SCOPED_TRACE(std::string(c.what) + (with_audio ? " (sound unit)" : " (no sound unit)"));
            IoFixture f;
            if (!with_audio) f.io.audio = nullptr;
            // Timer 1 starts from 0 and moves one step per timer 0 overflow, so its counter reads
            // as the overflow count. It has no interrupt enabled, which leaves the interrupt flags
            // to timer 0 alone.
            start_timer(f.bus, 1, 0, kEnable | kCountUp);
            start_timer(f.bus, 0, c.reload, c.control);
            // Set after the start, because the enable edge would replace both values with the
            // reload and zero.
            f.io.tmr_cnt[0] = c.counter;
            f.io.tmr_acc[0] = c.remainder;
            f.io.tick_timers(c.cycles);
            EXPECT_EQ(f.io.tmr_cnt[0], c.expect_counter);
            EXPECT_EQ(f.bus.read16(cnt_l(0)), c.expect_counter);
            EXPECT_EQ(f.io.tmr_acc[0], c.expect_remainder);
            EXPECT_EQ(f.io.tmr_cnt[1], c.expect_overflows);
            EXPECT_EQ(f.io.if_reg(), c.expect_if);
        }
    }
}

TEST(GbaTimerCount, CascadeAdvancesByTheSourceOverflows) {
    IoFixture f;
    start_timer(f.bus, 3, 0xFFFE, kEnable | kCountUp | kIrq);  // overflows every second step
    start_timer(f.bus, 2, 0xFFFF, kEnable | kCountUp);         // overflows on every step
    start_timer(f.bus, 1, 0x0010, kEnable | kCountUp);
    start_timer(f.bus, 0, 0xFFFD, kEnable);                    // three cycles per overflow
    // Nine cycles at three per overflow make three overflows of timer 0, so timer 1 goes from
    // 0x0010 to 0x0013 and the chain stops there.
    f.io.tick_timers(9);
    EXPECT_EQ(f.io.tmr_cnt[1], 0x0013) << "timer 1 steps once per timer 0 overflow";
    EXPECT_EQ(f.io.tmr_cnt[2], 0xFFFF);
    EXPECT_EQ(f.io.tmr_cnt[3], 0xFFFE);
    EXPECT_EQ(f.io.if_reg(), 0) << "timer 2 did not overflow: timer 1 had room";

    // One step short of overflow, so the next timer 0 overflow runs down the chain within a single
    // tick: timer 1 reloads, timer 2 reloads, and timer 3 goes from 0xFFFE to 0xFFFF.
    f.io.tmr_cnt[1] = 0xFFFF;
    f.io.tick_timers(3);
    EXPECT_EQ(f.io.tmr_cnt[1], 0x0010);
    EXPECT_EQ(f.io.tmr_cnt[2], 0xFFFF) << "one overflow of timer 1 wraps timer 2 to its reload";
    EXPECT_EQ(f.io.tmr_cnt[3], 0xFFFF);
    EXPECT_EQ(f.io.if_reg(), 0);
    // The same push again. Timer 3 now stands at 0xFFFF, so this step overflows it, reloads 0xFFFE
    // and raises its interrupt, bit 3 + 3 = 6.
    f.io.tmr_cnt[1] = 0xFFFF;
    f.io.tick_timers(3);
    EXPECT_EQ(f.io.tmr_cnt[3], 0xFFFE);
    EXPECT_EQ(f.io.if_reg(), 0x0040) << "timer 3's overflow interrupt";
}

TEST(GbaTimerCount, CascadeFromADisabledTimerNeverMoves) {
    IoFixture f;
    start_timer(f.bus, 2, 0xFFFF, kEnable | kCountUp);
    start_timer(f.bus, 1, 0xFFFF, 0);
    f.io.tick_timers(100000);
    EXPECT_EQ(f.io.tmr_cnt[2], 0xFFFF);
    EXPECT_EQ(f.io.if_reg(), 0);
}

// ---- registers ----

TEST(GbaTimerRegisters, ReloadCounterAndEnableEdge) {
    IoFixture f;
    f.bus.write16(cnt_l(2), 0xF000);
    EXPECT_EQ(f.io.tmr_rld[2], 0xF000);
    EXPECT_EQ(f.bus.read16(cnt_l(2)), 0) << "a 16-bit read gives the counter, not the reload";
    // The change of the enable bit from 0 to 1 is what moves the reload into the counter.
    f.bus.write16(cnt_h(2), kEnable);
    EXPECT_EQ(f.bus.read16(cnt_l(2)), 0xF000);
    f.io.tick_timers(0x20);
    EXPECT_EQ(f.bus.read16(cnt_l(2)), 0xF020);
    EXPECT_EQ(f.bus.read8(cnt_l(2)), 0x20) << "byte reads see the refreshed register bytes";

    // A reload written while the timer runs waits for the next overflow or enable edge. The
    // counter stays at 0xF020 until the timer is stopped and started again below, and then takes
    // 0x1111.
    f.bus.write16(cnt_l(2), 0x1111);
    f.bus.write16(cnt_h(2), kEnable | kIrq);  // already enabled: no reload
    EXPECT_EQ(f.bus.read16(cnt_l(2)), 0xF020);
    EXPECT_EQ(f.io.tmr_ctl[2], kEnable | kIrq);
    EXPECT_EQ(f.bus.read16(cnt_h(2)), kEnable | kIrq);

    f.bus.write16(cnt_h(2), 0);
    f.io.tick_timers(0x20);
    EXPECT_EQ(f.io.tmr_cnt[2], 0xF020) << "a stopped timer keeps its counter";
    // Planted by hand, since prescaler 1 leaves no remainder of its own to clear.
    f.io.tmr_acc[2] = 5;
    f.bus.write16(cnt_h(2), kEnable);
    EXPECT_EQ(f.io.tmr_cnt[2], 0x1111);
    EXPECT_EQ(f.io.tmr_acc[2], 0u) << "enabling clears the prescaler remainder";
}

TEST(GbaTimerRegisters, ByteWritesMergeIntoTheHalfword) {
    IoFixture f;
    f.bus.write8(cnt_l(1), 0x34);
    f.bus.write8(cnt_l(1) + 1, 0x12);
    EXPECT_EQ(f.io.tmr_rld[1], 0x1234);
    // The low control byte holds the enable bit and the prescaler, so this write alone starts the
    // timer at prescaler 64.
    f.bus.write8(cnt_h(1), kEnable | 1);
    EXPECT_EQ(f.io.tmr_cnt[1], 0x1234) << "the enable edge of a byte write reloads";
    // The high byte joins the 0x81 already stored. The enable bit stays set, so there is no new
    // edge and the 64 cycles below make one step from 0x1234.
    f.bus.write8(cnt_h(1) + 1, 0xAB);
    EXPECT_EQ(f.io.tmr_ctl[1], 0xAB81);
    f.io.tick_timers(64);
    f.bus.write8(cnt_l(1), 0xFF);
    EXPECT_EQ(f.io.tmr_rld[1], 0x12FF) << "the reload, not the counter, is merged";
    EXPECT_EQ(f.io.tmr_cnt[1], 0x1235);

    // The low half is the reload and the high half the control. The reload must be in place before
    // the enable edge acts, or the counter would not start at 0xFFF0.
    f.bus.write32(cnt_l(0), (u32{kEnable} << 16) | 0xFFF0);  // reload and start in one word
    EXPECT_EQ(f.io.tmr_cnt[0], 0xFFF0);
}

// ---- scheduling bound ----

struct EventCase {
    const char* what;
    u16 control[4];
    u16 counter[4];
    u32 remainder[4];
    u32 expect;
};

// For a running timer the expected value is (0x10000 - counter) * prescaler - remainder, held to
// at least 1. A counter of 0xFFFF at prescaler 64 with remainder 10 gives 64 - 10 = 54. Stopped
// and cascaded timers set no bound of their own, and 0xFFFFFFFF means no timer does.
constexpr EventCase kEventCases[] = {
    {"no timer", {0, 0, 0, 0}, {}, {}, 0xFFFFFFFF},
    {"only a cascaded timer", {0, 0, kEnable | kCountUp, 0}, {}, {}, 0xFFFFFFFF},
    {"prescaler 64 less the remainder", {kEnable | 1, 0, 0, 0}, {0xFFFF}, {10}, 54},
    {"earliest of several", {kEnable | 3, kEnable, 0, kEnable | 2}, {0, 0xFFF0, 0, 0xFFFF}, {}, 16},
    {"timer 0 counts with the count-up bit", {kEnable | kCountUp, 0, 0, 0}, {0xFF00}, {}, 0x100},
    {"a remainder past the step counts as 1", {kEnable | 1, 0, 0, 0}, {0xFFFF}, {500}, 1},
    {"a full period at prescaler 1024", {0, kEnable | 3, 0, 0}, {0, 0}, {}, 0x4000000},
};

TEST(GbaTimerEvents, NextOverflowBoundsTheSchedulerStep) {
    for (const EventCase& c : kEventCases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        // The fields are set directly, so no enable edge disturbs the counters and a remainder
        // beyond its prescaler, such as 500 at 64, can be tried.
        for (u32 x = 0; x < 4; ++x) {
            f.io.tmr_ctl[x] = c.control[x];
            f.io.tmr_cnt[x] = c.counter[x];
            f.io.tmr_acc[x] = c.remainder[x];
        }
        EXPECT_EQ(f.io.cycles_until_next_timer_event(), c.expect);
    }
}

TEST(GbaTimerEvents, TheBoundIsTheCycleOfTheOverflow) {
    for (const u16 prescaler : {0, 1, 2, 3}) {
        SCOPED_TRACE(prescaler);
        IoFixture f;
        // The loop value is the prescaler selector, not the divisor. From 0xFF80 there are 0x80
        // steps to the overflow, so selector 0 needs 128 cycles and selector 3 needs 131,072.
        start_timer(f.bus, 0, 0xFF80, static_cast<u16>(kEnable | kIrq | prescaler));
        // Leaves the timer partway, so the bound has to take account of cycles already counted:
        // 125 remain at selector 0.
        f.io.tick_timers(3);
        const u32 until = f.io.cycles_until_next_timer_event();
        f.io.tick_timers(until - 1);
        EXPECT_EQ(f.io.if_reg(), 0);
        f.io.tick_timers(1);
        EXPECT_EQ(f.io.if_reg(), 0x0008);
        EXPECT_EQ(f.io.tmr_cnt[0], 0xFF80);
    }
}

// Counting short of the next overflow must leave every timer, remainder and register as the
// full tick does, cascaded timers and restored remainders included.
TEST(GbaTimerCount, CountingShortOfTheEventMatchesTheFullTick) {
    struct Timer {
        u16 control;
        u16 counter;
        u32 remainder;
    };
    const std::vector<std::vector<Timer>> setups = {
        {{kEnable, 0x0000, 0}},
        {{kEnable | 1, 0xFFF0, 63}, {kEnable | kCountUp, 0x1234, 0}},
        {{0x03, 5, 7}, {kEnable | 3, 0xFFFE, 1000}, {kEnable | 2, 0x8000, 255}, {kEnable | kCountUp | kIrq, 9, 0}},
        {{kEnable | kIrq, 0xFFFE, 0}, {kEnable | 2, 0, 17}},
    };
    for (std::size_t s = 0; s < setups.size(); ++s) {
        IoFixture full;
        IoFixture counted;
        for (IoFixture* f : {&full, &counted}) {
            for (u32 x = 0; x < setups[s].size(); ++x) {
                // Timers past the end of a setup are not started, yet they are compared below like
                // the others.
                start_timer(f->bus, x, 0x4000, setups[s][x].control);
                f->io.tmr_cnt[x] = setups[s][x].counter;
                f->io.tmr_acc[x] = setups[s][x].remainder;
            }
        }
        // One cycle, then half the way to the overflow, then up to one cycle short of it.
        for (const u32 part : {0u, 2u, 1u}) {
            // Asked again before each part, because the parts before it have brought the overflow
            // nearer.
            const u32 until = full.io.cycles_until_next_timer_event();
            const u32 cycles = part == 0 ? 1 : part == 2 ? until / 2 : until - 1;
            // Happens in the last setup: the overflow is 2 cycles away, the first part uses one,
            // and both 1 / 2 and 1 - 1 are then 0.
            if (cycles == 0) continue;
            SCOPED_TRACE("setup " + std::to_string(s) + ", " + std::to_string(cycles) + " cycles");
            full.io.tick_timers(cycles);
            // The count stays below the bound, so no timer may overflow here and neither side may
            // raise an interrupt.
            counted.io.count_timers(cycles);
            for (u32 x = 0; x < 4; ++x) {
                EXPECT_EQ(counted.io.tmr_cnt[x], full.io.tmr_cnt[x]) << "timer " << x;
                EXPECT_EQ(counted.io.tmr_acc[x], full.io.tmr_acc[x]) << "timer " << x;
                EXPECT_EQ(counted.bus.read16(cnt_l(x)), full.bus.read16(cnt_l(x))) << "timer " << x;
            }
            EXPECT_EQ(counted.io.if_reg(), 0);
            EXPECT_EQ(full.io.if_reg(), 0);
        }
    }
}

// ---- direct-sound FIFO clock ----

constexpr u16 kFifoDma = 0x8000 | 0x3000 | 0x0400 | 0x0200;  // enabled, special, 32-bit, repeat

struct FifoCase {
    const char* what;
    u16 soundcnt_h;  // bit 10: FIFO A timer, bit 14: FIFO B timer
    u32 timer;       // the overflowing timer
    std::vector<u32> writes;
};

TEST(GbaTimerFifo, OverflowStepsTheSoundUnitThenRefills) {
    const u32 a = kIo + 0x0A0;
    const u32 b = kIo + 0x0A4;
    const FifoCase cases[] = {
        {"both FIFOs on timer 0: channel 1 then channel 2", 0x0000, 0, {a, a, a, a, b, b, b, b}},
        {"FIFO A on timer 1, timer 0 overflows", 0x0400, 0, {b, b, b, b}},
        {"FIFO A on timer 1, timer 1 overflows", 0x0400, 1, {a, a, a, a}},
        {"both on timer 1, timer 1 overflows", 0x4400, 1, {a, a, a, a, b, b, b, b}},
        {"both on timer 1, timer 0 overflows", 0x4400, 0, {}},
    };
    for (const FifoCase& c : cases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        f.bus.write16(kIo + 0x082, c.soundcnt_h);
        // DMA channel n has its registers 12 bytes after those of channel n - 1: source,
        // destination, then control at offset 10. Channel 1 feeds FIFO A and channel 2 feeds FIFO
        // B.
        for (int n = 1; n <= 2; ++n) {
            f.bus.write32(kIo + 0x0B0 + 12 * n, kEwram);
            f.bus.write32(kIo + 0x0B4 + 12 * n, n == 1 ? a : b);
            f.bus.write16(kIo + 0x0BA + 12 * n, kFifoDma);
        }
        // Put in place after the setup writes, so the log holds what the DMA channels write and
        // nothing else.
        RecordingBus recorder(f.bus);
        f.io.dma_bus = &recorder;
        start_timer(f.bus, c.timer, 0xFFFF, kEnable);
        // With reload 0xFFFF one cycle is one overflow. The FIFOs start empty, so each one on this
        // timer asks for a refill of four words, all to the same address.
        f.io.tick_timers(1);
        EXPECT_EQ(recorder.write_addresses(), c.writes);

        // Three more overflows: the first pops a word (4 left, no refill), the second finds
        // 3 words and refills once more, the third only shifts the word being played.
        recorder.log.clear();
        f.io.tick_timers(3);
        for (int fifo = 0; fifo < 2; ++fifo) {
            // The selection bit holds the number of the timer, 0 or 1, that clocks this FIFO. One
            // that follows had 4 words, lost 1 and gained 4, which gives 7, and has played 3 of
            // the 4 bytes of its current word.
            const bool follows = ((c.soundcnt_h >> (fifo == 0 ? 10 : 14)) & 1) == c.timer;
            const auto state = f.bus.audio.debug_fifo_state(fifo);
            EXPECT_EQ(state.count, follows ? 7 : 0) << "FIFO " << fifo;
            EXPECT_EQ(state.bytes_left, follows ? 1 : 0) << "FIFO " << fifo;
        }
        EXPECT_EQ(recorder.write_addresses(), c.writes);
    }
}

TEST(GbaTimerFifo, TimersTwoAndThreeDoNotClockTheFifos) {
    IoFixture f;
    start_timer(f.bus, 2, 0xFFFF, kEnable);
    start_timer(f.bus, 3, 0xFFFF, kEnable);
    // One word in each FIFO makes a stray clock visible: it would take the word out and the count
    // would drop to 0.
    f.bus.audio.fifo_push_word(0, 0x11223344);
    f.bus.audio.fifo_push_word(1, 0x11223344);
    f.io.tick_timers(10);
    EXPECT_EQ(f.bus.audio.debug_fifo_state(0).count, 1);
    EXPECT_EQ(f.bus.audio.debug_fifo_state(1).count, 1);
}

}  // namespace
