// The reference interpreter's register file: the runtime's guest register file with the status
// unpacked into fields and a copy of the THUMB bit. A plain value owned by its user (the
// self-heal bridge keeps one on its stack); used on the emulation thread only.
#pragma once

#include "common/types.h"

namespace armv4t {

// Mode numbers of the status register's low five bits.
enum Mode : u8 {
    kModeUsr = 0x10,
    kModeFiq = 0x11,
    kModeIrq = 0x12,
    kModeSvc = 0x13,
    kModeAbt = 0x17,
    kModeUnd = 0x1B,
    kModeSys = 0x1F,
};

// Bank slots of SP, LR and SPSR. USR, SYS and every invalid mode value share bank 0.
enum Bank : u8 {
    kBankUsr = 0,
    kBankFiq = 1,
    kBankIrq = 2,
    kBankSvc = 3,
    kBankAbt = 4,
    kBankUnd = 5,
};
inline constexpr int kBankCount = 6;

constexpr u32 bank_of_mode(u32 mode) {
    constexpr u8 kBankOfMode[11] = {1, 2, 3, 0, 0, 0, 4, 0, 0, 0, 5};  // modes 0x11..0x1B
    return (mode >= 0x11 && mode <= 0x1B) ? kBankOfMode[mode - 0x11] : 0;
}

// USR and SYS, the two modes without an SPSR.
constexpr bool mode_has_no_spsr(u32 mode) {
    return mode < 32 && ((0x8001'0000u >> mode) & 1u) != 0;
}

// The unpacked program status. The architectural (packed) form is N 31, Z 30, C 29, V 28,
// I 7, F 6, T 5, mode 4-0; this processor implements no other bits, so they pack as zero.
struct CPSR {
    u32 n : 1 = 0;
    u32 z : 1 = 0;
    u32 c : 1 = 0;
    u32 v : 1 = 0;
    u32 i : 1 = 0;  // IRQ disabled
    u32 f : 1 = 0;  // FIQ disabled
    u32 t : 1 = 0;  // THUMB state
    u32 mode : 5 = 0;
};

inline constexpr u32 kPsrN = 0x8000'0000u;
inline constexpr u32 kPsrZ = 0x4000'0000u;
inline constexpr u32 kPsrC = 0x2000'0000u;
inline constexpr u32 kPsrV = 0x1000'0000u;
inline constexpr u32 kPsrI = 0x0000'0080u;
inline constexpr u32 kPsrF = 0x0000'0040u;
inline constexpr u32 kPsrT = 0x0000'0020u;
inline constexpr u32 kPsrMode = 0x0000'001Fu;

constexpr u32 pack_cpsr(const CPSR& p) {
    return (u32{p.n} << 31) | (u32{p.z} << 30) | (u32{p.c} << 29) | (u32{p.v} << 28) |
           (u32{p.i} << 7) | (u32{p.f} << 6) | (u32{p.t} << 5) | u32{p.mode};
}

constexpr CPSR unpack_cpsr(u32 packed) {
    CPSR p;
    p.n = (packed >> 31) & 1u;
    p.z = (packed >> 30) & 1u;
    p.c = (packed >> 29) & 1u;
    p.v = (packed >> 28) & 1u;
    p.i = (packed >> 7) & 1u;
    p.f = (packed >> 6) & 1u;
    p.t = (packed >> 5) & 1u;
    p.mode = packed & kPsrMode;
    return p;
}

// Fields in the order of the runtime's ArmCpuState, with the status unpacked and `thumb` added.
// The banked slot of the current mode is stale while that mode is current: the live values are
// in R. While FIQ is current usr_r8_r12 holds the other modes' R8-R12; otherwise fiq_r8_r12
// holds FIQ's.
struct CPUState {
    u32 R[16] = {};          // R15 = address of the current instruction
    CPSR cpsr;
    u32 SP[kBankCount] = {};    // banked R13 by bank number
    u32 LR[kBankCount] = {};    // banked R14 by bank number
    u32 SPSR[kBankCount] = {};  // packed saved status by bank number; bank 0 is an ordinary slot
    u32 usr_r8_r12[5] = {};
    u32 fiq_r8_r12[5] = {};
    u8 thumb = 0;            // equal to cpsr.t; every operation that changes T changes both
};

}  // namespace armv4t
