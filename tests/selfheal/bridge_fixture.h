// A console made active with a small hand-assembled ARM cartridge, for running guest code
// through the dispatch-miss path and the interpreter bridge. One native entry exists at
// kNativeEntry so that "reached native code" can be observed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "selfheal/selfheal.h"

namespace bridge_fixture {

constexpr u32 kRom = 0x08000000;
constexpr u32 kNativeEntry = 0x08008000;

// ARM encodings used by the fixtures.
constexpr u32 kMovR0_1 = 0xE3A00001;     // mov r0, #1
constexpr u32 kAddR0_1 = 0xE2800001;     // add r0, r0, #1
constexpr u32 kBxLr = 0xE12FFF1E;        // bx lr
constexpr u32 kMovPcR1 = 0xE1A0F001;     // mov pc, r1
constexpr u32 kMovPcR2 = 0xE1A0F002;     // mov pc, r2
constexpr u32 kMovPcLr = 0xE1A0F00E;     // mov pc, lr
constexpr u32 kBranchSelf = 0xEAFFFFFE;  // b .
constexpr u32 kSwi0 = 0xEF000000;        // swi 0
constexpr u32 kUndefined = 0xE7F000F0;   // permanently undefined

// An ARM branch (with link when `link`) from `from` to `to`.
constexpr u32 branch(u32 from, u32 to, bool link = false) {
    const u32 offset = ((to - (from + 8)) >> 2) & 0x00FFFFFF;
    return (link ? 0xEB000000u : 0xEA000000u) | offset;
}

struct Console {
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    std::unique_ptr<gba::GbaPpu> ppu = std::make_unique<gba::GbaPpu>();
    std::vector<u8> rom = std::vector<u8>(0x10000, 0);

    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Writes one ARM word into the cartridge at a guest address.
    void put(u32 address, u32 word);
    // Sets up the register file to run ARM code in system mode.
    void start_at(u32 pc, u32 lr);
};

}  // namespace bridge_fixture
