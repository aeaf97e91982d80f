// Forced interpretation: one guest instruction at g_cpu.R[15] in the reference interpreter,
// for the step loop and interrupt delivery while every step must be interpreted. Its data
// accesses take the same flat access path as generated code; timing questions go straight
// to the console bus.
#include "armv4t/interpreter.h"
#include "gba/bus.h"
#include "runtime/bios_direct.h"
#include "runtime/generated_code.h"
#include "runtime/interp_state.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "selfheal/bridge_internal.h"
#include "selfheal/force_interp.h"
#include "selfheal/force_interp_bus.h"
#include "selfheal/selfheal_internal.h"

namespace vantle {

namespace {

void drop_stale_fetches(ForcedFetch& fetched, const gba::GbaBus* bus) {
    if (fetched.queue.queued() != 0 &&
        (fetched.bus != bus || fetched.insns != self_heal_state().interp_insns || fetched.cycles != g_runtime_cycles)) {
        fetched.queue.clear();
    }
}

void store_stale_registers(ForcedFetch& fetched) {
    if (!fetched.stale) return;
    store_interp_registers_into_arm_cpu(fetched.state, g_cpu);
    fetched.stale = false;
}

// Whether the tick after an instruction could enter an interrupt handler, which saves and
// banks the registers from g_cpu: the status lets interrupts in and IME and IE are on, or a
// DMA transfer running in the tick could turn them on.
bool interrupt_may_enter(const gba::GbaIo& io, const armv4t::CPSR& cpsr) {
    if (cpsr.i != 0) return false;
    const u8* r = io.regs;
    const u32 dma_enabled = (r[0xBB] | r[0xC7] | r[0xD3] | r[0xDF]) & 0x80;  // DMA0-3 control, bit 15
    return dma_enabled != 0 || (io.ime() && io.ie() != 0);
}

// An undefined instruction with a BIOS image loaded enters its exception; the step is done.
bool undefined_exception_taken(const armv4t::CPUState& s, ForcedFetch& fetched, const armv4t::Instr& in) {
    store_interp_into_arm_cpu(s, g_cpu);
    fetched.stale = false;
    if (!runtime_enter_undefined(in.pc, in.thumb != 0)) return false;
    ++self_heal_state().interp_insns;
    fetched.queue.clear();
    return true;
}

// One forced step on `bus`. `loaded` says that fetched.state already holds g_cpu (nothing but
// this code wrote g_cpu since the last step stored it), which spares the conversion. Without
// `lazy`, g_cpu is whole whenever the runtime is called; with it, R0-R14 are stored only where
// the runtime may read them (an interrupt entry, a software interrupt, a mode change), and the
// caller promises that nothing else reads them before store_stale_registers. Returns whether
// fetched.state still holds g_cpu: false once anything else may have written it (a plug-in, a
// software or hardware interrupt).
[[gnu::always_inline]] inline bool forced_step(gba::GbaBus* bus, ForcedFetch& fetched, bool loaded, bool lazy) {
    // A plug-in reads and may replace the whole register file, so a lazy step stores it first.
    const bool plugin_here = function_entry_plugin_may_run(g_cpu.R[15]);
    if (!lazy || plugin_here) store_stale_registers(fetched);
    const bool t = (g_cpu.cpsr & ARM_PSR_T) != 0;
    if (plugin_here && gba_mod_function_entry(g_cpu.R[15], t ? 1 : 0, &g_cpu) != 0) {
        fetched.queue.clear();
        return false;
    }
    // A lazy step outside the BIOS with no present due would be told to go on: the run
    // stops before a halted step, and lazy runs only while yield acts at VBlanks alone.
    int yield = 0;
    const bool present_due = g_runtime_vblank_starts != clock_state().yielded_vblank_start;
    if (!lazy || g_cpu.R[15] <= 0x3FFF || present_due) {
        if (present_due) {
            // A present in place calls the host, which may read and change the registers.
            store_stale_registers(fetched);
            loaded = false;
        }
        g_runtime_force_interp_step_active = 1;
        yield = (runtime_should_yield)();
        g_runtime_force_interp_step_active = 0;
    }
    if (yield != 0) {
        store_stale_registers(fetched);
        fetched.queue.clear();
        // A halted CPU lets time pass up to the next device event, so that a loop of forced
        // steps (an interrupt handler's, say) always moves the clock towards the wake-up.
        if (bus->io.halted) (runtime_tick)(runtime_cycles_until_device_event());
        return false;
    }
    // Read once: this runs for every interpreted instruction.
    static const bool strict_static = env_switch_on("VANTLE_STRICT_STATIC");
    if (strict_static) reject_strict_interpreter(g_cpu.R[15], "forced");

    if (g_cpu.R[15] <= 0x3FFF && bios_direct_start()) {
        // A direct start's BIOS code runs in the runtime, as it does for generated code.
        store_stale_registers(fetched);
        fetched.queue.clear();
        bios_direct_run();
        return false;
    }
    armv4t::CPUState& s = fetched.state;
    if (!loaded) load_arm_cpu_into_interp(g_cpu, s);
    const u32 cur = s.R[15];
    const armv4t::CPSR status_before = s.cpsr;
    bus->bios_readable = cur <= 0x3FFF;
    if (g_runtime_insn_trace != 0) runtime_insn_fp();

    ForceInterpBus access{bus};
    // Used only until the runtime is called below: a nested step may decode over it.
    const armv4t::Instr& in = fetched.queue.decode(*bus, cur, s.thumb != 0);
    fetched.queue.before_execute(*bus, in);
    u32 cycles = 1;
    const armv4t::StepStatus status = armv4t::Interpreter::step(s, access, in, &cycles);
    fetched.queue.after_execute(status);
    if (status == armv4t::StepStatus::undefined && undefined_exception_taken(s, fetched, in)) return false;
    if (step_failed(status)) {
        store_interp_into_arm_cpu(s, g_cpu);
        fetched.stale = false;
        fatal_abort("runtime_arm: FORCE-INTERP stopped at pc=0x%08X: the guest's %s 0x%0*X is an %s instruction\n",
                    cur, s.thumb != 0 ? "THUMB halfword" : "ARM word", s.thumb != 0 ? 4 : 8, in.raw,
                    step_failure_name(status));
    }
    ++self_heal_state().interp_insns;
    // Only these change the mode, the banked registers or the saved statuses.
    const bool banks_changed = status == armv4t::StepStatus::exception_return || in.op == armv4t::IrOp::msr ||
                               in.block_user != 0;
    if (banks_changed || status == armv4t::StepStatus::software_interrupt) {
        store_interp_into_arm_cpu(s, g_cpu);
        fetched.stale = false;
    } else if (!lazy || interrupt_may_enter(bus->io, s.cpsr)) {
        store_interp_registers_into_arm_cpu(s, g_cpu);
        fetched.stale = false;
    } else {
        // Between lazy steps the runtime reads R15 and the status's T, I and mode bits; of the
        // instructions that leave the banks alone only BX and MSR change those.
        g_cpu.R[15] = s.R[15];
        if (in.op == armv4t::IrOp::bx || in.op == armv4t::IrOp::msr) g_cpu.cpsr = armv4t::pack_cpsr(s.cpsr);
        fetched.stale = true;
    }
    bool still_loaded = true;
    if (status == armv4t::StepStatus::software_interrupt) {
        const u32 comment = in.aux_imm;
        g_cpu.R[15] = cur + (in.thumb ? 2u : 4u);
        runtime_swi(comment);
        still_loaded = false;
    } else {
        if (status == armv4t::StepStatus::exception_return) {
            runtime_note_interpreted_exception_return(status_before.mode);
            still_loaded = false;  // an SVC return may have been redirected
        }
        const u64 irqs_before = g_runtime_irq_entries;
        g_tick_ctx = "finterp";
        // The common path generated code takes: it calls runtime_tick itself whenever the
        // tick has more to do than count.
        vantle_inline_tick(cycles);
        g_tick_ctx = "gen";
        // An interrupt taken at the end of this instruction refills the pipeline at the vector.
        if (g_runtime_irq_entries != irqs_before) {
            fetched.queue.clear();
            still_loaded = false;
        }
    }
    if (fetched.queue.queued() != 0) {
        fetched.bus = bus;
        fetched.insns = self_heal_state().interp_insns;
        fetched.cycles = g_runtime_cycles;
    }
    bus->bios_readable = g_cpu.R[15] <= 0x3FFF;
    // A halted CPU in the BIOS keeps the BIOS open-bus latch on the instruction it waits at.
    if (bus->io.halted && g_cpu.R[15] <= 0x3FFF)
        bus->bios_open_bus = bus->prefetch_word(g_cpu.R[15], (g_cpu.cpsr & ARM_PSR_T) != 0);
    return still_loaded;
}

}  // namespace

void force_interp_run(const u64& watched) {
    gba::GbaBus* bus = active_bus();
    if (bus == nullptr) return;
    ForcedFetch& fetched = self_heal_state().forced_fetch;
    drop_stale_fetches(fetched, bus);
    // Nothing but the guest runs until this returns, so the image keeps its contents; each
    // run names it afresh because the host may change it in between.
    static u64 runs = 0;
    fetched.queue.set_fixed_rom(++runs);
    const u64 start = watched;
    bool loaded = false;
    // Instruction traces, break points and the hang watchdog read the registers at every step,
    // and with them (or a session or a quit) the yield test has work at every step. Only the
    // host changes these switches, and within a run the host runs only in a present in place
    // at a new VBlank, which may also read and change the registers. Plug-ins need the
    // registers only at their own entry addresses, which the step itself checks.
    const auto lazy_allowed = [] { return g_runtime_insn_trace == 0 && yield_acts_only_at_vblank(); };
    bool lazy = lazy_allowed();
    u64 vblanks = g_runtime_vblank_starts;
    while (watched == start && !bus->io.halted) {
        if (g_runtime_vblank_starts != vblanks) [[unlikely]] {
            vblanks = g_runtime_vblank_starts;
            store_stale_registers(fetched);
            loaded = forced_step(bus, fetched, false, false);
            lazy = lazy_allowed();
            if (!loaded && frame_present_quit_requested()) break;
            continue;
        }
        loaded = forced_step(bus, fetched, loaded, lazy);
        // A present hook that asked to quit makes every later step yield without running:
        // the run ends instead of spinning.
        if (!loaded && frame_present_quit_requested()) break;
    }
    store_stale_registers(fetched);
    fetched.queue.set_fixed_rom(0);
}

}  // namespace vantle

using namespace vantle;

void vantle::self_heal_force_interp_step() {
    gba::GbaBus* bus = active_bus();
    if (bus == nullptr) return;
    ForcedFetch& fetched = self_heal_state().forced_fetch;
    drop_stale_fetches(fetched, bus);
    forced_step(bus, fetched, false, false);
}
