// The sound registers as the guest reads them through the console bus: the bits that read
// back, SOUNDCNT_X's live channel status, wave RAM, and the unit switched off (SOUNDCNT_X
// bit 7 clear), which resets 0x60-0x81 and ignores writes to them until it is on again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "gba/bus.h"

namespace {

constexpr u32 kIo = 0x0400'0000;

struct SoundConsole {
    std::unique_ptr<gba::GbaBus> owned = std::make_unique<gba::GbaBus>();
    gba::GbaBus& bus = *owned;

    u16 r16(u32 offset) { return bus.read16(kIo + offset); }
    void w16(u32 offset, u16 value) { bus.write16(kIo + offset, value); }
    void w8(u32 offset, u8 value) { bus.write8(kIo + offset, value); }
    u8 status() { return bus.read8(kIo + 0x84) & 0x0F; }
    // Guest time as the device scheduler gives it to the unit, one sample event at a time.
    void run(u32 cycles) {
        for (u32 done = 0; done < cycles;) {
            const u32 step = std::min(cycles - done, bus.audio.cycles_until_next_sample_event());
            bus.audio.tick(step);
            done += step;
        }
    }
};

struct ReadBackCase {
    u32 offset;
    u16 written;
    u16 read;
};

// All ones written with the unit on; trigger bits are 0 so no channel starts.
constexpr ReadBackCase kReadBack[] = {
    {0x60, 0xFFFF, 0x007F}, {0x62, 0xFFFF, 0xFFC0}, {0x64, 0x7FFF, 0x4000}, {0x66, 0xFFFF, 0x0000},
    {0x68, 0xFFFF, 0xFFC0}, {0x6A, 0xFFFF, 0x0000}, {0x6C, 0x7FFF, 0x4000}, {0x6E, 0xFFFF, 0x0000},
    {0x70, 0xFFFF, 0x00E0}, {0x72, 0xFFFF, 0xE000}, {0x74, 0x7FFF, 0x4000}, {0x76, 0xFFFF, 0x0000},
    {0x78, 0xFFFF, 0xFF00}, {0x7A, 0xFFFF, 0x0000}, {0x7C, 0x7FFF, 0x40FF}, {0x7E, 0xFFFF, 0x0000},
    {0x80, 0xFFFF, 0xFF77}, {0x82, 0xFFFF, 0x770F}, {0x84, 0xFFFF, 0x0080}, {0x86, 0xFFFF, 0x0000},
    {0x88, 0xFFFF, 0xC3FE}, {0x8A, 0xFFFF, 0x0000}, {0xA0, 0xFFFF, 0x0000}, {0xA6, 0xFFFF, 0x0000},
};

TEST(GbaSoundRegisters, WriteOnlyBitsReadZero) {
    for (const ReadBackCase& c : kReadBack) {
        SCOPED_TRACE(testing::Message() << std::hex << "offset 0x" << c.offset);
        SoundConsole con;
        con.w16(0x84, 0x0080);
        con.w16(c.offset, c.written);
        EXPECT_EQ(con.r16(c.offset), c.read);
        EXPECT_EQ(con.bus.read8(kIo + c.offset + 1), c.read >> 8) << "the high byte alone";
        EXPECT_EQ((con.bus.read32(kIo + (c.offset & ~3u)) >> (8 * (c.offset & 2))) & 0xFFFF, c.read) << "within a word";
    }
}

TEST(GbaSoundRegisters, WaveRamReadsTheBankNotPlaying) {
    SoundConsole con;
    con.w16(0x84, 0x0080);
    con.w8(0x70, 0x00);  // bank 0 plays: the guest reaches bank 1
    con.w16(0x90, 0x1234);
    con.w8(0x70, 0x40);  // bank 1 plays: the guest reaches bank 0
    EXPECT_EQ(con.r16(0x90), 0x0000);
    con.w16(0x90, 0xABCD);
    EXPECT_EQ(con.r16(0x90), 0xABCD);
    con.w8(0x70, 0x00);
    EXPECT_EQ(con.r16(0x90), 0x1234);
}

// Channel 1 and channel 4 with length 63 (one length tick, 1/256 s = 65,536 cycles) and the
// length enabled, channel 2 without a length limit, channel 3 with its DAC off.
TEST(GbaSoundRegisters, StatusBitsFollowTheChannels) {
    SoundConsole con;
    con.w16(0x84, 0x0080);
    EXPECT_EQ(con.status(), 0);
    con.w16(0x62, 0xF03F);  // volume 15, length 63
    con.w16(0x64, 0xC400);  // trigger, length enabled
    EXPECT_EQ(con.status(), 0x1);
    con.w16(0x68, 0xF000);
    con.w16(0x6C, 0x8400);  // trigger, no length limit
    con.w16(0x78, 0xF03F);
    con.w16(0x7C, 0xC000);
    con.w16(0x74, 0x8000);  // channel 3 triggered with its DAC off stays off
    EXPECT_EQ(con.status(), 0xB);
    con.run(60'000);
    EXPECT_EQ(con.status(), 0xB) << "before the length tick";
    con.run(8'000);
    EXPECT_EQ(con.status(), 0x2) << "after it: only channel 2 plays";
    con.w16(0x64, 0x8400);  // a new trigger with the length off restarts channel 1
    EXPECT_EQ(con.status(), 0x3);
    con.w8(0x70, 0x80);
    con.w16(0x74, 0x8000);
    EXPECT_EQ(con.status(), 0x7);
    con.w8(0x70, 0x00);  // DAC off stops channel 3
    EXPECT_EQ(con.status(), 0x3);
    con.w16(0x84, 0x0000);
    EXPECT_EQ(con.status(), 0x0) << "master off stops everything";
}

TEST(GbaSoundRegisters, MasterOffResetsAndLocksTheChannelRegisters) {
    SoundConsole con;
    con.w16(0x84, 0x0080);
    for (u32 offset = 0x60; offset < 0x82; offset += 2) con.w16(offset, 0x7F7F);
    con.w16(0x82, 0x0302);
    con.w16(0x88, 0x4200);
    con.w8(0x70, 0x40);
    con.w16(0x90, 0x5A5A);
    con.w16(0x84, 0x0000);
    for (u32 offset = 0x60; offset < 0x82; offset += 2) {
        EXPECT_EQ(con.r16(offset), 0) << std::hex << "offset 0x" << offset << " after master off";
        EXPECT_EQ(con.bus.io.regs[offset], 0);
    }
    EXPECT_EQ(con.r16(0x82), 0x0302) << "SOUNDCNT_H is outside the reset";
    EXPECT_EQ(con.r16(0x88), 0x4200) << "so is SOUNDBIAS";
    EXPECT_EQ(con.bus.audio.ch1.frequency, 0);
    EXPECT_EQ(con.bus.audio.ch1.env_initial, 0);
    EXPECT_EQ(con.bus.audio.left_volume, 0);
    EXPECT_EQ(con.bus.audio.ch3.bank, 0);
    EXPECT_EQ(con.bus.audio.wave_ram[0], 0x5A) << "wave RAM keeps its bytes";

    // While off: 0x60-0x81 ignore writes of every width, a trigger included.
    con.w16(0x62, 0xF000);
    con.w16(0x64, 0x8400);
    con.bus.write32(kIo + 0x80, 0x0000'FF77);
    con.w8(0x78, 0x3F);
    EXPECT_EQ(con.r16(0x62), 0);
    EXPECT_EQ(con.r16(0x80), 0);
    EXPECT_EQ(con.r16(0x78), 0);
    EXPECT_EQ(con.bus.audio.ch1.env_initial, 0);
    EXPECT_FALSE(con.bus.audio.ch1.active);
    EXPECT_EQ(con.status(), 0);
    // The rest of the block still takes them: SOUNDCNT_H in a word with SOUNDCNT_L, wave RAM.
    con.bus.write32(kIo + 0x80, 0x0201'FF77);
    EXPECT_EQ(con.r16(0x82), 0x0201);
    con.w16(0x92, 0x1111);
    EXPECT_EQ(con.r16(0x92), 0x1111);

    // On again: writes land and a trigger starts the channel.
    con.w8(0x84, 0x80);
    con.w16(0x62, 0xF000);
    con.w16(0x64, 0x8400);
    EXPECT_EQ(con.r16(0x62), 0xF000);
    EXPECT_EQ(con.status(), 0x1);
}

}  // namespace
