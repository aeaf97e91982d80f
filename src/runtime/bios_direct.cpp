// The BIOS of a direct start. The interrupt code is the console BIOS's own: the vector
// branches to a stub that pushes R0-R3, R12 and LR on the IRQ stack, calls the handler whose
// address is at 0x03007FFC (read through its mirror 0x03FFFFFC) with R0 = 0x04000000 and LR at
// the exit, which pops them and returns with SUBS PC, LR, #4. Its instruction words run in the
// reference interpreter, so the stub costs what those instructions cost anywhere else.
//
// IntrWait (and VBlankIntrWait, which is IntrWait with R0 = R1 = 1) sets IME; with R0 = 1 it
// first clears R1's flags in the BIOS interrupt-flags halfword at 0x03007FF8. Then, with IME off
// around the test, it looks for one of R1's flags there: found, it clears what it found and
// returns; else it halts at its wait address and tests again once woken (the program's handler
// sets the flags). While it waits R1 holds the flags waited for and R3 the return address
// (bit 0 = THUMB), as BIOS code keeps its state in registers: both survive the handler, whose
// entry saves R0-R3. Halt and Stop write HALTCNT. Guest thread only.
#include "runtime/bios_direct.h"

#include "armv4t/arm_decoder.h"
#include "armv4t/interpreter.h"
#include "gba/bios.h"
#include "gba/bus.h"
#include "runtime/guest_access_bus.h"
#include "runtime/interp_state.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

struct BiosWord {
    u32 address;
    u32 word;
};

constexpr BiosWord kIrqCode[] = {
    {0x0018, 0xEA000042},  // b 0x128
    {0x0128, 0xE92D500F},  // stmfd sp!, {r0-r3, r12, lr}
    {0x012C, 0xE3A00301},  // mov r0, #0x04000000
    {0x0130, 0xE28FE000},  // add lr, pc, #0
    {0x0134, 0xE510F004},  // ldr pc, [r0, #-4]
    {0x0138, 0xE8BD500F},  // ldmfd sp!, {r0-r3, r12, lr}
    {0x013C, 0xE25EF004},  // subs pc, lr, #4
};
constexpr u32 kIrqVector = 0x0018;
constexpr u32 kIrqExit = 0x0138;
constexpr u32 kIntrWaitHalt = 0x0340;  // where the emulated IntrWait halts between its tests

constexpr u32 kIme = 0x04000208;
constexpr u32 kHaltcnt = 0x04000301;
constexpr u32 kBiosIrqFlags = 0x03007FF8;
// One test of the flags (IME off, read, clear, IME on, branch) and the halt that follows.
constexpr u32 kIntrWaitTestCycles = 14;

const u32* irq_word(u32 pc) {
    for (const BiosWord& w : kIrqCode)
        if (w.address == pc) return &w.word;
    return nullptr;
}

// Steps the stub from R15 until it leaves it (the handler's call, the exception return) or an
// interrupt is entered at the end of one of its instructions.
void run_irq_code() {
    GuestAccessBus access{active_bus()};
    armv4t::CPUState s;
    while (const u32* word = irq_word(g_cpu.R[15])) {
        if (g_runtime_insn_trace != 0) runtime_insn_fp();
        load_arm_cpu_into_interp(g_cpu, s);
        const armv4t::Instr in = armv4t::ArmDecoder::decode(*word, s.R[15]);
        const u32 mode_before = s.cpsr.mode;
        u32 cycles = 1;
        const armv4t::StepStatus status = armv4t::Interpreter::step(s, access, in, &cycles);
        store_interp_into_arm_cpu(s, g_cpu);
        if (status == armv4t::StepStatus::exception_return) runtime_note_interpreted_exception_return(mode_before);
        const u64 irqs_before = g_runtime_irq_entries;
        runtime_tick(cycles);
        if (status == armv4t::StepStatus::exception_return || g_runtime_irq_entries != irqs_before) return;
    }
}

void return_to_caller() {
    const u32 back = g_cpu.R[3];
    g_cpu.R[3] = 0;
    g_cpu.cpsr = (back & 1u) != 0 ? (g_cpu.cpsr | ARM_PSR_T) : (g_cpu.cpsr & ~ARM_PSR_T);
    store_guest_pc(back & ~1u);
}

// One test of the flags: returns to the caller once one of R1's flags is set, else halts.
void intr_wait_test() {
    bus_write_u16(kIme, 0);
    const u32 flags = bus_read_u16(kBiosIrqFlags);
    const u32 found = flags & g_cpu.R[1];
    if (found != 0) bus_write_u16(kBiosIrqFlags, flags & ~found);
    bus_write_u16(kIme, 1);
    if (found != 0) {
        return_to_caller();
        return;
    }
    g_cpu.cpsr &= ~ARM_PSR_T;
    store_guest_pc(kIntrWaitHalt);
    bus_write_u8(kHaltcnt, 0);
}

void intr_wait(bool discard_old, u32 flags_wanted) {
    g_cpu.R[3] = g_cpu.R[15] | ((g_cpu.cpsr & ARM_PSR_T) != 0 ? 1u : 0u);
    g_cpu.R[1] = flags_wanted;
    bus_write_u16(kIme, 1);
    if (discard_old) bus_write_u16(kBiosIrqFlags, bus_read_u16(kBiosIrqFlags) & ~flags_wanted);
    intr_wait_test();
}

}  // namespace

bool bios_direct_start() {
    const gba::GbaBus* bus = active_bus();
    return bus != nullptr && (bus->bios == nullptr || !bus->bios->loaded);
}

bool bios_direct_has_code(u32 pc) {
    return (pc == kIrqVector || pc == kIrqExit || pc == kIntrWaitHalt) && bios_direct_start();
}

void bios_direct_run() {
    const u32 pc = g_cpu.R[15];
    if (pc == kIrqVector || pc == kIrqExit) {
        run_irq_code();
    } else if (pc == kIntrWaitHalt) {
        if (g_runtime_insn_trace != 0) runtime_insn_fp();
        intr_wait_test();
        runtime_tick(kIntrWaitTestCycles);
    } else {
        bios_direct_stop(pc);
    }
}

bool bios_direct_call(u32 number, u32* cycles) {
    if (!bios_direct_start()) return false;
    *cycles = 0;
    switch (number) {
        case 0x02: bus_write_u8(kHaltcnt, 0x00); return true;
        case 0x03: bus_write_u8(kHaltcnt, 0x80); return true;
        case 0x04: intr_wait(g_cpu.R[0] != 0, g_cpu.R[1]); break;
        case 0x05: intr_wait(true, 1); break;
        default: return false;
    }
    g_cpu.R[0] = 1;
    *cycles = kIntrWaitTestCycles;
    return true;
}

void bios_direct_stop(u32 pc) {
    runtime_fatal(0, "runtime_arm: pc=0x%08X in the BIOS needs BIOS code, but no BIOS image is loaded; run with "
                     "--bios FILE\n",
                  pc);
}

}  // namespace vantle
