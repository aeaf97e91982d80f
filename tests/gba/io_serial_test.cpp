#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "gba/io.h"
#include "gba/serial_device.h"
#include "io_fixture.h"

namespace {

constexpr u32 kIo = 0x04000000;
constexpr u32 kSiocnt = kIo + 0x128;
constexpr u32 kSiodata32 = kIo + 0x120;

// ---- transfers without a partner ----

struct TransferCase {
    const char* what;
    u16 siocnt;
    u32 cycles;     // transfer length; 0 = never ends
    u16 siocnt_after;
    u16 if_after;
};

constexpr TransferCase kTransferCases[] = {
    {"8-bit at 256 kHz with IRQ", 0x4081, 512, 0x4001, 0x0080},
    {"8-bit at 2 MHz", 0x0083, 64, 0x0003, 0},
    {"32-bit at 256 kHz", 0x1081, 2048, 0x1001, 0},
    {"32-bit at 2 MHz with IRQ", 0x5083, 256, 0x5003, 0x0080},
    {"external clock never ends", 0x0080, 0, 0x0080, 0},
    {"no start bit, no transfer", 0x4001, 0, 0x4001, 0},
};

TEST(GbaSerialNoPartner, TransfersEndWithAllOnes) {
    for (const TransferCase& c : kTransferCases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        f.bus.write32(kSiodata32, 0x12345678);
        f.bus.write16(kSiocnt, c.siocnt);
        if (c.cycles == 0) {
            EXPECT_EQ(f.io.cycles_until_next_sio_event(), 0xFFFFFFFFu);
            f.io.tick_sio(0x100000);
            EXPECT_EQ(f.bus.read16(kSiocnt), c.siocnt_after);
            EXPECT_EQ(f.bus.read32(kSiodata32), 0x12345678u);
            continue;
        }
        EXPECT_EQ(f.io.cycles_until_next_sio_event(), c.cycles);
        f.io.tick_sio(c.cycles / 2);
        f.io.tick_sio(c.cycles / 2 - 1);
        EXPECT_EQ(f.io.cycles_until_next_sio_event(), 1u);
        EXPECT_EQ(f.bus.read16(kSiocnt), c.siocnt) << "one cycle before the end";
        EXPECT_EQ(f.io.if_reg(), 0);
        f.io.tick_sio(1);
        EXPECT_EQ(f.bus.read16(kSiocnt), c.siocnt_after);
        EXPECT_EQ(f.io.if_reg(), c.if_after);
        EXPECT_EQ(f.bus.read32(kSiodata32), 0xFFFFFFFFu);
        EXPECT_FALSE(f.io.sio_busy);
        EXPECT_EQ(f.io.cycles_until_next_sio_event(), 0xFFFFFFFFu);
    }
}

TEST(GbaSerialNoPartner, ALongChunkEndsTheTransferAndRewritingStartDoesNotRestart) {
    IoFixture f;
    f.bus.write16(kSiocnt, 0x4081);
    f.io.tick_sio(500);
    f.bus.write16(kSiocnt, 0x4081);  // start bit already set: no new transfer
    EXPECT_EQ(f.io.cycles_until_next_sio_event(), 12u);
    f.io.tick_sio(100000);
    EXPECT_EQ(f.bus.read16(kSiocnt), 0x4001);
    EXPECT_EQ(f.io.if_reg(), 0x0080);

    f.bus.write16(kSiocnt, 0x4081);  // start bit was clear again: a new transfer
    EXPECT_EQ(f.io.cycles_until_next_sio_event(), 512u);
}

TEST(GbaSerialNoPartner, ByteWritesToSiocntStartNothing) {
    IoFixture f;
    f.bus.write8(kSiocnt, 0x81);
    EXPECT_FALSE(f.io.sio_busy);
    EXPECT_EQ(f.bus.read16(kSiocnt), 0x0081);
}

// ---- a plugged device ----

class FakeDevice final : public gba::GbaSerialDevice {
public:
    struct Write {
        u32 offset;
        u16 value;
        u16 mask;
        bool operator==(const Write&) const = default;
    };

    mutable std::vector<u32> reads;
    std::vector<Write> writes;
    u64 ticked = 0;
    int changes = 0;
    u32 next_event = 777;

    u16 read16(u32 offset) const override {
        reads.push_back(offset);
        return static_cast<u16>(0xA000 | offset);
    }
    void write16(u32 offset, u16 value, u16 mask) override { writes.push_back({offset, value, mask}); }
    void tick(u32 cycles) override { ticked += cycles; }
    u32 cycles_until_event() const override { return next_event; }
    void connection_changed() override { ++changes; }
};

// A device that keeps the default connection_changed.
class QuietDevice final : public gba::GbaSerialDevice {
public:
    u16 read16(u32) const override { return 0; }
    void write16(u32, u16, u16) override {}
    void tick(u32) override {}
    u32 cycles_until_event() const override { return kNoEvent; }
};

TEST(GbaSerialDevice, OwnsTheSerialRegisterWindow) {
    IoFixture f;
    FakeDevice dev;
    f.io.regs[0x128] = 0x55;
    f.io.regs[0x11E] = 0x34;
    f.io.regs[0x11F] = 0x12;
    f.io.set_serial_device(&dev);

    EXPECT_EQ(f.bus.read16(kIo + 0x128), 0xA128);
    EXPECT_EQ(f.bus.read8(kIo + 0x129), 0xA1) << "a byte read takes its lane of the even register";
    EXPECT_EQ(f.bus.read8(kIo + 0x134), 0x34);
    EXPECT_EQ(f.bus.read32(kIo + 0x11C) >> 16, 0x1234u) << "0x11E is outside the window";
    EXPECT_EQ(f.io.read32(0x11E), 0xA1201234u) << "each half of a word routes separately";
    EXPECT_EQ(f.bus.read16(kIo + 0x136), 0) << "0x136 is the register file's";

    f.bus.write16(kIo + 0x12A, 0xBEEF);
    f.bus.write8(kIo + 0x128, 0x12);
    f.bus.write8(kIo + 0x129, 0x34);
    f.bus.write32(kIo + 0x120, 0x11223344);
    f.bus.write16(kIo + 0x134, 0x8000);
    const std::vector<FakeDevice::Write> expect = {
        {0x12A, 0xBEEF, 0xFFFF}, {0x128, 0x0012, 0x00FF}, {0x128, 0x3400, 0xFF00},
        {0x120, 0x3344, 0xFFFF}, {0x122, 0x1122, 0xFFFF}, {0x134, 0x8000, 0xFFFF},
    };
    EXPECT_EQ(dev.writes, expect);
    EXPECT_EQ(f.io.regs[0x128], 0x55) << "the register file is not touched";
    EXPECT_EQ(f.io.regs[0x120], 0);
    EXPECT_FALSE(f.io.sio_busy);

    f.io.tick_sio(123);
    EXPECT_EQ(dev.ticked, 123u);
    EXPECT_EQ(f.io.cycles_until_next_sio_event(), 777u);

    dev.request_irq();
    EXPECT_EQ(f.io.if_reg(), 0x0080);
}

TEST(GbaSerialDevice, PluggingIntoAnotherConsoleThrows) {
    IoFixture first;
    IoFixture second;
    FakeDevice dev;
    first.io.set_serial_device(&dev);
    EXPECT_EQ(dev.changes, 1);
    EXPECT_EQ(dev.io, &first.io);

    try {
        second.io.set_serial_device(&dev);
        ADD_FAILURE() << "expected std::logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "serial device already belongs to a GBA");
    }
    EXPECT_EQ(second.io.serial_device, nullptr);
    EXPECT_EQ(dev.io, &first.io);
    EXPECT_EQ(dev.changes, 1);

    first.io.set_serial_device(&dev);  // its own console again: nothing
    EXPECT_EQ(dev.changes, 1);
    EXPECT_EQ(first.io.serial_device, &dev);
}

TEST(GbaSerialDevice, ReplacingAndUnpluggingNotifyBothDevices) {
    IoFixture f;
    FakeDevice a;
    FakeDevice b;
    f.bus.write16(kSiocnt, 0x4081);
    ASSERT_TRUE(f.io.sio_busy);
    f.io.set_serial_device(&a);
    EXPECT_FALSE(f.io.sio_busy) << "plugging cancels the device-less transfer";
    EXPECT_EQ(f.io.sio_countdown, 0u);

    f.io.set_serial_device(&b);
    EXPECT_EQ(a.io, nullptr);
    EXPECT_EQ(a.changes, 2);
    EXPECT_EQ(b.io, &f.io);
    EXPECT_EQ(b.changes, 1);

    f.io.set_serial_device(nullptr);
    EXPECT_EQ(b.io, nullptr);
    EXPECT_EQ(b.changes, 2);
    EXPECT_EQ(f.io.serial_device, nullptr);
    b.request_irq();  // unplugged: nothing
    EXPECT_EQ(f.io.if_reg(), 0);

    QuietDevice quiet;
    f.io.set_serial_device(&quiet);
    f.io.set_serial_device(nullptr);
    EXPECT_EQ(quiet.io, nullptr);
}

TEST(GbaSerialDevice, DestroyingEitherSideUnplugs) {
    IoFixture f;
    {
        FakeDevice dev;
        f.io.set_serial_device(&dev);
        f.io.sio_busy = true;
        f.io.sio_countdown = 5;
    }
    EXPECT_EQ(f.io.serial_device, nullptr);
    EXPECT_FALSE(f.io.sio_busy);
    EXPECT_EQ(f.io.sio_countdown, 0u);
    f.bus.write16(kSiocnt, 0x4081);
    EXPECT_TRUE(f.io.sio_busy) << "the device-less port is back";

    FakeDevice survivor;
    {
        auto console = std::make_unique<gba::GbaBus>();
        console->io.set_serial_device(&survivor);
    }
    EXPECT_EQ(survivor.io, nullptr);
    EXPECT_EQ(survivor.changes, 2) << "the console's teardown tells the device";
    f.io.set_serial_device(&survivor);
    EXPECT_EQ(survivor.io, &f.io);
}

}  // namespace
