// tests/runtime/memory_test.cpp: the memory access bridge and access cycles
// (src/runtime/memory.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gba/bus.h"
#include "gba/bus_waits.h"
#include "runtime/runtime_internal.h"

namespace {

RuntimeWaitTable default_waits() {
    RuntimeWaitTable table{};
    gba::waits_reset(table);
    return table;
}

bool same_table(const RuntimeWaitTable& a, const RuntimeWaitTable& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Records the writes the bus reports and optionally swallows them.
class RecordingObserver final : public gba::BusWriteObserver {
public:
    struct Write {
        u8 region;
        u32 offset;
        u32 address;
        u8 size;
        u32 old_value;
        u32 new_value;
    };
    bool consume = false;
    std::vector<Write> writes;

    bool on_bus_write(u8 region, u32 offset, u32 address, u8 size, u32 old_value, u32 new_value) override {
        writes.push_back({region, offset, address, size, old_value, new_value});
        return consume;
    }
};

// One heap-allocated console made active for the test; the runtime's globals are put back
// afterwards so that tests do not see each other.
class RuntimeMemoryBridge : public ::testing::Test {
protected:
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();

    void SetUp() override {
        g_cpu = {};
        vantle::set_active_bus(bus.get());
    }
    void TearDown() override {
        vantle::set_active_bus(nullptr);
        g_runtime_bus_read_override = nullptr;
        g_runtime_shadow_tick = 0;
        g_cpu = {};
    }
};

using RuntimeMemoryBridgeNoBus = RuntimeMemoryBridge;

u32 read(u32 address, u32 width) {
    if (width == 1) return bus_read_u8(address);
    if (width == 2) return bus_read_u16(address);
    return bus_read_u32(address);
}

void write(u32 address, u32 value, u32 width) {
    if (width == 1) return bus_write_u8(address, value);
    if (width == 2) return bus_write_u16(address, value);
    bus_write_u32(address, value);
}

TEST_F(RuntimeMemoryBridge, RamAccessesReachTheBusArrays) {
    bus_write_u32(0x02000010, 0x11223344);
    bus_write_u16(0x03000020, 0xBEEF);
    bus_write_u8(0x03000031, 0x1AB);  // only the low byte is stored
    EXPECT_EQ(bus->ewram[0x10], 0x44);
    EXPECT_EQ(bus->ewram[0x13], 0x11);
    EXPECT_EQ(bus->iwram[0x20], 0xEF);
    EXPECT_EQ(bus->iwram[0x21], 0xBE);
    EXPECT_EQ(bus->iwram[0x31], 0xAB);
    EXPECT_EQ(bus->iwram[0x32], 0x00);

    // Mirrors: EWRAM repeats every 256 KiB, IWRAM every 32 KiB.
    EXPECT_EQ(bus_read_u32(0x02040010), 0x11223344u);
    EXPECT_EQ(bus_read_u32(0x02FC0010), 0x11223344u);
    EXPECT_EQ(bus_read_u16(0x03FF8020), 0xBEEFu);
    EXPECT_EQ(bus_read_u8(0x03008031), 0xABu);
}

TEST_F(RuntimeMemoryBridge, UpperVramMirrorsTheObjectTiles) {
    bus_write_u32(0x0601FFFC, 0xCAFEF00D);
    EXPECT_EQ(bus->vram[0x17FFC], 0x0D);
    EXPECT_EQ(bus_read_u32(0x06017FFC), 0xCAFEF00Du);
    EXPECT_EQ(bus_read_u16(0x0603FFFE), 0xCAFEu);
}

struct RamEndCase {
    const char* what;
    u32 address;
    u32 width;
    u32 first_offset;  // where the low byte lives in the array
};

// A halfword or word at a misaligned address is the aligned unit, as on the console's bus, so
// the last units of an array are served in place and never touch the memory that follows it.
constexpr RamEndCase kRamEnds[] = {
    {"EWRAM word at 0x3FFFC fits", 0x0203FFFC, 4, 0x3FFFC},
    {"EWRAM word at 0x3FFFD is the word at 0x3FFFC", 0x0203FFFD, 4, 0x3FFFC},
    {"EWRAM word at 0x3FFFE is the word at 0x3FFFC", 0x0203FFFE, 4, 0x3FFFC},
    {"EWRAM word at 0x3FFFF is the word at 0x3FFFC", 0x0203FFFF, 4, 0x3FFFC},
    {"EWRAM halfword at 0x3FFFE fits", 0x0203FFFE, 2, 0x3FFFE},
    {"EWRAM halfword at 0x3FFFF is the halfword at 0x3FFFE", 0x0203FFFF, 2, 0x3FFFE},
    {"EWRAM byte at 0x3FFFF", 0x0203FFFF, 1, 0x3FFFF},
    {"IWRAM word at 0x7FFFE is the word at 0x7FFFC", 0x03007FFE, 4, 0x7FFC},
    {"IWRAM word at 0x7FFFD is the word at 0x7FFFC", 0x03007FFD, 4, 0x7FFC},
    {"IWRAM halfword at 0x7FFF is the halfword at 0x7FFE", 0x03007FFF, 2, 0x7FFE},
    {"IWRAM mirror word at its end", 0x03FFFFFE, 4, 0x7FFC},
};

TEST_F(RuntimeMemoryBridge, UnitsAtTheEndOfRamStayInsideTheArray) {
    for (const auto& c : kRamEnds) {
        SCOPED_TRACE(c.what);
        const bool ew = (c.address >> 24) == 0x02;
        u8* mem = ew ? bus->ewram : bus->iwram;
        const u32 mask = ew ? gba::GbaBus::kEwramBytes - 1 : gba::GbaBus::kIwramBytes - 1;
        std::memset(bus->ewram, 0, sizeof bus->ewram);
        std::memset(bus->iwram, 0, sizeof bus->iwram);
        std::memset(bus->palette, 0xEE, sizeof bus->palette);  // what lies behind IWRAM in the bus
        for (u32 k = 0; k < 4; ++k) mem[(c.first_offset + k) & mask] = static_cast<u8>(0xA0 + k);
        if (ew) std::memset(bus->iwram, 0xDD, 4);  // what lies behind EWRAM in the bus

        const u32 expect = 0xA3A2A1A0u & (c.width == 4 ? 0xFFFFFFFFu : c.width == 2 ? 0xFFFFu : 0xFFu);
        EXPECT_EQ(read(c.address, c.width), expect);

        write(c.address, 0x5A6B7C8D, c.width);
        for (u32 k = 0; k < c.width; ++k)
            EXPECT_EQ(mem[(c.first_offset + k) & mask], static_cast<u8>(0x5A6B7C8D >> (8 * k))) << "byte " << k;
        EXPECT_EQ(bus->palette[0], 0xEE);
        if (ew) {
            EXPECT_EQ(bus->iwram[0], 0xDD);
        }
    }
}

TEST_F(RuntimeMemoryBridge, WriteObserverSeesEveryRamStore) {
    RecordingObserver observer;
    bus->write_observer = &observer;
    bus->ewram[0x100] = 0x78;
    bus->ewram[0x101] = 0x56;

    bus_write_u16(0x02000100, 0x1234);
    bus_write_u32(0x03000040, 0xCAFEF00D);
    bus_write_u8(0x03000043, 0x99);
    ASSERT_EQ(observer.writes.size(), 3u);
    EXPECT_EQ(observer.writes[0].region, gba::kObserveEwram);
    EXPECT_EQ(observer.writes[0].offset, 0x100u);
    EXPECT_EQ(observer.writes[0].size, 2);
    EXPECT_EQ(observer.writes[0].old_value, 0x5678u);
    EXPECT_EQ(observer.writes[0].new_value, 0x1234u);
    EXPECT_EQ(observer.writes[1].region, gba::kObserveIwram);
    EXPECT_EQ(observer.writes[1].address, 0x03000040u);
    EXPECT_EQ(observer.writes[2].size, 1);
    EXPECT_EQ(bus_read_u32(0x03000040), 0x99FEF00Du);  // reads see the stored bytes too

    // A consuming observer keeps RAM unchanged: the store never bypasses it.
    observer.consume = true;
    bus_write_u32(0x02000100, 0xFFFFFFFF);
    EXPECT_EQ(bus->ewram[0x100], 0x34);
    bus->write_observer = nullptr;
}

struct ContextCase {
    const char* what;
    u32 pc;
    u32 cpsr;
    u32 address;
    bool expect_bios_readable;
};

constexpr ContextCase kContexts[] = {
    {"RAM read from cartridge THUMB code", 0x08000100, ARM_PSR_T | ARM_MODE_USR, 0x02000000, false},
    {"RAM read from BIOS code", 0x00003FFF, ARM_MODE_SVC, 0x03000000, true},
    {"I/O read just past the BIOS", 0x00004000, ARM_MODE_SYS, 0x04000000, false},
    {"cartridge read from IWRAM code", 0x03000200, ARM_PSR_T | ARM_MODE_IRQ, 0x08000000, false},
};

TEST_F(RuntimeMemoryBridge, AccessesHandTheBusThePcAndInstructionSet) {
    for (const auto& c : kContexts) {
        SCOPED_TRACE(c.what);
        bus->cpu_pc = 0xFFFFFFFF;
        bus->bios_readable = !c.expect_bios_readable;
        bus->cpu_thumb = (c.cpsr & ARM_PSR_T) == 0;
        g_cpu.R[15] = c.pc;
        g_cpu.cpsr = c.cpsr;
        bus_read_u16(c.address);
        EXPECT_EQ(bus->cpu_pc, c.pc);
        EXPECT_EQ(bus->bios_readable, c.expect_bios_readable);
        EXPECT_EQ(bus->cpu_thumb, (c.cpsr & ARM_PSR_T) != 0);
    }
}

TEST_F(RuntimeMemoryBridge, OpenBusReadsUseTheSynchronisedPc) {
    // The bus answers an unmapped read with the instruction being prefetched after R[15].
    static u8 rom[0x200] = {};
    rom[0x104] = 0x34;
    rom[0x105] = 0x12;
    bus->set_rom(rom, sizeof rom);
    g_cpu.R[15] = 0x08000100;
    g_cpu.cpsr = ARM_PSR_T | ARM_MODE_USR;
    EXPECT_EQ(bus_read_u32(0x01000000), 0x12341234u);
}

struct EpochCase {
    const char* what;
    bool is_write;
    u32 address;
    bool expect_bump;
};

constexpr EpochCase kEpochs[] = {
    {"EWRAM read", false, 0x02000000, false},
    {"IWRAM read", false, 0x03000000, false},
    {"BIOS read", false, 0x00000100, false},
    {"cartridge read outside the GPIO port", false, 0x08000100, false},
    {"cartridge read of the GPIO port", false, 0x080000C4, true},
    {"cartridge mirror read of the GPIO port", false, 0x0A0000CB, true},
    {"I/O read", false, 0x04000004, true},
    {"palette read", false, 0x05000000, true},
    {"open-bus read below the RAM", false, 0x00004000, true},
    {"save-memory read", false, 0x0E000000, true},
    {"read above the address space", false, 0x10000000, true},
    {"EWRAM write", true, 0x02000000, true},
    {"IWRAM write", true, 0x03000000, true},
    {"I/O write", true, 0x04000000, true},
    {"VRAM write", true, 0x06000000, true},
};

TEST_F(RuntimeMemoryBridge, AccessesThatCanDisturbAnIdleLoopBumpTheEpoch) {
    for (const auto& c : kEpochs) {
        SCOPED_TRACE(c.what);
        const u64 before = vantle::clock_state().idle_disturb_epoch;
        if (c.is_write) {
            bus_write_u16(c.address, 0);
        } else {
            bus_read_u16(c.address);
        }
        EXPECT_EQ(vantle::clock_state().idle_disturb_epoch - before, c.expect_bump ? 1u : 0u);
    }
}

TEST_F(RuntimeMemoryBridge, IoReadsAreRecordedForIdleDetection) {
    bus->io.regs[0x06] = 0x5A;
    g_cpu.R[15] = 0x08000200;
    EXPECT_EQ(bus_read_u8(0x04000006), 0x5Au);
    EXPECT_EQ(vantle::runtime_state().console.last_mmio_read_addr, 0x04000006u);
    EXPECT_EQ(vantle::runtime_state().console.last_mmio_read_width, 1u);
    EXPECT_EQ(vantle::runtime_state().console.last_mmio_read_pc, 0x08000200u);

    g_cpu.R[15] = 0x03000010;
    bus_read_u32(0x04000004);
    EXPECT_EQ(vantle::runtime_state().console.last_mmio_read_width, 4u);
    EXPECT_EQ(vantle::runtime_state().console.last_mmio_read_pc, 0x03000010u);

    bus_read_u16(0x02000000);  // RAM reads leave the record alone
    EXPECT_EQ(vantle::runtime_state().console.last_mmio_read_addr, 0x04000004u);
}

TEST_F(RuntimeMemoryBridge, IoWritesGoThroughTheBusAndRetimeTheWaitTable) {
    // WAITCNT: the bus clears bits 13 and 15 and re-derives the wait table, which is the
    // runtime's global one while the bus is active.
    bus_write_u16(0x04000204, 0xFFFF);
    EXPECT_EQ(bus_read_u16(0x04000204), 0x5FFFu);
    bus_write_u16(0x04000204, 0x4317);
    EXPECT_EQ(g_runtime_waits.N16[8], 3);
    EXPECT_EQ(g_runtime_waits.S32[0xC], 17);
    EXPECT_EQ(g_runtime_waits.prefetch_on, 1u);
}

TEST_F(RuntimeMemoryBridge, ReadOverrideReplacesTheValueOnlyWhenItSaysSo) {
    bus->ewram[0] = 0x21;
    static u32 seen[4];
    static int result;
    g_runtime_bus_read_override = [](u32 pc, u32 address, u32 width, u32 value, u32* out) {
        seen[0] = pc, seen[1] = address, seen[2] = width, seen[3] = value;
        *out = 0xDEAD;
        return result;
    };
    g_cpu.R[15] = 0x08000400;

    result = 0;
    EXPECT_EQ(bus_read_u16(0x02000000), 0x21u);  // the copy was written but not taken
    EXPECT_EQ(seen[0], 0x08000400u);
    EXPECT_EQ(seen[1], 0x02000000u);
    EXPECT_EQ(seen[2], 2u);
    EXPECT_EQ(seen[3], 0x21u);

    result = 1;
    EXPECT_EQ(bus_read_u8(0x02000000), 0xDEADu);
    EXPECT_EQ(seen[2], 1u);
}

struct CyclesCase {
    const char* what;
    u32 address;
    u32 width;
    int sequential;
    u32 expect;
};

constexpr CyclesCase kCycles[] = {
    {"IWRAM word", 0x03000000, 4, 0, 1},
    {"EWRAM halfword", 0x02000000, 2, 0, 3},
    {"EWRAM word", 0x02000000, 4, 1, 6},
    {"cartridge wait state 0, sequential halfword", 0x08000000, 2, 1, 3},
    {"cartridge wait state 2, non-sequential word", 0x0C000000, 4, 0, 14},
    {"save memory word is one 8-bit access", 0x0E000000, 4, 1, 5},
    {"width is taken modulo 256", 0x02000000, 0x104, 0, 6},
    {"above the address space", 0x10000000, 4, 0, 1},
};

TEST_F(RuntimeMemoryBridge, MemCyclesAreTheActiveBusAccessCycles) {
    for (const auto& c : kCycles) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runtime_mem_cycles(c.address, c.width, c.sequential), c.expect);
    }
}

TEST_F(RuntimeMemoryBridgeNoBus, WithoutABusReadsAreZeroWritesVanishAndAccessesCostOne) {
    bus->ewram[0] = 0x77;
    vantle::set_active_bus(nullptr);
    for (const u32 address : {0x02000000u, 0x03000000u, 0x04000000u, 0x08000000u, 0x00000000u}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(bus_read_u32(address), 0u);
        bus_write_u32(address, 0x12345678);
        EXPECT_EQ(runtime_mem_cycles(address, 4, 0), 1u);
        EXPECT_EQ(runtime_mem_cycles(address, 2, 1), 1u);
    }
    EXPECT_EQ(bus->ewram[0], 0x77);
    EXPECT_EQ(bus->iwram[0], 0x00);
}

TEST_F(RuntimeMemoryBridge, ActivationPublishesTheRamAndBindsTheWaitTable) {
    EXPECT_EQ(g_runtime_ram_code_ram[0], bus->ewram);
    EXPECT_EQ(g_runtime_ram_code_ram[1], bus->iwram);
    ASSERT_NE(g_runtime_ram_code_view, nullptr);
    EXPECT_EQ(g_runtime_ram_code_ram_view, g_runtime_ram_code_view);
    EXPECT_EQ(g_runtime_ram_code_view(0x03000010, 4), bus->iwram + 0x10);
    EXPECT_EQ(vantle::active_bus(), bus.get());
    EXPECT_EQ(gba::GbaBus::wait_table_owner(), bus.get());
    EXPECT_EQ(bus->waits, &g_runtime_waits);

    bus_write_u16(0x04000204, 0x4317);
    vantle::set_active_bus(nullptr);
    EXPECT_EQ(vantle::active_bus(), nullptr);
    EXPECT_EQ(g_runtime_ram_code_ram[0], nullptr);
    EXPECT_EQ(g_runtime_ram_code_ram[1], nullptr);
    EXPECT_EQ(g_runtime_ram_code_ram_view, nullptr);
    ASSERT_NE(g_runtime_ram_code_view, nullptr);
    EXPECT_EQ(g_runtime_ram_code_view(0x03000010, 4), nullptr);
    EXPECT_EQ(gba::GbaBus::wait_table_owner(), nullptr);
    // The bus keeps the timings its registers set; the runtime falls back to power-on values.
    EXPECT_EQ(bus->waits, &bus->own_waits);
    EXPECT_EQ(bus->own_waits.N16[8], 3);
    EXPECT_TRUE(same_table(g_runtime_waits, default_waits()));
}

TEST_F(RuntimeMemoryBridge, SwitchingConsolesHandsEachItsOwnTimings) {
    auto other = std::make_unique<gba::GbaBus>();
    bus_write_u16(0x04000204, 0x4317);
    vantle::set_active_bus(other.get());
    EXPECT_EQ(bus->waits, &bus->own_waits);
    EXPECT_EQ(bus->own_waits.N16[8], 3);
    EXPECT_EQ(g_runtime_waits.N16[8], 4);  // the other console's power-on timing
    bus_write_u32(0x02000000, 0xABCD);
    EXPECT_EQ(other->ewram[0], 0xCD);
    EXPECT_EQ(bus->ewram[0], 0x00);

    vantle::set_active_bus(bus.get());
    EXPECT_EQ(g_runtime_waits.N16[8], 3);
    EXPECT_EQ(other->waits, &other->own_waits);
}

// Cartridge wait state 0 with prefetch on (WAITCNT 0x4000): a halfword every 3 cycles. The
// model itself is tested in bus_waits_test.cpp; here generated code's entry reaches it on the
// runtime's table, which the bus shares.
TEST_F(RuntimeMemoryBridge, PrefetchStallDeltaMovesTheSharedBuffer) {
    bus_write_u16(0x04000204, 0x4000);
    g_runtime_waits.prefetch_head = 0;
    EXPECT_EQ(runtime_prefetch_stall_delta(10, 0x08000100, 0), 1 - 8) << "three halfwords ahead";
    EXPECT_EQ(g_runtime_waits.prefetch_head, 0x0800010Eu);
    EXPECT_EQ(g_runtime_waits.prefetch_buffered, 1u);
    // A jump by the next instruction: its fetch finds one halfword and waits 1 cycle for the
    // second, then the buffer empties (nothing was in progress).
    EXPECT_EQ(bus->prefetch_stall(0, (0x08000104 + 4) | 1, false), 1 - 6) << "the bus sees the same buffer";
    EXPECT_EQ(g_runtime_waits.prefetch_buffered, 0u);
}

TEST_F(RuntimeMemoryBridge, PrefetchStallDeltaIsZeroOffTheCartridgeOrWithPrefetchOff) {
    bus_write_u16(0x04000204, 0x4000);
    g_runtime_waits.prefetch_head = 0x1234;
    for (const u32 pc : {0x03000100u, 0x02000000u, 0x00000100u, 0x0E000000u, 0x07FFFFFCu}) {
        SCOPED_TRACE(pc);
        EXPECT_EQ(runtime_prefetch_stall_delta(10, pc, 0), 0);
    }
    bus_write_u16(0x04000204, 0x0000);
    g_runtime_waits.prefetch_head = 0x1234;
    EXPECT_EQ(runtime_prefetch_stall_delta(10, 0x08000100, 0), 0);
    EXPECT_EQ(g_runtime_waits.prefetch_head, 0x1234u);
}

TEST_F(RuntimeMemoryBridge, PrefetchStallDeltaInShadowModeLeavesTheHead) {
    bus_write_u16(0x04000204, 0x4000);
    g_runtime_waits.prefetch_head = 0;
    g_runtime_shadow_tick = 1;
    EXPECT_EQ(runtime_prefetch_stall_delta(10, 0x08000100, 0), 1 - 8);
    EXPECT_EQ(g_runtime_waits.prefetch_head, 0u);
    EXPECT_EQ(g_runtime_waits.prefetch_buffered, 0u);
}

struct MulCase {
    u32 operand;
    int is_signed;
    u32 extra;
    u32 expect;
};

constexpr MulCase kMul[] = {
    {0x000000FF, 0, 0, 1}, {0x00000100, 0, 0, 2}, {0x00000100, 1, 0, 2}, {0x0000FFFF, 0, 1, 3},
    {0x00FFFFFF, 0, 0, 3}, {0x01000000, 0, 2, 6}, {0xFFFFFF80, 1, 0, 1}, {0xFFFFFF80, 0, 0, 4},
    {0xFFFF8000, 1, 0, 2}, {0xFF800000, 1, 1, 4}, {0x80000000, 1, 0, 4}, {0x00000000, 1, 0, 1},
};

TEST(RuntimeMulCycles, CountsTheMultiplierBytesUntilTheRestIsSignOrZero) {
    for (const auto& c : kMul) {
        SCOPED_TRACE(testing::Message() << std::hex << c.operand << (c.is_signed ? " signed" : " unsigned"));
        EXPECT_EQ(runtime_mul_cycles(c.operand, c.is_signed, c.extra), c.expect);
    }
}

}  // namespace
