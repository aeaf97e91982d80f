#include "gba/bus.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bus_fixture.h"
#include "common/bytes.h"
#include "gba/bios.h"

namespace {

TEST(GbaBusRegions, ClassifyAndResolve) {
    struct Case {
        u32 address;
        gba::Region region;
        u32 offset;
    };
    const Case cases[] = {
        {0x00003FFF, gba::Region::BIOS, 0x3FFF},     {0x00004000, gba::Region::OPENBUS, 0},
        {0x01FFFFFF, gba::Region::OPENBUS, 0},       {0x02FC0004, gba::Region::EWRAM, 4},
        {0x03FF8010, gba::Region::IWRAM, 0x10},      {0x04010800, gba::Region::IO, 0x10800},
        {0x05000402, gba::Region::PAL, 2},           {0x06020000, gba::Region::VRAM, 0},
        {0x0603A000, gba::Region::VRAM, 0x12000},
        {0x07000400, gba::Region::OAM, 0},           {0x0DFFFFFF, gba::Region::ROM, 0x1FFFFFF},
        {0x0FFFFFFF, gba::Region::SAVE, 0x1FFFFFF},  {0x10000000, gba::Region::OPENBUS, 0},
        {0xFFFFFFFF, gba::Region::OPENBUS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(gba::classify(c.address), c.region);
        EXPECT_EQ(gba::resolve_offset(c.region, c.address), c.offset);
    }
    EXPECT_STREQ(gba::region_name(gba::Region::OPENBUS), "OPENBUS");
    EXPECT_STREQ(gba::region_name(static_cast<gba::Region>(11)), "??");
}

struct VramByteCase {
    const char* what;
    u16 dispcnt;
    u32 addr;
    u16 expect;
};
constexpr VramByteCase kVramByteWrites[] = {
    {"text mode, background area: byte doubled", 0x0000, 0x06000001, 0xABAB},
    {"affine mode 2, last background byte", 0x0002, 0x0600FFFF, 0xABAB},
    {"text mode, sprite area: write ignored", 0x0000, 0x06010000, 0x0000},
    {"bitmap mode 3: background area reaches 80K", 0x0003, 0x06010000, 0xABAB},
    {"bitmap mode 4: sprite area above 80K ignored", 0x0004, 0x06014000, 0x0000},
    {"bitmap mode 3: the empty 16K above 96K ignores the byte", 0x0003, 0x06018001, 0x0000},
    {"bitmap mode 3: the last 16K mirrors the sprite area, byte ignored", 0x0003, 0x0601C001, 0x0000},
    {"upper 32K mirrors 0x10000: text mode byte ignored", 0x0000, 0x06018000, 0x0000},
};

TEST(GbaBusVram, ByteWritesDependOnDisplayMode) {
    for (const auto& c : kVramByteWrites) {
        SCOPED_TRACE(c.what);
        BusFixture f;
        f.bus.write16(0x04000000, c.dispcnt);
        f.bus.write8(c.addr, 0xAB);
        EXPECT_EQ(f.bus.read16(c.addr & ~1u), c.expect);
    }
}

// Each 128 KiB mirror holds the 96 KiB array with its last 32 KiB seen twice.
TEST(GbaBusVram, MirrorsOfTheObjectTiles) {
    BusFixture f;
    f.bus.write16(0x06000000, 0x1234);
    EXPECT_EQ(f.bus.read16(0x06020000), 0x1234) << "128 KiB mirror";
    f.bus.write16(0x06018000, 0x5555);
    EXPECT_EQ(f.bus.read16(0x06010000), 0x5555) << "0x18000 reaches 0x10000";
    f.bus.write32(0x0601FFFC, 0xCAFEF00D);
    EXPECT_EQ(f.bus.read32(0x06017FFC), 0xCAFEF00Du) << "0x1FFFC reaches 0x17FFC";
    EXPECT_EQ(f.bus.read32(0x0603FFFC), 0xCAFEF00Du) << "upper part of the next 128 KiB mirror";
    f.bus.write16(0x06010000, 0xBEEF);
    EXPECT_EQ(f.bus.read32(0x06017FFE), 0xBEEFCAFEu) << "a unit across 0x18000 wraps to 0x10000";
}

// In the bitmap modes 3-5 the first 16 KiB of each mirror's upper 32 KiB is empty: it reads 0
// and drops halfword and word stores (CPU and DMA alike), while its last 16 KiB and, in the
// tile modes, all of it still reach the object tiles at 0x10000. Every mode against every
// part of the upper 32 KiB, in the first mirror and far ones.
TEST(GbaBusVram, BitmapModesLeaveAHoleAbove96KiB) {
    const u32 addresses[] = {0x06017FFC, 0x06018000, 0x0601A002, 0x0601BFFC, 0x0601C000,
                             0x0601FFFC, 0x0603A000, 0x06FF8000, 0x06FFC002};
    for (u16 mode = 0; mode <= 5; ++mode) {
        for (const u32 address : addresses) {
            const bool hole = mode >= 3 && (address & 0x1C000) == 0x18000;
            for (const u8 size : {u8{2}, u8{4}}) {
                const u32 unit = address & ~(size - 1u);  // as the CPU and DMA present it
                const u32 offset = gba::vram_offset(unit);
                SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << std::hex << unit << ", " << int{size}
                                                << " bytes");
                BusFixture f;
                f.bus.io.dma_bus = &f.bus;
                f.bus.write16(0x04000000, mode);
                for (u32 k = 0; k < gba::GbaBus::kVramBytes; ++k) f.bus.vram[k] = static_cast<u8>(k * 7 + 1);
                const u32 backing = load_le(f.bus.vram + offset, size);
                EXPECT_EQ(size == 2 ? f.bus.read16(unit) : f.bus.read32(unit), hole ? 0u : backing);
                if (size == 2) f.bus.write16(unit, 0xA55A);
                else f.bus.write32(unit, 0xA55A'C33Cu);
                const u32 expect = hole ? backing : (size == 2 ? 0xA55Au : 0xA55A'C33Cu);
                EXPECT_EQ(load_le(f.bus.vram + offset, size), expect) << "CPU store";
                // DMA 3 moves one unit from EWRAM and one back through the same address.
                f.bus.write32(0x02000000, 0x1234'5678u);
                f.bus.write32(0x040000D4, 0x02000000);
                f.bus.write32(0x040000D8, unit);
                f.bus.write32(0x040000DC, (size == 4 ? 0x8400'0000u : 0x8000'0000u) | 1u);
                EXPECT_EQ(load_le(f.bus.vram + offset, size), hole ? backing : (size == 2 ? 0x5678u : 0x1234'5678u))
                    << "DMA store";
                f.bus.write32(0x040000D4, unit);
                f.bus.write32(0x040000D8, 0x02000010);
                f.bus.write32(0x040000DC, (size == 4 ? 0x8400'0000u : 0x8000'0000u) | 1u);
                EXPECT_EQ(f.bus.read32(0x02000010) & (size == 2 ? 0xFFFFu : 0xFFFF'FFFFu),
                          hole ? 0u : load_le(f.bus.vram + offset, size))
                    << "DMA load";
            }
        }
    }
}

TEST(GbaBusMemories, WidthRules) {
    BusFixture f;
    f.bus.write8(0x07000000, 0x12);
    EXPECT_EQ(f.bus.read16(0x07000000), 0) << "OAM ignores byte stores";
    f.bus.write16(0x07000002, 0xBEEF);
    EXPECT_EQ(f.bus.read16(0x07000402), 0xBEEF) << "OAM 1 KiB mirror";

    f.bus.write8(0x05000003, 0x7C);
    EXPECT_EQ(f.bus.read16(0x05000002), 0x7C7C) << "palette byte store doubled";

    f.bus.write32(0x02000010, 0x11223344);
    EXPECT_EQ(f.bus.read8(0x02040011), 0x33) << "EWRAM 256 KiB mirror";
    f.bus.write16(0x03007FFE, 0xA55A);
    EXPECT_EQ(f.bus.read16(0x03FFFFFE), 0xA55A) << "IWRAM 32 KiB mirror";
}

TEST(GbaBusMemories, AccessesAtTheEndOfAnArrayStayInside) {
    BusFixture f;
    // A misaligned word access at the last byte wraps within the mirror instead of
    // running past the array.
    f.bus.write8(0x02000000, 0x44);
    f.bus.write8(0x02000001, 0x55);
    f.bus.write8(0x02000002, 0x66);
    f.bus.write8(0x0203FFFF, 0x33);
    EXPECT_EQ(f.bus.read32(0x0203FFFF), 0x66554433u);
    f.bus.write32(0x03007FFE, 0xDDCCBBAA);
    EXPECT_EQ(f.bus.iwram[0x7FFE], 0xAA);
    EXPECT_EQ(f.bus.iwram[0x7FFF], 0xBB);
    EXPECT_EQ(f.bus.iwram[0x0000], 0xCC);
    EXPECT_EQ(f.bus.iwram[0x0001], 0xDD);
    f.bus.write16(0x070003FF, 0x1234);
    EXPECT_EQ(f.bus.oam[0x3FF], 0x34);
    EXPECT_EQ(f.bus.oam[0x000], 0x12);
}

TEST(GbaBusIo, MemctlRepeatsEvery64KiB) {
    struct Case {
        u32 address;
        u8 size;
        u32 expect;
    };
    const Case cases[] = {
        {0x04000800, 4, 0x0D000020}, {0x04010800, 4, 0x0D000020}, {0x04FF0800, 4, 0x0D000020},
        {0x04000803, 1, 0x0D},       {0x04020802, 2, 0x0D00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        BusFixture f;
        const u32 got = c.size == 4 ? f.bus.read32(c.address)
                        : c.size == 2 ? f.bus.read16(c.address)
                                      : f.bus.read8(c.address);
        EXPECT_EQ(got, c.expect);
    }
}

TEST(GbaBusIo, MemctlWritesApplyOnlyThroughTheTopByte) {
    struct Case {
        const char* what;
        u32 address;
        u8 size;
        u32 value;
        u32 memctl;
        u8 ewram_n16;
    };
    const Case cases[] = {
        {"byte to the top byte", 0x04000803, 1, 0x0E, 0x0E000020, 1},
        {"halfword to the low half stores without applying", 0x04000800, 2, 0x0021, 0x0D000021, 2},
        {"halfword to the high half applies", 0x04000802, 2, 0x0E00, 0x0E000020, 1},
        {"word write in a 64 KiB mirror", 0x04030800, 4, 0x0E000020, 0x0E000020, 1},
        {"field 15 keeps the EWRAM waits", 0x04000800, 4, 0x0F000020, 0x0F000020, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BusFixture f;
        if (c.size == 1) f.bus.write8(c.address, static_cast<u8>(c.value));
        else if (c.size == 2) f.bus.write16(c.address, static_cast<u16>(c.value));
        else f.bus.write32(c.address, c.value);
        EXPECT_EQ(f.bus.memctl, c.memctl);
        EXPECT_EQ(f.bus.waits->N16[2], c.ewram_n16);
    }
    // A stored field only takes effect when the top byte is written again.
    BusFixture f;
    f.bus.memctl = 0x0E000020;
    f.bus.write16(0x04000800, 0x0020);
    EXPECT_EQ(f.bus.waits->N16[2], 2);
}

TEST(GbaBusIo, WaitcntBits13And15ReadZero) {
    struct Case {
        const char* what;
        u32 address;
        u8 size;
        u32 value;
        u16 stored;
    };
    const Case cases[] = {
        {"halfword", 0x04000204, 2, 0xFFFF, 0x5FFF},
        {"high byte", 0x04000205, 1, 0xFF, 0x5F00},
        {"word covering WAITCNT", 0x04000204, 4, 0x0000A317, 0x0317},
        {"4317 sets prefetch", 0x04000204, 2, 0x4317, 0x4317},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BusFixture f;
        if (c.size == 1) f.bus.write8(c.address, static_cast<u8>(c.value));
        else if (c.size == 2) f.bus.write16(c.address, static_cast<u16>(c.value));
        else f.bus.write32(c.address, c.value);
        EXPECT_EQ(f.bus.read16(0x04000204), c.stored);
        EXPECT_EQ(f.bus.waits->prefetch_on, (c.stored >> 14) & 1u);
    }
    BusFixture f;
    f.bus.write16(0x04000204, 0x4317);
    EXPECT_EQ(f.bus.waits->N16[8], 3);
    EXPECT_EQ(f.bus.waits->S32[8], 3);
    EXPECT_EQ(f.bus.access_cycles(0x08000000, 4, false), 6);
    // Switching the buffer off or on empties it; a write that leaves it on keeps it.
    f.bus.waits->prefetch_head = 0x08000108;
    f.bus.waits->prefetch_buffered = 2;
    f.bus.write16(0x04000204, 0x4014);
    EXPECT_EQ(f.bus.waits->prefetch_buffered, 2u);
    f.bus.write16(0x04000204, 0x0014);
    EXPECT_EQ(f.bus.waits->prefetch_buffered, 0u);
    EXPECT_EQ(f.bus.waits->prefetch_head, 0u);
}

TEST(GbaBusRom, AddressHalvesPastTheEnd) {
    BusFixture f;
    const u32 size = 0x1000;
    f.load_counting_rom(size);
    const u32 h = (size >> 1) & 0xFFFF;
    EXPECT_EQ(f.bus.read32(0x08000000 + size), h | ((h + 1) << 16));
    EXPECT_EQ(f.bus.read16(0x08000000 + size + 6), ((size + 6) >> 1) & 0xFFFF);
    EXPECT_EQ(f.bus.read8(0x08000000 + size + 3), (((size + 3) >> 1) >> 8) & 0xFF);
    EXPECT_EQ(f.bus.read16(0x0A000000 + 0x1FFFFFE), 0xFFFF) << "pattern at the top of a mirror";
    EXPECT_EQ(f.bus.read32(0x0A000000 + 0x1FFFFFC), 0xFFFEu | (0xFFFFu << 16));
    EXPECT_EQ(f.bus.read32(0x08000FFC), 0xFFFEFDFCu) << "last word inside the image";
    EXPECT_EQ(f.bus.read32(0x0C000004), 0x07060504u) << "wait-state 2 mirror";
}

TEST(GbaBusRom, ReadOverrideHook) {
    BusFixture f;
    f.load_counting_rom(0x100);
    f.bus.rom_read16_override = [](u32 address, u16, u16* out) -> int {
        if (address != 0x08000010) return 0;
        *out = 0xBEEF;
        return 1;
    };
    EXPECT_EQ(f.bus.read16(0x08000010), 0xBEEF);
    EXPECT_EQ(f.bus.read16(0x08000012), 0x1312);
    BusFixture other;  // another console's reads are its own
    other.load_counting_rom(0x100);
    EXPECT_EQ(other.bus.read16(0x08000010), 0x1110);
}

TEST(GbaBusOpenBus, UnmappedReadsReturnThePrefetchedInstruction) {
    BusFixture f;
    f.load_counting_rom(0x400);
    f.bus.cpu_pc = 0x08000100;
    f.bus.cpu_thumb = true;
    EXPECT_EQ(f.bus.read32(0x01000000), 0x05040504u) << "THUMB: halfword at pc + 4 in both halves";
    EXPECT_EQ(f.bus.read16(0x01000002), 0x0504);
    f.bus.cpu_thumb = false;
    EXPECT_EQ(f.bus.read32(0x10000000), 0x0B0A0908u) << "ARM: word at pc + 8";
    EXPECT_EQ(f.bus.read8(0x10000003), 0x0B);
    f.bus.cpu_pc = 0x03000000;
    EXPECT_EQ(f.bus.read32(0x10000000), 0u) << "code in RAM leaves 0";
    EXPECT_EQ(f.bus.unmapped_accesses, 5u);
}

TEST(GbaBusOpenBus, ProtectedBiosReadsTheLastFetchedWord) {
    BusFixture f;
    gba::GbaBios bios;
    std::vector<u8> image(0x4000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 7);
    ASSERT_TRUE(bios.load_from_bytes(image.data(), image.size(), "", nullptr));
    f.bus.bios = &bios;
    EXPECT_EQ(f.bus.read32(0x00000010), bios.read32(0x10));
    EXPECT_EQ(f.bus.last_bios_word, bios.read32(0x10));
    f.bus.bios_readable = false;
    f.bus.bios_open_bus = 0xE3A02004;
    EXPECT_EQ(f.bus.read32(0x00000010), 0xE3A02004u);
    EXPECT_EQ(f.bus.read8(0x00000003), 0xE3);
    EXPECT_EQ(f.bus.read16(0x00000002), 0xE3A0);
    EXPECT_EQ(f.bus.read16(0x00000000), 0x2004);
    // The open-bus prefetch sees BIOS bytes whether or not reads are protected.
    f.bus.cpu_pc = 0x100;
    EXPECT_EQ(f.bus.prefetch_word(0x100, false), bios.read32(0x108));
}

TEST(GbaBusSave, NoSaveChipIsUnmapped) {
    BusFixture f;
    f.bus.save.eeprom_enabled = true;  // EEPROM lives in the ROM window, not the save region
    EXPECT_EQ(f.bus.read8(0x0E000001), 0xFF);
    EXPECT_EQ(f.bus.unmapped_accesses, 1u);
    f.bus.write8(0x0E000000, 1);
    EXPECT_EQ(f.bus.unmapped_accesses, 2u);
}

// The switch is read when the bus is made, not at every access (a DMA to an unmapped address
// makes thousands of them a frame).
TEST(GbaBusLog, UnmappedAccessPrintsWhenSwitchPresentAtStart) {
    ::setenv("VANTLE_LOG_UNMAPPED", "0", 1);  // present with any value
    BusFixture logging;
    ::unsetenv("VANTLE_LOG_UNMAPPED");
    BusFixture quiet;
    ::setenv("VANTLE_LOG_UNMAPPED", "1", 1);
    testing::internal::CaptureStderr();
    quiet.bus.write16(0x10000000, 0x1234);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ::unsetenv("VANTLE_LOG_UNMAPPED");
    testing::internal::CaptureStderr();
    logging.bus.write16(0x10000000, 0x1234);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gba:bus] UNMAPPED W2 @ 0x10000000 = 0x1234\n");
    EXPECT_EQ(logging.bus.unmapped_accesses, quiet.bus.unmapped_accesses);
}

class RecordingObserver : public gba::BusWriteObserver {
public:
    bool consume = false;
    int writes = 0;
    int reads = 0;
    u8 region = 0xFF;
    u32 old_value = 0;
    bool on_bus_write(u8 r, u32, u32, u8, u32 old, u32) override {
        ++writes;
        region = r;
        old_value = old;
        return consume;
    }
    void on_bus_read(u32) override { ++reads; }
};

TEST(GbaBusObserver, SeesWritesAndCanDropThem) {
    BusFixture f;
    RecordingObserver observer;
    f.bus.write32(0x03000100, 0x11111111);
    f.bus.write_observer = &observer;
    f.bus.write32(0x03000100, 0x22222222);
    EXPECT_EQ(observer.region, gba::kObserveIwram);
    EXPECT_EQ(observer.old_value, 0x11111111u);
    observer.consume = true;
    f.bus.write32(0x03000100, 0x33333333);
    EXPECT_EQ(f.bus.read32(0x03000100), 0x22222222u);
    f.bus.write16(0x06017FFE, 1);
    EXPECT_EQ(observer.region, gba::kObserveVram);
    f.bus.read16(0x04000000);
    EXPECT_EQ(observer.reads, 1);
    EXPECT_FALSE(f.bus.dma_copy_ram(0x02000000, 0x03000000, 4)) << "fast copies are off while observed";
}

}  // namespace
