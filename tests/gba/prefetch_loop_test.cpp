// The cartridge prefetch buffer seen through the interpreter on a console bus: a THUMB loop in
// ROM (one instruction that varies, three adds, a branch back), run under WAITCNT 3/1 with the
// buffer off and on. Per iteration without the buffer: ldr from IWRAM 2 + N16 3 + 1, each add
// 1 + S16 1, the branch 3 + S16 1 + N16 3 + S16 1.
#include <gtest/gtest.h>

#include <vector>

#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "bus_fixture.h"

namespace {

constexpr u32 kRom = 0x0800'0000;

struct LoopCase {
    const char* what;
    u16 first;     // the instruction at the loop head
    u32 r1;        // its data address
    u16 waitcnt;
    u32 per_iteration;
};

// With the buffer on, the load's 2 cycles (access and internal cycle) fetch the next opcode
// ahead (1 cycle instead of 1 + N16) and half of the one after (1 cycle instead of 2); plain
// code and cartridge data leave it nothing to do.
constexpr LoopCase kLoops[] = {
    {"plain loop, buffer off", 0x46C0, 0, 0x0014, 2 + 3 * 2 + 8},
    {"plain loop, buffer on: no idle cycle, nothing fetched ahead", 0x46C0, 0, 0x4014, 2 + 3 * 2 + 8},
    {"load from IWRAM, buffer off", 0x6808, 0x0300'0000, 0x0014, 6 + 3 * 2 + 8},
    {"load from IWRAM, buffer on", 0x6808, 0x0300'0000, 0x4014, (6 - 3) + (2 - 1) + 2 * 2 + 8},
    {"load from ROM, buffer off", 0x6808, kRom + 0x100, 0x0014, 2 + 3 + 6 + 3 * 2 + 8},
    {"load from ROM, buffer on: the load takes the bus", 0x6808, kRom + 0x100, 0x4014, 2 + 3 + 6 + 3 * 2 + 8},
};

TEST(PrefetchLoop, CyclesPerIterationOfAStraightRomLoop) {
    for (const auto& c : kLoops) {
        SCOPED_TRACE(c.what);
        BusFixture f;
        f.load_counting_rom(0x200);
        const u16 code[] = {c.first, 0x3201, 0x3201, 0x3201, 0xE7FA};  // ...; adds r2, #1 x3; b head
        for (u32 i = 0; i < 5; ++i) {
            f.rom[2 * i] = static_cast<u8>(code[i]);
            f.rom[2 * i + 1] = static_cast<u8>(code[i] >> 8);
        }
        f.bus.write16(0x0400'0204, c.waitcnt);
        armv4t::CPUState s;
        s.thumb = 1;
        s.cpsr.t = 1;
        s.R[15] = kRom;
        s.R[1] = c.r1;
        std::vector<u32> iterations;
        u32 total = 0;
        for (int step = 0; step < 5 * 8; ++step) {
            const u32 pc = s.R[15];
            const u16 half = static_cast<u16>(f.rom[pc - kRom] | (f.rom[pc - kRom + 1] << 8));
            u32 cycles = 0;
            armv4t::Interpreter::step(s, f.bus, armv4t::ThumbDecoder::decode(half, pc), &cycles);
            total += cycles;
            if (s.R[15] == kRom) {
                iterations.push_back(total);
                total = 0;
            }
        }
        ASSERT_EQ(iterations.size(), 8u);
        for (const u32 n : iterations) EXPECT_EQ(n, c.per_iteration);
    }
}

}  // namespace
