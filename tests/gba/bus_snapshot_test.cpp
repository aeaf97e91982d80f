// tests/gba/bus_snapshot_test.cpp: the bus and I/O state records with the clock and page
// mapper records inside them, and the I/O diagnostic views (src/gba/bus_snapshot.cpp,
// io_snapshot.cpp, rtc_snapshot.cpp, cart_matrix_snapshot.cpp, io_cosim.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "gba/bus_fixture.h"
#include "gba/snapshot_support.h"

namespace {

using namespace snapshot_test;
using vantle::debug::SnapshotReader;

constexpr std::size_t kScalarsAt = 0x60800;  // after the five memories
constexpr std::size_t kClockAt = kScalarsAt + 13;
constexpr std::size_t kMapperAt = kClockAt + 42;
constexpr std::size_t kWaitsAt = kMapperAt + 97;

// A console whose every recorded field holds something other than its power-on value. The
// clock runs on the emulated clock so that its reading does not depend on the host's time.
struct BusyBus : BusFixture {
    BusyBus() {
        load_counting_rom(0x1000);
        bus.rtc.set_emulated_clock(1'000'000, 0);
        for (u32 i = 0; i < gba::GbaBus::kEwramBytes; ++i) bus.ewram[i] = static_cast<u8>(i * 7);
        for (u32 i = 0; i < gba::GbaBus::kIwramBytes; ++i) bus.iwram[i] = static_cast<u8>(i * 3 + 1);
        for (u32 i = 0; i < gba::GbaBus::kVramBytes; ++i) bus.vram[i] = static_cast<u8>(i >> 3);
        bus.palette[5] = 0x55;
        bus.oam[9] = 0x99;
        bus.last_bios_word = 0xE3A02004;
        bus.bios_readable = false;
        bus.unmapped_accesses = 0x1'0000'0003ull;
        bus.rtc.status = 0x40;
        bus.rtc.transfer_state = 2;
        bus.rtc.data[3] = 0x21;
        bus.memctl_write(0, 0x0E000020, 4);  // EWRAM wait 1
        gba::GbaIo& io = bus.io;
        bus.write16(0x04000204, 0x4317);  // switching the buffer on empties it: filled after
        bus.waits->prefetch_head = 0x08000124;
        bus.waits->prefetch_buffered = 5;
        bus.waits->prefetch_fill = 1;
        io.halted = true;
        io.unhandled_count = 12;
        for (int x = 0; x < 4; ++x) {
            io.dma_runs[x] = 100 + x;
            io.dma_units[x] = 0x2'0000'0000ull + x;
            io.tmr_rld[x] = static_cast<u16>(0xF000 + x);
            io.tmr_cnt[x] = static_cast<u16>(0x10 + x);
            io.tmr_ctl[x] = static_cast<u16>(0x80 + x);
            io.tmr_acc[x] = 1000u + static_cast<u32>(x);
            io.dma_src[x] = 0x02000000u + static_cast<u32>(x);
            io.dma_dst[x] = 0x06000000u + static_cast<u32>(x);
        }
    }
};

struct FreshBus : BusFixture {
    FreshBus() {
        load_counting_rom(0x1000);
        bus.rtc.set_emulated_clock(0, 0);
    }
};

TEST(BusRecord, RoundTripReproducesEveryField) {
    BusyBus source;
    const Bytes bus_record = record_of(source.bus);
    const Bytes io_record = record_of(source.bus.io);
    ASSERT_EQ(bus_record.size(), 395'430u);
    ASSERT_EQ(io_record.size(), 1'169u);

    FreshBus target;
    ASSERT_TRUE(load(target.bus, bus_record));
    ASSERT_TRUE(load(target.bus.io, io_record));
    target.bus.refresh_waitstates();
    EXPECT_EQ(record_of(target.bus), bus_record);
    EXPECT_EQ(record_of(target.bus.io), io_record);
    EXPECT_EQ(target.bus.rtc.current_seconds(), 1'000'000) << "the clock resumes at the saved reading";
    EXPECT_EQ(target.bus.rtc.base_seconds, 1'000'000);
    EXPECT_EQ(target.bus.io.cosim_hash(), source.bus.io.cosim_hash());
    EXPECT_EQ(std::memcmp(target.bus.waits, source.bus.waits, sizeof(RuntimeWaitTable)), 0);
}

TEST(BusRecord, RecordWithoutThePrefetchBufferLoadsWithItEmpty) {
    BusyBus source;
    const Bytes record = cut(record_of(source.bus), gba::GbaBus::kBusNoBufferRecordBytes);
    FreshBus target;
    target.bus.waits->prefetch_buffered = 3;
    target.bus.waits->prefetch_fill = 1;
    ASSERT_TRUE(load(target.bus, record));
    EXPECT_EQ(target.bus.waits->prefetch_head, 0x08000124u) << "the head is in the older record";
    EXPECT_EQ(target.bus.waits->prefetch_buffered, 0u);
    EXPECT_EQ(target.bus.waits->prefetch_fill, 0u);
    EXPECT_EQ(target.bus.memctl, source.bus.memctl);
}

TEST(BusRecord, ShortFormKeepsClockAndMapperAndResetsWaits) {
    BusyBus source;
    const Bytes record = cut(record_of(source.bus), gba::GbaBus::kBusShortRecordBytes);
    FreshBus target;
    target.bus.rtc.status = 0x7;
    target.bus.rom_mapper.length = 0x600;
    target.bus.memctl_write(0, 0x0E000020, 4);
    ASSERT_TRUE(load(target.bus, record));
    EXPECT_EQ(target.bus.rtc.status, 0x7) << "the clock is kept";
    EXPECT_EQ(target.bus.rom_mapper.length, 0x600u) << "and the mapper";
    EXPECT_EQ(target.bus.memctl, 0x0D000020u);
    const RuntimeWaitTable& w = *target.bus.waits;
    EXPECT_EQ((std::vector<int>{w.N16[2], w.S16[2], w.N32[2], w.S32[2]}), (std::vector<int>{2, 2, 5, 5}));
    EXPECT_EQ(target.bus.iwram[1], source.bus.iwram[1]);
}

struct EwramWaitCase {
    u32 wait;
    std::vector<int> expect;  // N16, S16, N32, S32 of EWRAM
};

TEST(BusRecord, EwramWaitIsTakenOnlyFromOneToFifteen) {
    const EwramWaitCase cases[] = {{0, {2, 2, 5, 5}}, {16, {2, 2, 5, 5}}, {1, {1, 1, 3, 3}}, {15, {15, 15, 31, 31}}};
    BusyBus source;
    const Bytes good = record_of(source.bus);
    for (const EwramWaitCase& c : cases) {
        SCOPED_TRACE(c.wait);
        Bytes record = good;
        for (int k = 0; k < 4; ++k) record[kWaitsAt + 4 + k] = static_cast<u8>(c.wait >> (8 * k));
        FreshBus target;
        ASSERT_TRUE(load(target.bus, record));
        const RuntimeWaitTable& w = *target.bus.waits;
        EXPECT_EQ((std::vector<int>{w.N16[2], w.S16[2], w.N32[2], w.S32[2]}), c.expect);
    }
}

TEST(BusRecord, WaitcntTakesEffectOnlyAfterTheIoRecordAndRefresh) {
    BusyBus source;
    const Bytes bus_record = record_of(source.bus);
    const Bytes io_record = record_of(source.bus.io);
    FreshBus target;
    auto ws0 = [&] {
        const RuntimeWaitTable& w = *target.bus.waits;
        return std::vector<int>{w.N16[8], w.S16[8], w.N32[8], w.S32[8]};
    };
    const std::vector<int> power_on{4, 2, 7, 5};
    ASSERT_TRUE(load(target.bus, bus_record));
    EXPECT_EQ(ws0(), power_on) << "the bus reads WAITCNT from the registers it finds";
    ASSERT_TRUE(load(target.bus.io, io_record));
    EXPECT_EQ(ws0(), power_on);
    target.bus.refresh_waitstates();
    EXPECT_EQ(ws0(), (std::vector<int>{3, 1, 5, 3}));
    EXPECT_EQ(target.bus.waits->prefetch_on, 1u);
}

// Cut short or damaged records are refused and leave the console as it was.
TEST(BusRecord, TruncatedAndDamagedRecordsChangeNothing) {
    BusyBus source;
    const Bytes bus_record = record_of(source.bus);
    const Bytes io_record = record_of(source.bus.io);
    struct Case {
        const char* what;
        Bytes bus;
        Bytes io;
    };
    Bytes bad_acc = io_record;
    bad_acc[1121 + 4 * 2 + 1] = 0x04;  // timer 2 remainder 1,024 + ...
    const Case cases[] = {
        {"empty bus record", {}, io_record},
        {"bus record inside EWRAM", cut(bus_record, 1000), io_record},
        {"bus record one byte short of the memories", cut(bus_record, kScalarsAt - 1), io_record},
        {"bus record inside the unmapped counter", cut(bus_record, kScalarsAt + 9), io_record},
        {"bus record one byte past the short form", cut(bus_record, kClockAt + 1), io_record},
        {"bus record ending after the clock", cut(bus_record, kMapperAt), io_record},
        {"bus record one byte short", cut(bus_record, bus_record.size() - 1), io_record},
        {"I/O record inside the registers", bus_record, cut(io_record, 512)},
        {"I/O record one byte short", bus_record, cut(io_record, io_record.size() - 1)},
        {"I/O record with a timer remainder of 1,024 or more", bus_record, bad_acc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshBus target;
        target.bus.iwram[0] = 0x42;
        const Bytes bus_before = record_of(target.bus);
        const Bytes io_before = record_of(target.bus.io);
        const bool bus_ok = load(target.bus, c.bus);
        const bool io_ok = load(target.bus.io, c.io);
        EXPECT_FALSE(bus_ok && io_ok);
        if (!bus_ok) {
            EXPECT_EQ(record_of(target.bus), bus_before);
        }
        if (!io_ok) {
            EXPECT_EQ(record_of(target.bus.io), io_before);
        }
    }
}

TEST(BusRecord, AFailedReaderIsNotTakenEvenWithEnoughBytes) {
    BusyBus source;
    const Bytes record = record_of(source.bus);
    FreshBus target;
    SnapshotReader r(record.data(), record.size());
    r.ok = false;
    target.bus.deserialize(r);
    EXPECT_EQ(target.bus.iwram[1], 0);
}

struct MapperCase {
    const char* what;
    bool saved_active;
    u64 saved_size;
    u64 current_size;
    bool active;
};

TEST(MapperRecord, StaysActiveOnlyForTheSameLargeImage) {
    const MapperCase cases[] = {
        {"64 MiB record on the 64 MiB image", true, 0x4000000, 0x4000000, true},
        {"active record on a 32 MiB image", true, 0x2000000, 0x2000000, false},
        {"record from another image size", true, 0x4000000, 0x8000000, false},
        {"inactive record", false, 0x4000000, 0x4000000, false},
    };
    for (const MapperCase& c : cases) {
        SCOPED_TRACE(c.what);
        gba::GbaMatrixMemory saved;
        saved.active = c.saved_active;
        saved.rom_size = c.saved_size;
        saved.length = 0x800;
        saved.pages[3] = 0x123400;
        gba::GbaMatrixMemory target;
        target.active = true;
        target.rom_size = c.current_size;
        const Bytes record = record_of(saved);
        ASSERT_EQ(record.size(), 97u);
        ASSERT_TRUE(load(target, record));
        EXPECT_EQ(target.active, c.active);
        EXPECT_EQ(target.length, c.active ? 0x800u : 0x1000u);
        EXPECT_EQ(target.pages[3], c.active ? 0x123400u : 0u);
    }
}

TEST(ClockRecord, EmulatedClockResumesAtTheSavedReading) {
    gba::GbaRtc rtc;
    rtc.set_emulated_clock(5000, 0);
    rtc.advance_emulated_clock(16'777'216u * 90u);
    rtc.offset_seconds = 7;
    ASSERT_EQ(rtc.current_seconds(), 5097);
    const Bytes record = record_of(rtc);
    ASSERT_EQ(record.size(), 42u);
    ASSERT_TRUE(load(rtc, record));
    EXPECT_EQ(rtc.current_seconds(), 5097) << "the cycles already counted are not added twice";
    EXPECT_EQ(rtc.offset_seconds, 0);
}

TEST(ClockRecord, HostClockResumesAtTheSavedReadingHoweverLongAgo) {
    gba::GbaRtc source;
    source.seeded = true;
    source.base_seconds = 10 * 3600;  // 10:00
    source.steady_seconds_at_seed = gba::GbaRtc::steady_seconds();
    const Bytes record = record_of(source);
    gba::GbaRtc later;
    later.seeded = true;
    later.steady_seconds_at_seed = gba::GbaRtc::steady_seconds() - 3600;  // an hour on
    ASSERT_TRUE(load(later, record));
    EXPECT_LE(later.current_seconds() - 10 * 3600, 1) << "10:00 right after the load";
}

TEST(ClockRecord, DamagedTransferPositionsLoadAsIdle) {
    gba::GbaRtc source;
    source.set_emulated_clock(0, 0);
    Bytes record = record_of(source);
    record[4] = 9;     // transfer state
    record[6] = 12;    // bit index
    record[7] = 0xFF;  // byte index, limited to 7
    gba::GbaRtc rtc;
    rtc.set_emulated_clock(0, 0);
    ASSERT_TRUE(load(rtc, record));
    EXPECT_EQ(rtc.transfer_state, 0u);
    EXPECT_EQ(rtc.bit_index, 0);
    EXPECT_EQ(rtc.byte_index, 7u);
    rtc.gpio_write(0x4);
    rtc.gpio_write(0x5);  // selecting and clocking works as from idle
    EXPECT_EQ(rtc.transfer_state, 1u);
}

TEST(IoRecord, FreshBlockHoldsOnlyKeyinputAndSoundbias) {
    FreshBus f;
    const Bytes record = record_of(f.bus.io);
    for (u32 i = 0; i < 0x400; ++i) {
        u8 expect = 0;
        if (i == 0x130) expect = 0xFF;
        if (i == 0x131) expect = 0x03;
        if (i == 0x089) expect = 0x02;
        EXPECT_EQ(record[i], expect) << "register byte " << i;
    }
}

TEST(IoCosim, HashCoversRegistersHaltAndTimerAndDmaScalars) {
    BusyBus f;
    const Bytes record = record_of(f.bus.io);
    u64 h = 0x14650FB0739D0383;
    auto mix = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) h = (h ^ record[i]) * 0x100000001B3ull;
    };
    mix(0, 1025);     // regs and halted
    mix(1097, 1169);  // timers, then DMA addresses: the record holds them in the hash's order
    EXPECT_EQ(f.bus.io.cosim_hash(), h);
    f.bus.io.dma_runs[0] += 1;
    EXPECT_EQ(f.bus.io.cosim_hash(), h) << "DMA run counters are not part of it";
}

TEST(IoCosim, DumpFollowsSnprintfRules) {
    BusyBus f;
    char full[1024];
    const int length = f.bus.io.cosim_dump(full, sizeof full);
    ASSERT_EQ(length, static_cast<int>(std::strlen(full)));
    EXPECT_EQ(std::string(full).substr(0, 41), "ie 0000 if 0000 ime 0 dispstat 0000 waitc");
    EXPECT_NE(std::string(full).find(" t2_cnt 0012 t2_rld f002 t2_ctl 0082 t2_acc 000003ea"), std::string::npos);
    EXPECT_NE(std::string(full).find(" d3_src 02000003 d3_dst 06000003\n"), std::string::npos);

    char small[16];
    const int first_piece = static_cast<int>(std::string(full).find(" t0_cnt"));
    EXPECT_EQ(f.bus.io.cosim_dump(small, sizeof small), first_piece) << "no piece after the cut one";
    EXPECT_EQ(std::string(small), std::string(full).substr(0, 15));
}

// Random damage to valid records, read into scratch consoles under the sanitizers: either the
// record is taken whole or the scratch console is left as it was.
TEST(BusRecordFuzz, DamagedRecordsAreTakenWholeOrNotAtAll) {
    BusyBus source;
    const Bytes bus_record = record_of(source.bus);
    const Bytes io_record = record_of(source.bus.io);
    std::mt19937_64 random(1014);
    FreshBus scratch;
    for (int round = 0; round < 60; ++round) {
        const Bytes bus_before = record_of(scratch.bus);
        const Bytes bad_bus = damaged(bus_record, random, kScalarsAt, bus_record.size() - kScalarsAt);
        SnapshotReader r(bad_bus.data(), bad_bus.size());
        scratch.bus.deserialize(r);
        if (!r.ok) {
            EXPECT_EQ(record_of(scratch.bus), bus_before);
        }
        const Bytes io_before = record_of(scratch.bus.io);
        const Bytes bad_io = damaged(io_record, random, 1024, io_record.size() - 1024);
        SnapshotReader ri(bad_io.data(), bad_io.size());
        scratch.bus.io.deserialize(ri);
        if (!ri.ok) {
            EXPECT_EQ(record_of(scratch.bus.io), io_before);
        }
        scratch.bus.refresh_waitstates();
        for (u32 a : {0x08000000u, 0x0E000000u, 0x02000000u}) (void)scratch.bus.read16(a);
    }
}

}  // namespace
