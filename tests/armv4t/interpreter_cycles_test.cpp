// Cycle counts: base cycles, data accesses, the register-shift cycle, pipeline refills, fetch
// waits and the prefetch-stall correction, on a bus whose costs are all different so that each
// term shows: data N 3 / S 2, fetch wait N 5 / S 1.
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace armv4t::test {
namespace {

Cpu timed_cpu() {
    Cpu cpu;
    cpu.bus.access_n = 3;
    cpu.bus.access_s = 2;
    cpu.bus.code_n = 5;
    cpu.bus.code_s = 1;
    return cpu;
}

struct CycleCase {
    const char* what;
    bool thumb;
    u32 word;
    u32 mode;
    u32 r1, r2;
    u32 cycles;
    int stall_calls;
    int first_stall_x;    // the cycles handed to prefetch_stall first
    u32 first_stall_pc;   // added to pc: bit 0 marks the cartridge bus taken, bit 1 a
                          // sequential fetch after the data (common/wait_table.h)
};

constexpr u32 kArmJump = 4 | 1;    // a jump is asked at the next instruction, bus taken
constexpr u32 kThumbJump = 2 | 1;

// Fetch: 1 when sequential, 5 after a transfer or multiply; refill: 5 + 1.
constexpr CycleCase kCases[] = {
    {"add: base + sequential fetch", false, 0xE081'0002, kModeSys, 0, 0, 2, 0, 0, 0},
    {"add with a register shift: one more", false, 0xE081'0312, kModeSys, 0, 0, 3, 0, 0, 0},
    {"mov pc: refill and two more", false, 0xE1A0'F001, kModeSys, kRom + 0x100, 0, 10, 1, 0, kArmJump},
    {"movs pc, lr from SVC: exception return", false, 0xE1B0'F00E, kModeSvc, 0, 0, 10, 1, 0, kArmJump},
    {"b: base 3 and refill", false, 0xEA00'0000, kModeSys, 0, 0, 10, 1, 0, kArmJump},
    {"THUMB bl.hi: no refill", true, 0xF000, kModeSys, 0, 0, 2, 0, 0, 0},
    {"THUMB bl.lo: refill", true, 0xF800, kModeSys, 0, 0, 10, 1, 0, kThumbJump},
    {"ldr: access, base 2, non-sequential fetch", false, 0xE591'0000, kModeSys, kRam, 0, 10, 1, 4, 0},
    {"str", false, 0xE581'0000, kModeSys, kRam, 0, 9, 1, 3, 0},
    {"ldr pc: the access, then the jump", false, 0xE591'F000, kModeSys, kRam, 0, 18, 2, 4, 0},
    {"ldr from the cartridge area: its bus is taken", false, 0xE591'0000, kModeSys, kRom, 0, 10, 1, 4, 1},
    {"ldmia of three: N + S + S", false, 0xE891'001C, kModeSys, kRam, 0, 14, 1, 8, 0},
    {"stmia of three", false, 0xE881'001C, kModeSys, kRam, 0, 13, 1, 7, 0},
    {"ldmia of the empty list loads pc", false, 0xE891'0000, kModeSys, kRam, 0, 18, 2, 4, 0},
    {"stmia of the empty list", false, 0xE881'0000, kModeSys, kRam, 0, 9, 1, 3, 0},
    {"swp: two accesses and the internal cycle, sequential fetch", false, 0xE101'0092, kModeSys, kRam, 0, 9, 1,
     7, 2},
    {"mul by 0x100: two multiplier cycles", false, 0xE000'0291, kModeSys, 7, 0x100, 8, 1, 2, 0},
    {"swi", false, 0xEF00'0000, kModeSys, 0, 0, 4, 0, 0, 0},
    {"failed condition", false, 0x0A00'0000, kModeSys, 0, 0, 2, 0, 0, 0},
    {"THUMB ldr immediate", true, 0x6808, kModeSys, kRam, 0, 10, 1, 4, 0},
};

TEST(InterpCycles, CountsByInstructionKind) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu = timed_cpu();
        cpu.set_mode(c.mode);
        cpu.s.R[1] = c.r1;
        cpu.s.R[2] = c.r2;
        cpu.s.R[14] = kRom + 0x40;
        const u32 pc = c.thumb ? kRom + 2 : kRom;
        c.thumb ? cpu.thumb(static_cast<u16>(c.word), pc) : cpu.arm(c.word, pc);
        EXPECT_EQ(cpu.cycles, c.cycles);
        ASSERT_EQ(cpu.bus.stall_count, c.stall_calls);
        if (c.stall_calls > 0) {
            EXPECT_EQ(cpu.bus.stalls[0].cycles, c.first_stall_x);
            EXPECT_EQ(cpu.bus.stalls[0].pc, pc + c.first_stall_pc);
            EXPECT_EQ(cpu.bus.stalls[0].thumb, c.thumb);
        }
    }
}

TEST(InterpCycles, RefillFetchesInTheNewState) {
    Cpu cpu = timed_cpu();
    cpu.s.R[0] = 0x0800'0101;
    cpu.arm(0xE12F'FF10);  // BX R0
    ASSERT_EQ(cpu.bus.code_wait_count, 3);
    const FlatBus::CodeWait expected[3] = {
        {kRom, false, true}, {0x0800'0100, true, false}, {0x0800'0100, true, true}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const FlatBus::CodeWait& got = cpu.bus.code_waits[static_cast<std::size_t>(i)];
        EXPECT_EQ(got.address, expected[i].address);
        EXPECT_EQ(got.thumb, expected[i].thumb);
        EXPECT_EQ(got.sequential, expected[i].sequential);
    }
}

TEST(InterpCycles, PrefetchStallCorrectsTheCount) {
    struct StallCase {
        const char* what;
        u32 word;
        u32 cycles;  // with the prefetch model taking 2 cycles off each call
    };
    constexpr StallCase kStallCases[] = {
        {"ldr", 0xE591'0000, 8},
        {"swp: one correction for the whole access", 0xE101'0092, 7},
        {"mul", 0xE000'0291, 6},
        {"b: the jump's correction", 0xEA00'0000, 8},
    };
    for (const auto& c : kStallCases) {
        SCOPED_TRACE(c.what);
        Cpu cpu = timed_cpu();
        cpu.bus.prefetch_bonus = -2;
        cpu.s.R[1] = kRam;
        cpu.s.R[2] = 0x100;
        cpu.arm(c.word);
        EXPECT_EQ(cpu.cycles, c.cycles);
    }
}

TEST(InterpCycles, SwapAsksTheStallOnceForReadWriteAndInternalCycle) {
    Cpu cpu = timed_cpu();
    cpu.s.R[1] = kRam;
    cpu.arm(0xE141'0092);  // SWPB
    ASSERT_EQ(cpu.bus.stall_count, 1);
    EXPECT_EQ(cpu.bus.stalls[0].cycles, 3 + 3 + 1);
}

// Without a cycle count the bus sees the same data-timing and prefetch calls (its prefetch
// model keeps state) but no fetch waits, and the state ends the same.
TEST(InterpCycles, NullCountSkipsOnlyTheFetchWaits) {
    constexpr u32 kWords[] = {0xE591'0000, 0xE101'0092, 0xE891'001C, 0xE000'0291, 0xEA00'0000,
                              0xE591'F000};
    for (u32 word : kWords) {
        SCOPED_TRACE(testing::Message() << std::hex << word);
        Cpu counted = timed_cpu();
        Cpu silent = timed_cpu();
        for (Cpu* cpu : {&counted, &silent}) {
            cpu->s.R[1] = kRam;
            cpu->s.R[2] = 0x100;
            cpu->s.R[15] = kRom;
        }
        const Instr in = ArmDecoder::decode(word, kRom);
        const StepStatus a = Interpreter::step(counted.s, counted.bus, in, &counted.cycles);
        const StepStatus b = Interpreter::step(silent.s, silent.bus, in, nullptr);
        EXPECT_EQ(a, b);
        expect_same_state(silent.s, counted.s);
        EXPECT_EQ(silent.bus.code_wait_count, 0);
        ASSERT_EQ(silent.bus.stall_count, counted.bus.stall_count);
        for (int i = 0; i < silent.bus.stall_count; ++i)
            EXPECT_EQ(silent.bus.stalls[static_cast<std::size_t>(i)].cycles,
                      counted.bus.stalls[static_cast<std::size_t>(i)].cycles);
    }
}

// A bus whose timings all change when one address is written, as the console's do when WAITCNT
// is: fetch waits N 5 / S 1 become 9 / 4, data accesses 3 / 2 become 7 / 6, and the prefetch
// model starts taking 4 cycles off.
class RetimingBus final : public Bus {
public:
    static constexpr u32 kTrigger = kRam + 0x204;
    bool retimed = false;

    u8 read8(u32) override { return 0; }
    u16 read16(u32) override { return 0; }
    u32 read32(u32) override { return 0; }
    void write8(u32 a, u8) override { note(a); }
    void write16(u32 a, u16) override { note(a); }
    void write32(u32 a, u32) override { note(a); }
    int access_cycles(u32, u8, bool sequential) const override {
        return (sequential ? 2 : 3) + (retimed ? 4 : 0);
    }
    int code_wait(u32, bool, bool sequential) const override {
        return retimed ? (sequential ? 4 : 9) : (sequential ? 1 : 5);
    }
    int prefetch_stall(int cycles, u32, bool) override { return retimed ? cycles - 4 : cycles; }

private:
    void note(u32 a) { retimed = retimed || a == kTrigger; }
};

// The store that changes the timings is charged wholly under the old ones: its own fetch, its
// data cycles and the prefetch running during them. Generated code charges the same way.
TEST(InterpCycles, AStoreThatRetimesTheBusPaysTheOldTimings) {
    struct RetimeCase {
        const char* what;
        bool thumb;
        u32 word;
        u32 base;
        u32 cycles;
    };
    constexpr u32 kAt = RetimingBus::kTrigger;
    constexpr RetimeCase kRetimeCases[] = {
        {"str", false, 0xE581'2000, kAt, 9},
        {"strh", false, 0xE1C1'20B0, kAt, 9},
        {"strb with an offset", false, 0xE5C1'2001, kAt - 1, 9},
        {"THUMB strh", true, 0x800A, kAt, 9},
        {"stmia whose last word retimes: N 3 + S 2", false, 0xE881'000C, kAt - 4, 11},
        {"stmia of the empty list", false, 0xE881'0000, kAt, 9},
        {"swp: read and write, sequential fetch", false, 0xE101'3092, kAt, 9},
    };
    for (const auto& c : kRetimeCases) {
        SCOPED_TRACE(c.what);
        RetimingBus bus;
        CPUState s;
        s.cpsr.mode = kModeSys;
        s.thumb = c.thumb ? 1 : 0;
        s.cpsr.t = s.thumb;
        s.R[1] = c.base;
        s.R[15] = kRom;
        const Instr in = c.thumb ? ThumbDecoder::decode(static_cast<u16>(c.word), kRom)
                                 : ArmDecoder::decode(c.word, kRom);
        u32 cycles = 0;
        Interpreter::step(s, bus, in, &cycles);
        EXPECT_TRUE(bus.retimed);
        EXPECT_EQ(cycles, c.cycles);
    }
}

}  // namespace
}  // namespace armv4t::test
