#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gba/audio.h"
#include "gba/io.h"
#include "gba/ppu.h"
#include "io_fixture.h"

namespace {

// ---- keypad ----

struct KeyCase {
    const char* what;
    u16 host;
    u16 synth;
    bool blocked;
    u16 expect;
};

constexpr KeyCase kKeyCases[] = {
    {"host presses A", 0x3FE, 0x3FF, false, 0x3FE},
    {"host half blocked hides A", 0x3FE, 0x3FF, true, 0x3FF},
    {"blocked host half leaves synthesized select", 0x3FE, 0x3FB, true, 0x3FB},
    {"either half presses a key", 0x3FE, 0x3FD, false, 0x3FC},
    {"bits above the ten keys are dropped", 0xFC00, 0xFFFF, false, 0x000},
};

TEST(GbaIoKeypad, HalvesCombineActiveLow) {
    for (const KeyCase& c : kKeyCases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        EXPECT_EQ(f.bus.read16(0x04000130), 0x3FF);  // nothing pressed at power-on
        f.io.set_keyinput(c.host);
        f.io.set_synthesized_keyinput(c.synth);
        f.io.set_host_keys_blocked(c.blocked);
        EXPECT_EQ(f.bus.read16(0x04000130), c.expect);
        EXPECT_EQ(f.bus.read32(0x04000130) & 0xFFFF, c.expect);
    }
}

TEST(GbaIoKeypad, UnblockingRestoresTheHostHalf) {
    IoFixture f;
    f.io.set_keyinput(0x3F7);
    f.io.set_host_keys_blocked(true);
    EXPECT_EQ(f.bus.read16(0x04000130), 0x3FF);
    f.io.set_host_keys_blocked(false);
    EXPECT_EQ(f.bus.read16(0x04000130), 0x3F7);
}

// ---- register writes with side effects ----

struct WriteCase {
    const char* what;
    u32 preset_offset;  // register set directly before the write (0 = none)
    u16 preset;
    u8 size;
    u32 offset;
    u32 value;
    u32 check_offset;
    u8 check_size;
    u32 expect;  // stored register value afterwards
};

constexpr WriteCase kWriteCases[] = {
    {"IF: a 1 acknowledges only its bit", 0x202, 0x0007, 2, 0x202, 0x0004, 0x202, 2, 0x0003},
    {"IF: a byte write acknowledges in its lane", 0x202, 0x0107, 1, 0x203, 0x01, 0x202, 2, 0x0007},
    {"IF: a word write at IE sets IE and acknowledges IF", 0x202, 0x00FF, 4, 0x200, 0x000F2001, 0x200, 4,
     0x00F02001},
    {"KEYINPUT ignores 16-bit writes", 0, 0, 2, 0x130, 0x0000, 0x130, 2, 0x03FF},
    {"KEYINPUT ignores 0xFFFF", 0, 0, 2, 0x130, 0xFFFF, 0x130, 2, 0x03FF},
    {"KEYINPUT ignores byte writes", 0, 0, 1, 0x131, 0x00, 0x130, 2, 0x03FF},
    {"DISPSTAT keeps its status flags", 0x004, 0x0005, 2, 0x004, 0xFFFF, 0x004, 2, 0xFFFD},
    {"VCOUNT ignores 16-bit writes", 0, 0, 2, 0x006, 0x1234, 0x006, 2, 0x0000},
    {"SOUNDCNT_H drops the FIFO reset bits", 0, 0, 2, 0x082, 0xFFFF, 0x082, 2, 0x77FF},
    {"SOUNDCNT word splits into L and masked H", 0, 0, 4, 0x080, 0xFFFF1234, 0x080, 4, 0x77FF1234},
    {"sound registers are stored", 0, 0, 2, 0x062, 0xA5C3, 0x062, 2, 0xA5C3},
    {"SOUNDBIAS powers on at 0x200", 0, 0, 1, 0x060, 0x00, 0x088, 2, 0x0200},
    {"POSTFLG byte keeps bit 0", 0, 0, 1, 0x300, 0xFF, 0x300, 1, 0x01},
    {"16-bit write at POSTFLG stores both bytes", 0, 0, 2, 0x300, 0x8001, 0x300, 2, 0x8001},
    {"plain register stores a word", 0, 0, 4, 0x008, 0x12345678, 0x008, 4, 0x12345678},
    {"last halfword of the file is writable", 0, 0, 2, 0x3FE, 0xBEEF, 0x3FE, 2, 0xBEEF},
};

void write_sized(gba::GbaBus& bus, u8 size, u32 offset, u32 value) {
    const u32 address = 0x04000000 + offset;
    if (size == 1) bus.write8(address, static_cast<u8>(value));
    if (size == 2) bus.write16(address, static_cast<u16>(value));
    if (size == 4) bus.write32(address, value);
}

TEST(GbaIoRegisters, WritesApplyTheirSideEffects) {
    for (const bool with_audio : {true, false}) {
        for (const WriteCase& c : kWriteCases) {
            SCOPED_TRACE(std::string(c.what) + (with_audio ? " (sound unit)" : " (no sound unit)"));
            IoFixture f;
            if (!with_audio) f.io.audio = nullptr;
            // Switched on, as a game switches the sound unit on before it writes the channel
            // registers (which ignore writes while it is off).
            f.bus.write16(0x04000084, 0x0080);
            if (c.preset_offset != 0) {
                f.io.regs[c.preset_offset] = static_cast<u8>(c.preset);
                f.io.regs[c.preset_offset + 1] = static_cast<u8>(c.preset >> 8);
            }
            write_sized(f.bus, c.size, c.offset, c.value);
            const u32 stored = c.check_size == 1   ? f.io.regs[c.check_offset]
                               : c.check_size == 2 ? f.reg16(c.check_offset)
                                                   : f.reg32(c.check_offset);
            EXPECT_EQ(stored, c.expect);
            EXPECT_EQ(f.io.unhandled_count, 0u);
        }
    }
}

TEST(GbaIoRegisters, HaltcntByteRequestsHalt) {
    IoFixture f;
    f.bus.write16(0x04000300, 0x0000);
    EXPECT_FALSE(f.io.halted) << "a 16-bit write at POSTFLG is no HALT request";
    f.bus.write8(0x04000301, 0x80);  // STOP: treated as HALT
    EXPECT_TRUE(f.io.halted);
    EXPECT_EQ(f.io.regs[0x301], 0x80);
}

TEST(GbaIoRegisters, SoundFifoWordsReachTheSoundUnit) {
    IoFixture f;
    f.bus.write32(0x040000A0, 0x11223344);
    f.bus.write32(0x040000A4, 0x55667788);
    f.bus.write32(0x040000A4, 0x55667788);
    EXPECT_EQ(f.bus.audio.debug_fifo_state(0).count, 1);
    EXPECT_EQ(f.bus.audio.debug_fifo_state(1).count, 2);
    EXPECT_EQ(f.bus.audio.fifo[0].words[0], 0x11223344u);
}

// ---- reads ----

struct DispstatCase {
    const char* what;
    u32 line;
    u32 dot;
    u16 vcount;
    u16 stored;
    u16 expect;
};

constexpr DispstatCase kDispstatCases[] = {
    {"visible line, drawing", 10, 100, 10, 0x2000, 0x2000},
    {"line 160 is VBlank", 160, 0, 160, 0x0000, 0x0001},
    {"line 159 is not VBlank", 159, 0, 159, 0x0000, 0x0000},
    {"dot 252 is HBlank", 5, 252, 5, 0x0000, 0x0002},
    {"dot 251 is not HBlank", 5, 251, 5, 0x0000, 0x0000},
    {"VCount setting matches", 42, 0, 42, 0x2A38, 0x2A3C},
    {"stored flag bits are replaced", 0, 0, 0, 0x0107, 0x0100},
    {"all three at once", 200, 300, 200, 0xC818, 0xC81F},
};

TEST(GbaIoRead, DispstatFlagsComeFromThePictureUnit) {
    for (const DispstatCase& c : kDispstatCases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        gba::GbaPpu ppu;
        ppu.line = c.line;
        ppu.dot = c.dot;
        ppu.vcount = c.vcount;
        f.io.ppu = &ppu;
        f.io.regs[4] = static_cast<u8>(c.stored);
        f.io.regs[5] = static_cast<u8>(c.stored >> 8);
        EXPECT_EQ(f.bus.read16(0x04000004), c.expect);
        EXPECT_EQ(f.bus.read8(0x04000004), c.expect & 0xFF);
        EXPECT_EQ(f.bus.read32(0x04000004), c.expect | (u32{c.vcount} << 16));
        EXPECT_EQ(f.io.dispstat(), c.stored) << "the accessor gives the stored register";
    }
}

TEST(GbaIoRead, DispstatWriteThenReadAtVBlank) {
    IoFixture f;
    gba::GbaPpu ppu;
    f.io.ppu = &ppu;
    f.bus.write16(0x04000004, 0xFFFF);
    EXPECT_EQ(f.io.dispstat(), 0xFFF8);
    ppu.line = 160;
    EXPECT_EQ(f.bus.read16(0x04000004) & 1, 1);
}

TEST(GbaIoRead, VcountWithoutPictureUnit) {
    IoFixture f;
    f.io.regs[6] = 0x55;
    EXPECT_EQ(f.bus.read16(0x04000006), 0) << "no picture unit: the 16-bit read gives 0";
    EXPECT_EQ(f.bus.read8(0x04000006), 0x55) << "the byte read gives the stored byte";
    gba::GbaPpu ppu;
    ppu.vcount = 0x9A;
    f.io.ppu = &ppu;
    EXPECT_EQ(f.bus.read16(0x04000006), 0x9A);
    EXPECT_EQ(f.bus.read8(0x04000006), 0x9A);
}

TEST(GbaIoRead, PostflgByteReadsBitZero) {
    IoFixture f;
    f.bus.write16(0x04000300, 0xFFFF);
    EXPECT_EQ(f.bus.read8(0x04000300), 1);
    EXPECT_EQ(f.bus.read16(0x04000300), 0xFFFF);
}

// ---- accesses beyond the register file ----

TEST(GbaIoUnhandled, AccessesBeyondTheFileAreCountedAndDropped) {
    IoFixture f;
    f.io.regs[0x3FF] = 0x77;
    EXPECT_EQ(f.io.read16(0x3FF), 0);
    EXPECT_EQ(f.io.unhandled_count, 1u);
    EXPECT_EQ(f.io.read8(0x3FF), 0x77);
    EXPECT_EQ(f.io.unhandled_count, 1u);
    EXPECT_EQ(f.io.read32(0x3FE), 0u);
    EXPECT_EQ(f.io.unhandled_count, 2u);

    f.io.write16(0x3FF, 0x1234);
    f.io.write32(0x3FD, 0x12345678);
    f.io.write8(0x400, 0x12);
    EXPECT_EQ(f.io.regs[0x3FF], 0x77);
    EXPECT_EQ(f.io.unhandled_count, 5u);

    f.io.write8(0x410, 0xFF);  // the BIOS's boot write: not an unhandled access
    EXPECT_EQ(f.io.unhandled_count, 5u);

    EXPECT_EQ(f.bus.read16(0x04000400), 0);
    EXPECT_EQ(f.bus.read32(0x04FFFFFC), 0u);
    EXPECT_EQ(f.io.unhandled_count, 7u);
}

TEST(GbaIoUnhandled, OffsetsNearTheTopOfTheAddressSpaceDoNotWrap) {
    IoFixture f;
    EXPECT_EQ(f.io.read32(0xFFFFFFFE), 0u);
    EXPECT_EQ(f.io.read16(0xFFFFFFFF), 0);
    f.io.write32(0xFFFFFFFD, 0xFFFFFFFF);
    f.io.write16(0xFFFFFFFF, 0xFFFF);
    EXPECT_EQ(f.io.unhandled_count, 4u);
    EXPECT_EQ(f.reg32(0), 0u);
}

// The warning switch and its key set are process-wide and read once, so each check runs in
// a fresh process.
class GbaIoDiagnostics : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int count_lines_containing(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(GbaIoDiagnostics, VerboseWarningsReportEachKindOnceUpTo64) {
    EXPECT_EXIT(
        {
            setenv("VANTLE_VERBOSE_IO_WARNINGS", "1", 1);
            IoFixture f;
            ::testing::internal::CaptureStderr();
            for (u32 k = 0; k < 65; ++k) f.io.read16(0x400 + 2 * k);
            for (u32 k = 0; k < 10; ++k) f.io.read16(0x400);  // already reported
            f.io.write16(0x500, 1);                            // new kind, past the limit
            const std::string err = ::testing::internal::GetCapturedStderr();
            std::fprintf(stderr, "lines=%d suppressed=%d first=%d count=%llu\n",
                         count_lines_containing(err, "[gba:io] unhandled "),
                         count_lines_containing(err, "[gba:io] further unhandled-I/O warnings suppressed; "
                                                     "the aggregate io_unhandled counter remains available\n"),
                         count_lines_containing(err, "[gba:io] unhandled R2 @ 0x04000400 = 0x0 pc=0x"),
                         static_cast<unsigned long long>(f.io.unhandled_count));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "lines=64 suppressed=1 first=1 count=76");
}

TEST_F(GbaIoDiagnostics, QuietWithoutTheSwitch) {
    EXPECT_EXIT(
        {
            unsetenv("VANTLE_VERBOSE_IO_WARNINGS");
            IoFixture f;
            ::testing::internal::CaptureStderr();
            f.io.read16(0x400);
            const std::string err = ::testing::internal::GetCapturedStderr();
            std::fprintf(stderr, "bytes=%zu\n", err.size());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "bytes=0");
}

TEST_F(GbaIoDiagnostics, CaptureRingKeepsTheNewestWrites) {
    EXPECT_EXIT(
        {
            setenv("VANTLE_MMIO_CAP", "1", 1);
            IoFixture f;
            const u64 total = 0x40005;
            for (u64 i = 0; i < total - 2; ++i) f.io.write8(0x010, static_cast<u8>(i));
            f.bus.write32(0x04000008, 0xCAFEF00D);  // one entry, not three
            f.bus.write16(0x0400000C, 0xBEEF);
            gba::MmioCapEntry out[10];
            u64 first = 0;
            const u64 copied = f.io.mmio_cap_query(0, 10, out, first);
            gba::MmioCapEntry last[4];
            u64 last_first = 0;
            const u64 tail = f.io.mmio_cap_query(total - 2, 4, last, last_first);
            std::fprintf(stderr,
                         "total=%llx oldest=%llu copied=%llu first=%llu e0=%08x/%x/%u tail=%llu %08x/%x/%u "
                         "%08x/%x/%u\n",
                         static_cast<unsigned long long>(f.io.mmio_cap_total()),
                         static_cast<unsigned long long>(f.io.mmio_cap_oldest()),
                         static_cast<unsigned long long>(copied), static_cast<unsigned long long>(first),
                         out[0].address, out[0].value, out[0].size, static_cast<unsigned long long>(tail),
                         last[0].address, last[0].value, last[0].size, last[1].address, last[1].value,
                         last[1].size);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "total=40005 oldest=5 copied=10 first=5 e0=04000010/5/1 tail=2 04000008/cafef00d/4 0400000c/beef/2");
}

// Two consoles in one process: each block keeps its own ring and its own set of reported kinds.
TEST_F(GbaIoDiagnostics, EachBlockKeepsItsOwnRingAndWarnings) {
    EXPECT_EXIT(
        {
            setenv("VANTLE_MMIO_CAP", "1", 1);
            setenv("VANTLE_VERBOSE_IO_WARNINGS", "1", 1);
            IoFixture one;
            IoFixture two;
            one.io.write8(0x010, 1);
            one.io.write8(0x010, 2);
            two.io.write16(0x012, 0xBEEF);
            gba::MmioCapEntry out[2];
            u64 first = 0;
            const u64 copied = two.io.mmio_cap_query(0, 2, out, first);
            ::testing::internal::CaptureStderr();
            one.io.read16(0x400);
            two.io.read16(0x400);
            const std::string err = ::testing::internal::GetCapturedStderr();
            std::fprintf(stderr, "totals=%llu/%llu copied=%llu e0=%08x/%x warnings=%d\n",
                         static_cast<unsigned long long>(one.io.mmio_cap_total()),
                         static_cast<unsigned long long>(two.io.mmio_cap_total()),
                         static_cast<unsigned long long>(copied), out[0].address, out[0].value,
                         count_lines_containing(err, "[gba:io] unhandled R2 @ 0x04000400"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "totals=2/1 copied=1 e0=04000012/beef warnings=2");
}

TEST_F(GbaIoDiagnostics, CaptureOffCopiesNothing) {
    EXPECT_EXIT(
        {
            unsetenv("VANTLE_MMIO_CAP");
            unsetenv("VANTLE_MMIO_DUMP");
            IoFixture f;
            f.io.write8(0x010, 1);
            gba::MmioCapEntry out[2];
            u64 first = 99;
            const u64 copied = f.io.mmio_cap_query(7, 2, out, first);
            std::fprintf(stderr, "on=%d total=%llu copied=%llu first=%llu\n", f.io.mmio_cap_enabled() ? 1 : 0,
                         static_cast<unsigned long long>(f.io.mmio_cap_total()),
                         static_cast<unsigned long long>(copied), static_cast<unsigned long long>(first));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "on=0 total=0 copied=0 first=7");
}

// ---- interrupts ----

struct IrqCase {
    const char* what;
    u16 ie;
    u16 iflags;
    u16 ime;
    bool pending;
};

constexpr IrqCase kIrqCases[] = {
    {"enabled and requested", 0x0001, 0x0001, 1, true},
    {"master enable off", 0x0001, 0x0001, 0, false},
    {"requested but not enabled", 0x0002, 0x0001, 1, false},
    {"only IME bit 0 counts", 0x0001, 0x0001, 0xFFFE, false},
    {"any overlap is enough", 0x3FFF, 0x2000, 1, true},
};

TEST(GbaIoIrq, PendingNeedsEnableRequestAndMaster) {
    for (const IrqCase& c : kIrqCases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        f.bus.write16(0x04000200, c.ie);
        f.bus.write16(0x04000208, c.ime);
        f.io.request_irq(c.iflags);
        EXPECT_EQ(f.io.irq_pending(), c.pending);
        EXPECT_EQ(f.io.ie(), c.ie);
        EXPECT_EQ(f.io.if_reg(), c.iflags);
        EXPECT_EQ(f.io.ime(), (c.ime & 1) != 0);
    }
}

TEST(GbaIoIrq, RequestsAccumulateAndAcknowledgeClearsThem) {
    IoFixture f;
    f.bus.write16(0x04000200, 0xFFFF);
    f.bus.write16(0x04000208, 1);
    f.io.request_irq(gba::GbaIo::kIrqVBlank);
    f.io.request_irq(gba::GbaIo::kIrqSerial);
    EXPECT_EQ(f.bus.read16(0x04000202), 0x0081);
    f.bus.write16(0x04000202, 0x0001);
    EXPECT_TRUE(f.io.irq_pending());
    f.bus.write16(0x04000202, 0x0080);
    EXPECT_FALSE(f.io.irq_pending());
    EXPECT_EQ(f.io.if_reg(), 0);
}

TEST(GbaIoIrq, KeypadControlNeverRaisesAnInterrupt) {
    IoFixture f;
    f.bus.write16(0x04000132, 0xC3FF);  // IRQ on any key
    f.io.set_keyinput(0x000);
    EXPECT_EQ(f.io.if_reg(), 0);
    EXPECT_EQ(f.bus.read16(0x04000132), 0xC3FF);
}

// ---- affine reference points ----

struct AffineCase {
    const char* what;
    u8 size;
    u32 offset;
    int latch;  // 0 = BG2, 1 = BG3
    bool x;
    bool y;
};

constexpr AffineCase kAffineCases[] = {
    {"BG2X low byte", 1, 0x028, 0, true, false},
    {"BG2X top byte", 1, 0x02B, 0, true, false},
    {"BG2Y first byte", 1, 0x02C, 0, false, true},
    {"BG2Y upper halfword", 2, 0x02E, 0, false, true},
    {"BG3X halfword", 2, 0x038, 1, true, false},
    {"BG3Y word", 4, 0x03C, 1, false, true},
    {"BG2X and BG2Y are separate words", 4, 0x028, 0, true, false},
};

TEST(GbaIoAffine, ReferencePointWritesReloadTheLatch) {
    for (const AffineCase& c : kAffineCases) {
        SCOPED_TRACE(c.what);
        IoFixture f;
        gba::GbaPpu ppu;
        f.io.ppu = &ppu;
        write_sized(f.bus, c.size, c.offset, 0x01020304);
        const gba::GbaPpu::AffineLatch& hit = ppu.affine_latch[c.latch];
        const gba::GbaPpu::AffineLatch& other = ppu.affine_latch[1 - c.latch];
        EXPECT_EQ(hit.x_reload_pending, c.x ? 1 : 0);
        EXPECT_EQ(hit.y_reload_pending, c.y ? 1 : 0);
        EXPECT_EQ(other.x_reload_pending + other.y_reload_pending, 0);
        EXPECT_EQ(f.io.regs[c.offset], 0x04) << "the register is stored as well";
    }
}

TEST(GbaIoAffine, OtherRegistersAndNoPictureUnitTellNobody) {
    IoFixture f;
    gba::GbaPpu ppu;
    f.io.ppu = &ppu;
    f.bus.write32(0x04000020, 0xFFFFFFFF);  // BG2PA/PB
    f.bus.write16(0x04000030, 0xFFFF);      // BG3PA
    EXPECT_EQ(ppu.affine_latch[0].x_reload_pending + ppu.affine_latch[1].x_reload_pending, 0);
    f.io.ppu = nullptr;
    f.bus.write32(0x04000028, 0x100);
    EXPECT_EQ(f.reg32(0x028), 0x100u);
}

}  // namespace
