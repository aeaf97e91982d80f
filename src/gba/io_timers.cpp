// The four 16-bit timers: prescaled or cascaded counting, reload on overflow, overflow
// interrupts, and the direct-sound FIFO clock of timers 0 and 1. All step arithmetic is
// 64-bit, so no counter, remainder or chunk length (a restored state's included) can wrap.
#include <cassert>

#include "gba/audio.h"
#include "gba/io.h"

namespace gba {

namespace {

constexpr u32 kTimerBase = 0x100;
constexpr u64 kPrescale[4] = {1, 64, 256, 1024};
// The prescalers are powers of two: counting shifts instead of dividing (every pass of a
// session ticks every running timer).
constexpr u32 kPrescaleShift[4] = {0, 6, 8, 10};
static_assert([] {
    for (u32 i = 0; i < 4; ++i)
        if (u64{1} << kPrescaleShift[i] != kPrescale[i]) return false;
    return true;
}());
constexpr u16 kCountUp = 1u << 2;
constexpr u16 kIrqEnable = 1u << 6;
constexpr u16 kEnable = 1u << 7;
constexpr u64 kCounterSpan = 0x10000;

// True while no timer counts: the device scheduler asks for every chunk, most often with all off.
bool all_stopped(const u16 (&ctl)[4]) { return ((ctl[0] | ctl[1] | ctl[2] | ctl[3]) & kEnable) == 0; }

// The steps a prescaled timer makes in `cycles` more, its remainder kept in `acc`.
u64 prescaled_steps(u16 ctl, u32& acc, u32 cycles) {
    const u32 shift = kPrescaleShift[ctl & 3];
    const u64 total = u64{cycles} + acc;
    acc = static_cast<u32>(total & ((u64{1} << shift) - 1));
    return total >> shift;
}

}  // namespace

void GbaIo::write8_timer(u32 offset, u8 value) {
    const u32 x = (offset - kTimerBase) >> 2;
    const u16 current = (offset & 2) != 0 ? tmr_ctl[x] : tmr_rld[x];
    const u32 shift = 8 * (offset & 1);
    const u16 merged = static_cast<u16>((current & ~(0xFFu << shift)) | (u32{value} << shift));
    write16_commit(offset & ~1u, merged, false);
}

void GbaIo::write16_timer(u32 offset, u16 value) {
    const u32 x = (offset - kTimerBase) >> 2;
    if ((offset & 2) == 0) {
        tmr_rld[x] = value;  // the counter picks it up at the next enable or overflow
        store16(offset, value);
        return;
    }
    const u16 old = tmr_ctl[x];
    tmr_ctl[x] = value;
    store16(offset, value);
    if ((old & kEnable) == 0 && (value & kEnable) != 0) {
        tmr_cnt[x] = tmr_rld[x];
        tmr_acc[x] = 0;
        store16(offset - 2, tmr_rld[x]);
    }
}

void GbaIo::tick_timers(u32 cycles) {
    if (all_stopped(tmr_ctl)) return;
    u64 overflows[4] = {};
    for (u32 x = 0; x < 4; ++x) {
        const u16 ctl = tmr_ctl[x];
        if ((ctl & kEnable) == 0) continue;
        const u64 steps = x > 0 && (ctl & kCountUp) != 0 ? overflows[x - 1] : prescaled_steps(ctl, tmr_acc[x], cycles);
        if (steps == 0) continue;
        overflows[x] = advance_timer(x, steps);
        store16(kTimerBase + 4 * x, tmr_cnt[x]);
    }
}

void GbaIo::count_timers(u32 cycles) {
    if (all_stopped(tmr_ctl)) return;
    assert(cycles < cycles_until_next_timer_event());
    for (u32 x = 0; x < 4; ++x) {
        const u16 ctl = tmr_ctl[x];
        // A cascaded timer steps only on its source's overflow, which this span holds none of.
        if ((ctl & kEnable) == 0 || (x > 0 && (ctl & kCountUp) != 0)) continue;
        tmr_cnt[x] = static_cast<u16>(tmr_cnt[x] + prescaled_steps(ctl, tmr_acc[x], cycles));
        store16(kTimerBase + 4 * x, tmr_cnt[x]);
    }
}

u64 GbaIo::advance_timer(u32 x, u64 steps) {
    const u64 room = kCounterSpan - tmr_cnt[x];
    if (steps < room) {
        tmr_cnt[x] = static_cast<u16>(tmr_cnt[x] + steps);
        return 0;
    }
    if (audio == nullptr || x > 1) {
        // Nothing happens per overflow beyond the count, so the overflows are counted at once:
        // after the first one the counter runs from the reload every (span - reload) steps.
        const u64 period = kCounterSpan - tmr_rld[x];
        const u64 rest = steps - room;
        tmr_cnt[x] = static_cast<u16>(tmr_rld[x] + rest % period);
        if ((tmr_ctl[x] & kIrqEnable) != 0) request_irq(static_cast<u16>(kIrqTimer0 << x));
        return 1 + rest / period;
    }
    // Timers 0 and 1 clock the sound FIFOs: every overflow takes a sample and may refill.
    u64 count = 0;
    u64 left = steps;
    for (;;) {
        const u64 span = kCounterSpan - tmr_cnt[x];
        if (left < span) {
            tmr_cnt[x] = static_cast<u16>(tmr_cnt[x] + left);
            break;
        }
        tmr_cnt[x] = tmr_rld[x];
        ++count;
        if ((tmr_ctl[x] & kIrqEnable) != 0) request_irq(static_cast<u16>(kIrqTimer0 << x));
        timer_overflow_fifo_step(static_cast<int>(x));
        if (left == span) break;
        left -= span;
    }
    return count;
}

void GbaIo::timer_overflow_fifo_step(int timer) {
    // SOUNDCNT_H bit 10 (FIFO A) and bit 14 (FIFO B) select the clocking timer.
    const u8 select = regs[0x083];
    const bool a_follows = ((select >> 2) & 1) == timer;
    const bool b_follows = ((select >> 6) & 1) == timer;
    // Both are asked before the step: the step itself drains the FIFOs.
    const bool need_a = a_follows && audio->fifo_needs_dma(0);
    const bool need_b = b_follows && audio->fifo_needs_dma(1);
    audio->timer_overflow(timer);
    if (need_a) run_sound_fifo_dma(1);
    if (need_b) run_sound_fifo_dma(2);
}

u32 GbaIo::cycles_until_next_timer_event() const {
    if (all_stopped(tmr_ctl)) return 0xFFFFFFFFu;
    u64 best = 0xFFFFFFFFu;
    for (u32 x = 0; x < 4; ++x) {
        const u16 ctl = tmr_ctl[x];
        if ((ctl & kEnable) == 0) continue;
        // Cascaded timers move with their source and never bound the step.
        if (x > 0 && (ctl & kCountUp) != 0) continue;
        const u64 until = (kCounterSpan - tmr_cnt[x]) * kPrescale[ctl & 3];
        const u64 cycles = tmr_acc[x] >= until ? 1 : until - tmr_acc[x];
        if (cycles < best) best = cycles;
    }
    return static_cast<u32>(best);
}

}  // namespace gba
