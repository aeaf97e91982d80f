// The interpreter tests' fixture: a flat bus over a byte vector with fixed access cycles that
// records its timing calls, and a CPU that decodes one word and steps it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t::test {

inline constexpr u32 kRam = 0x0200'0000;  // where the flat bus's bytes live
inline constexpr u32 kRom = 0x0800'0000;  // where the tests' code runs (no bytes needed there)

// Little-endian bytes at [kRam, kRam + size); reads elsewhere give 0, writes elsewhere vanish.
// Data accesses cost `access_n` or `access_s`; fetches wait `code_n` or `code_s`; the prefetch
// model adds `prefetch_bonus` to what it is given. Timing calls are recorded (the first few).
class FlatBus final : public Bus {
public:
    struct CodeWait {
        u32 address;
        bool thumb;
        bool sequential;
    };
    struct Stall {
        int cycles;
        u32 pc;
        bool thumb;
    };

    int access_n = 1, access_s = 1, code_n = 0, code_s = 0, prefetch_bonus = 0;
    std::vector<u8> mem = std::vector<u8>(0x400);
    mutable std::array<CodeWait, 8> code_waits{};
    mutable int code_wait_count = 0;
    std::array<Stall, 8> stalls{};
    int stall_count = 0;

    u8 read8(u32 a) override { return in_range(a, 1) ? mem[a - kRam] : 0; }
    u16 read16(u32 a) override { return static_cast<u16>(read8(a) | (read8(a + 1) << 8)); }
    u32 read32(u32 a) override { return read16(a) | (u32{read16(a + 2)} << 16); }
    void write8(u32 a, u8 v) override {
        if (in_range(a, 1)) mem[a - kRam] = v;
    }
    void write16(u32 a, u16 v) override {
        write8(a, static_cast<u8>(v));
        write8(a + 1, static_cast<u8>(v >> 8));
    }
    void write32(u32 a, u32 v) override {
        write16(a, static_cast<u16>(v));
        write16(a + 2, static_cast<u16>(v >> 16));
    }
    int access_cycles(u32, u8, bool sequential) const override {
        return sequential ? access_s : access_n;
    }
    int code_wait(u32 address, bool thumb, bool sequential) const override {
        if (code_wait_count < static_cast<int>(code_waits.size()))
            code_waits[static_cast<std::size_t>(code_wait_count)] = {address, thumb, sequential};
        ++code_wait_count;
        return sequential ? code_s : code_n;
    }
    int prefetch_stall(int cycles, u32 pc, bool thumb) override {
        if (stall_count < static_cast<int>(stalls.size()))
            stalls[static_cast<std::size_t>(stall_count)] = {cycles, pc, thumb};
        ++stall_count;
        return cycles + prefetch_bonus;
    }

    void clear_log() {
        code_wait_count = 0;
        stall_count = 0;
    }

private:
    bool in_range(u32 a, u32 n) const { return a >= kRam && a - kRam + n <= mem.size(); }
};

// Packed NZCV for the flag columns of case tables.
inline constexpr u32 N = kPsrN, Z = kPsrZ, C = kPsrC, V = kPsrV;

inline u32 nzcv(const CPSR& p) { return pack_cpsr(p) & 0xF000'0000u; }

inline void set_nzcv(CPSR& p, u32 flags) {
    p.n = (flags >> 31) & 1u;
    p.z = (flags >> 30) & 1u;
    p.c = (flags >> 29) & 1u;
    p.v = (flags >> 28) & 1u;
}

// A CPU in SYS mode with every register tagged by its number and the banks tagged by slot, so
// that a value in the wrong place shows where it came from.
struct Cpu {
    FlatBus bus;
    CPUState s;
    u32 cycles = 0;

    Cpu() {
        for (u32 i = 0; i < 16; ++i) s.R[i] = 0x100 + i;
        for (u32 b = 0; b < kBankCount; ++b) {
            s.SP[b] = 0x5000 + b;
            s.LR[b] = 0x6000 + b;
            s.SPSR[b] = 0x10 + b;  // valid-looking modes, no flags
        }
        for (u32 i = 0; i < 5; ++i) {
            s.usr_r8_r12[i] = 0x700 + i;
            s.fiq_r8_r12[i] = 0x800 + i;
        }
        s.cpsr.mode = kModeSys;
    }

    void set_mode(u32 mode) { s.cpsr.mode = mode; }

    StepStatus run(const Instr& in) {
        s.R[15] = in.pc;
        return Interpreter::step(s, bus, in, &cycles);
    }
    StepStatus arm(u32 word, u32 pc = kRom) {
        s.thumb = 0;
        s.cpsr.t = 0;
        return run(ArmDecoder::decode(word, pc));
    }
    StepStatus thumb(u16 halfword, u32 pc = kRom) {
        s.thumb = 1;
        s.cpsr.t = 1;
        return run(ThumbDecoder::decode(halfword, pc));
    }

    u32 word_at(u32 a) { return bus.read32(a); }
    void put_word(u32 a, u32 v) { bus.write32(a, v); }
};

// Field-by-field equality of two register files, for "nothing else changed" checks.
inline void expect_same_state(const CPUState& a, const CPUState& b) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a.R[i], b.R[i]) << "R" << i;
    EXPECT_EQ(pack_cpsr(a.cpsr), pack_cpsr(b.cpsr));
    for (int i = 0; i < kBankCount; ++i) {
        EXPECT_EQ(a.SP[i], b.SP[i]) << "SP[" << i << "]";
        EXPECT_EQ(a.LR[i], b.LR[i]) << "LR[" << i << "]";
        EXPECT_EQ(a.SPSR[i], b.SPSR[i]) << "SPSR[" << i << "]";
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.usr_r8_r12[i], b.usr_r8_r12[i]) << "usr_r8_r12[" << i << "]";
        EXPECT_EQ(a.fiq_r8_r12[i], b.fiq_r8_r12[i]) << "fiq_r8_r12[" << i << "]";
    }
    EXPECT_EQ(a.thumb, b.thumb);
}

}  // namespace armv4t::test
