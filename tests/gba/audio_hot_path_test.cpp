// The sound unit's sample path runs thousands of times a frame: with all six sources busy
// (two squares, wave, noise, both FIFOs refilled by timer DMA) it must not allocate. This
// file holds the test binary's one replacement of the global allocation functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#define VANTLE_COUNTING_NEW_DEFINE
#include "alloc_counter.h"
#include "io_fixture.h"

using gba::test::g_allocations;
using gba::test::g_counting;

namespace {

constexpr u32 kIo = 0x04000000;
constexpr u32 kEwram = 0x02000000;
constexpr u32 kCyclesPerFrame = 280'896;

void start_all_sources(gba::GbaBus& bus, u16 soundbias) {
    for (u32 i = 0; i < 0x1000; ++i) bus.write32(kEwram + 4 * i, i * 0x9E3779B9u);
    bus.write16(kIo + 0x84, 0x0080);
    bus.write16(kIo + 0x80, 0xFF77);
    bus.write16(kIo + 0x82, 0xFB0E);  // PSG 100 %, A: both sides on timer 0, B: both on timer 1
    bus.write16(kIo + 0x88, soundbias);
    bus.write16(kIo + 0x60, 0x0017);  // channel 1 sweeping up slowly
    bus.write16(kIo + 0x62, 0xF780);
    bus.write16(kIo + 0x64, 0x8200);
    bus.write16(kIo + 0x68, 0xA0C0);
    bus.write16(kIo + 0x6C, 0x8500);
    bus.write16(kIo + 0x70, 0x0040);
    for (u32 o = 0x90; o < 0xA0; o += 4) bus.write32(kIo + o, 0x0123'4567u * o);
    bus.write16(kIo + 0x70, 0x00A0);  // two banks, DAC on
    bus.write16(kIo + 0x72, 0x2000);
    bus.write16(kIo + 0x74, 0x8700);
    bus.write16(kIo + 0x78, 0xF100);
    bus.write16(kIo + 0x7C, 0x8021);
    for (u32 n = 1; n <= 2; ++n) {
        bus.write32(kIo + 0x0B0 + 12 * n, kEwram + 0x800 * n);
        bus.write32(kIo + 0x0B4 + 12 * n, kIo + (n == 1 ? 0xA0 : 0xA4));
        bus.write16(kIo + 0x0BA + 12 * n, 0xB600);  // enabled, special, 32-bit, repeat
    }
    bus.write16(kIo + 0x100, 0xFFFF - 380);  // timer 0: about 44 kHz
    bus.write16(kIo + 0x102, 0x0080);
    bus.write16(kIo + 0x104, 0xFFFF - 760);  // timer 1: about 22 kHz
    bus.write16(kIo + 0x106, 0x0080);
}

// Runs the sound unit and the timers as the device scheduler does and drains each frame.
void run_frames(IoFixture& f, int frames, std::vector<gba::GbaAudio::StereoFrame>& buffer, u64& drained) {
    for (int frame = 0; frame < frames; ++frame) {
        u32 left = kCyclesPerFrame;
        while (left > 0) {
            const u32 chunk = std::min({left, f.bus.audio.cycles_until_next_shared_event(),
                                        f.io.cycles_until_next_timer_event()});
            f.bus.audio.tick(chunk);
            f.io.tick_timers(chunk);
            left -= chunk;
        }
        u32 rate = 0;
        const u32 max = static_cast<u32>(buffer.size());
        while (const u32 n = f.bus.audio.drain_stereo_sample_block(buffer.data(), max, rate)) {
            drained += n;
        }
    }
}

TEST(GbaAudioHotPath, BusySoundAllocatesNothingPerSample) {
    for (const u16 soundbias : {u16{0x0200}, u16{0xC200}}) {
        SCOPED_TRACE(soundbias);
        IoFixture f;
        start_all_sources(f.bus, soundbias);
        std::vector<gba::GbaAudio::StereoFrame> buffer(4096);
        u64 drained = 0;
        run_frames(f, 2, buffer, drained);
        const u64 refills = f.io.dma_runs[1] + f.io.dma_runs[2];

        g_allocations = 0;
        g_counting = true;
        run_frames(f, 10, buffer, drained);
        g_counting = false;
        EXPECT_EQ(g_allocations.load(), 0);

        // The sources really were busy: frames came out, the FIFOs were refilled, and the
        // channels still sound.
        const u64 per_frame = kCyclesPerFrame / f.bus.audio.sample_period;
        EXPECT_GE(drained, 12 * per_frame - 16);
        EXPECT_GT(f.io.dma_runs[1] + f.io.dma_runs[2], refills + 500);
        EXPECT_TRUE(f.bus.audio.ch1.active || f.bus.audio.ch2.active);
        EXPECT_TRUE(f.bus.audio.ch3.active && f.bus.audio.ch4.active);
    }
}

}  // namespace
