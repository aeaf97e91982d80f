// Forced interpretation: one guest instruction at g_cpu.R[15] in the reference interpreter,
// for the step loop and interrupt delivery while every step must be interpreted. Its data
// accesses take the same flat access path as generated code; timing questions go straight
// to the console bus.
#include "armv4t/interpreter.h"
#include "gba/bios.h"
#include "gba/bus.h"
#include "runtime/interp_state.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "selfheal/bridge_internal.h"
#include "selfheal/force_interp_bus.h"
#include "selfheal/selfheal_internal.h"

extern "C" {
int g_force_interp = 0;
}

namespace vantle {

u8 ForceInterpBus::read8(u32 address) { return static_cast<u8>(bus_read_u8(address)); }
u16 ForceInterpBus::read16(u32 address) { return static_cast<u16>(bus_read_u16(address)); }
u32 ForceInterpBus::read32(u32 address) { return bus_read_u32(address); }
void ForceInterpBus::write8(u32 address, u8 value) { bus_write_u8(address, value); }
void ForceInterpBus::write16(u32 address, u16 value) { bus_write_u16(address, value); }
void ForceInterpBus::write32(u32 address, u32 value) { bus_write_u32(address, value); }
int ForceInterpBus::access_cycles(u32 address, u8 size, bool sequential) const {
    return console->access_cycles(address, size, sequential);
}
int ForceInterpBus::code_wait(u32 address, bool thumb, bool sequential) const {
    return console->code_wait(address, thumb, sequential);
}
int ForceInterpBus::prefetch_stall(int cycles, u32 pc, bool thumb) { return console->prefetch_stall(cycles, pc, thumb); }

namespace {

// What the forced steps have fetched ahead. It stands only while nothing but forced steps has
// run since the last one: the same console, and neither another interpreted instruction nor
// any other passage of time in between.
struct ForcedFetch {
    FetchQueue queue;
    const gba::GbaBus* bus = nullptr;
    u64 insns = 0;
    u64 cycles = 0;
};

ForcedFetch g_forced_fetch;

}  // namespace

}  // namespace vantle

using namespace vantle;

extern "C" void runtime_force_interp_step(void) {
    gba::GbaBus* bus = active_bus();
    if (bus == nullptr) return;
    ForcedFetch& fetched = g_forced_fetch;
    if (fetched.queue.queued() != 0 &&
        (fetched.bus != bus || fetched.insns != g_interp_insns || fetched.cycles != g_runtime_cycles)) {
        fetched.queue.clear();
    }
    const bool t = (g_cpu.cpsr & ARM_PSR_T) != 0;
    if (gba_mod_function_entry(g_cpu.R[15], t ? 1 : 0, &g_cpu) != 0) {
        fetched.queue.clear();
        return;
    }
    g_runtime_force_interp_step_active = 1;
    const int yield = runtime_should_yield();
    g_runtime_force_interp_step_active = 0;
    if (yield != 0) {
        fetched.queue.clear();
        // A halted CPU lets time pass up to the next device event, so that a loop of forced
        // steps (an interrupt handler's, say) always moves the clock towards the wake-up.
        if (bus->io.halted) runtime_tick(runtime_cycles_until_device_event());
        return;
    }
    // Read once: this runs for every interpreted instruction.
    static const bool strict_static = env_switch_on("VANTLE_STRICT_STATIC");
    if (strict_static) reject_strict_interpreter(g_cpu.R[15], "forced");

    armv4t::CPUState s;
    load_arm_cpu_into_interp(g_cpu, s);
    const u32 cur = s.R[15];
    const u32 mode_before = s.cpsr.mode;
    if (cur <= 0x3FFF && (bus->bios == nullptr || !bus->bios->loaded)) {
        fatal_abort("runtime_arm: FORCE-INTERP reached pc=0x%08X in the BIOS, but no BIOS image is loaded (an "
                    "interrupt or software interrupt needs one); run with a BIOS image.\n",
                    cur);
    }
    bus->bios_readable = cur <= 0x3FFF;
    if (g_runtime_insn_trace != 0) runtime_insn_fp();

    ForceInterpBus access{bus};
    const armv4t::Instr in = fetched.queue.decode(*bus, cur, s.thumb != 0);
    fetched.queue.before_execute(*bus, in);
    u32 cycles = 1;
    const armv4t::StepStatus status = armv4t::Interpreter::step(s, access, in, &cycles);
    fetched.queue.after_execute(status);
    if (step_failed(status)) {
        store_interp_into_arm_cpu(s, g_cpu);
        fatal_abort("runtime_arm: FORCE-INTERP hit interpreter %s at pc=0x%08X. The reference interpreter cannot "
                    "execute this op; add its lowering in src/armv4t/interpreter.\n",
                    step_failure_name(status), cur);
    }
    ++g_interp_insns;
    store_interp_into_arm_cpu(s, g_cpu);
    if (status == armv4t::StepStatus::software_interrupt) {
        g_cpu.R[15] = cur + (in.thumb ? 2u : 4u);
        runtime_swi(in.aux_imm);
    } else {
        if (status == armv4t::StepStatus::exception_return) runtime_note_interpreted_exception_return(mode_before);
        const u64 irqs_before = g_runtime_irq_entries;
        g_tick_ctx = "finterp";
        runtime_tick(cycles);
        g_tick_ctx = "gen";
        // An interrupt taken at the end of this instruction refills the pipeline at the vector.
        if (g_runtime_irq_entries != irqs_before) fetched.queue.clear();
    }
    if (fetched.queue.queued() != 0) {
        fetched.bus = bus;
        fetched.insns = g_interp_insns;
        fetched.cycles = g_runtime_cycles;
    }
    bus->bios_readable = g_cpu.R[15] <= 0x3FFF;
    // A halted CPU in the BIOS keeps the BIOS open-bus latch on the instruction it waits at.
    if (bus->io.halted && g_cpu.R[15] <= 0x3FFF)
        bus->bios_open_bus = bus->prefetch_word(g_cpu.R[15], (g_cpu.cpsr & ARM_PSR_T) != 0);
}

extern "C" void runtime_unimplemented_op(const char* what, u32 pc) {
    fatal_abort("runtime_arm: unimplemented op %s at pc=0x%08X (a CODEGEN gap, not a dispatch miss — NOT "
                "self-healed).\n",
                what != nullptr ? what : "(null)", pc);
}
