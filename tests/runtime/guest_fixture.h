// Shared pieces of the runtime tests: test doubles of the self-heal layer's entry points, a
// small BIOS dispatch table whose vectors run test-provided code, hand-written functions in
// the generated-code form with their dispatch table, a console made active as the session
// host does it, and a fresh runtime for every test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gba/bios.h"
#include "gba/bus.h"
#include "gba/ppu.h"
#include "runtime/hooks.h"
#include "runtime/runtime_internal.h"

// What the self-heal doubles were asked, and how they answer.
struct SelfHealDoubles {
    struct Bridge {
        u32 pc;
        u32 thumb;
        u32 stop_pc;
        u64 max_instructions;
    };
    std::vector<u32> misses;  // runtime_dispatch_miss targets, as given
    std::vector<std::pair<u32, int>> overlay_queries;
    int overlay_answer = 0;
    int healed_runs = 0;  // runs of the healed function dispatch was given
    std::vector<Bridge> bridges;
    u32 forced_steps = 0;
    std::function<void()> on_forced_step;  // runs as the interpreted instruction
};
extern SelfHealDoubles g_selfheal;

// The fixture BIOS table holds ARM entries at the SWI vector 0x08 and the IRQ vector 0x18,
// which run these (nothing when empty), and a THUMB entry at 0x100 that records "bios_0100".
extern std::function<void()> g_bios_swi_vector;
extern std::function<void()> g_bios_irq_vector;

namespace fixture {

// Guest addresses of the hand-written functions (all in the program below).
constexpr u32 kIwramStatic = 0x03000100;    // ARM: a static entry for RAM code
constexpr u32 kPair = 0x08000100;           // one address, an ARM and a THUMB function
constexpr u32 kWithMid = 0x08000200;        // THUMB, with a mid-function entry at +4
constexpr u32 kForm = 0x08000400;           // THUMB, the generated form (see guest_fixture.cpp)
constexpr u32 kFormCallee = 0x08000500;     // THUMB: r0 += 100; bx lr
constexpr u32 kFormTarget = 0x08000600;     // THUMB: records its arrival
constexpr u32 kSpin = 0x08000700;           // ARM: add r0, r0, #1; b spin
constexpr u32 kPing = 0x08000800;           // ARM: dispatches kPong while the countdown lasts
constexpr u32 kPong = 0x08000900;           // ARM: dispatches kPing
constexpr u32 kUserIrqHandler = 0x08000A00; // ARM: runs g_user_irq_handler

// A function ran: its name and the resume pc it found at entry (it clears the pc, as
// generated functions do at their labels).
struct Entered {
    std::string fn;
    u32 resume_pc;
};
extern std::vector<Entered> g_entered;
std::vector<std::string> entered_names();
// Every entry counts; g_entered records them only while g_record_entries is set.
extern u64 g_entry_count;
extern bool g_record_entries;

extern std::function<void()> g_user_irq_handler;
extern u32 g_spin_entries;

// The ping-pong chain: dispatches left, and the lowest and highest frame addresses seen.
extern u64 g_chain_left;
extern uintptr_t g_chain_low;
extern uintptr_t g_chain_high;

// The program holding the functions above, for runtime_select_native_program.
extern const RuntimeNativeProgram kProgram;

}  // namespace fixture

// A fresh runtime record and interface globals, the self-heal doubles installed and every
// fixture value back at its start; no console active.
void reset_runtime();

// One console, built and lent to the runtime as the session host does: bus and picture unit
// on the heap, DMA through the bus, the I/O block reading the picture unit's counters.
// With a BIOS image marked loaded (all zero): BIOS addresses dispatch to the table above, as
// they do for a program built with a generated BIOS; a test of a direct start clears it.
struct Console {
    gba::GbaBios bios;
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    std::unique_ptr<gba::GbaPpu> ppu = std::make_unique<gba::GbaPpu>();
    gba::GbaIo& io = bus->io;

    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Raises IF bits with IE and IME set, so the interrupt line is up.
    void raise_irq(u16 bits);
    void write16(u32 offset, u16 value) { io.write16(offset, value); }
};

// A runtime test: fresh globals before and after.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { reset_runtime(); }
    void TearDown() override { reset_runtime(); }
};
