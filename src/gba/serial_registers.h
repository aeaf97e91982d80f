// The serial port's register offsets in the I/O block and the SIOCNT/RCNT bits that the
// port itself, the link cable and the wireless adapter all read.
#pragma once

#include "common/types.h"

namespace gba::serial {

constexpr u32 kSiodata32 = 0x120;  // also SIOMULTI0 (low half) and SIOMULTI1 (high half)
constexpr u32 kSiomulti0 = 0x120;
constexpr u32 kSiomulti1 = 0x122;
constexpr u32 kSiomulti3 = 0x126;
constexpr u32 kSiocnt = 0x128;
constexpr u32 kSiomltSend = 0x12A;
constexpr u32 kRcnt = 0x134;

constexpr u16 kInternalClock = 1u << 0;
constexpr u16 kFastClock = 1u << 1;
constexpr u16 kSi = 1u << 2;
constexpr u16 kSo = 1u << 3;
constexpr u16 kStart = 1u << 7;
constexpr u16 kLength32 = 1u << 12;
constexpr u16 kMultiMode = 1u << 13;
constexpr u16 kModeBits = 0x3000;
constexpr u16 kIrqEnable = 1u << 14;

constexpr u16 kRcntGeneral = 1u << 15;
constexpr u16 kRcntModeBits = 0xC000;

}  // namespace gba::serial
