// Interrupts, software interrupts, undefined instructions and exception returns. Each enters
// the guest's BIOS vectors as the hardware does (mode, bank, LR, SPSR). The outermost interrupt
// handler runs to its return inside runtime_irq on this native stack, so the matching return
// ends the handler loop. An interrupt taken while that loop runs keeps a continuation instead
// (what its return restores) and unwinds the interrupted native frames to the loop, which then
// runs the nested handler: guest nesting never deepens the host stack. A multiplayer session
// suspends every level the same way and keeps its continuations in its context. A ledger of
// software-interrupt continuations guards the return addresses of SVC returns. Guest thread.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "gba/bus.h"
#include "runtime/bios_direct.h"
#include "runtime/inline_paths.h"
#include "runtime/runtime_internal.h"

extern "C" {
bool (*g_bios_hle_hook)(u32 number, u32 region) = nullptr;
u32 g_irq_nest_depth = 0;
u32 g_irq_iret_depth = 0;
u64 g_runtime_irq_entries = 0;
u64 g_runtime_irq_max_depth = 0;
u32 g_runtime_irq_from_halt = 0;
}

namespace vantle {

namespace {

constexpr u32 kUndefinedVector = 0x04;
constexpr u32 kSwiVector = 0x08;
constexpr u32 kIrqVector = 0x18;
constexpr u32 kHandlerStepLimit = 4'000'000;  // dispatches before a handler is abandoned
constexpr u32 kBiosIrqWaitFlags = 0x03007FF8;
// The console has 14 interrupt sources, so a guest that acknowledges each before nesting
// never goes deeper than this.
constexpr u32 kMaxIrqNesting = kIrqContinuationCapacity;

IrqNestState& nest() { return runtime_state().irq; }

// Enters an exception mode: the old mode's registers go to their bank, the new mode's SP comes
// in, SPSR keeps the old status, IRQs are masked, ARM state, F kept.
void enter_exception(u32 mode, u32 return_address, u32 vector) {
    const u32 old = g_cpu.cpsr;
    const u32 old_mode = old & ARM_PSR_MODE;
    if (bank_index(old_mode) != bank_index(mode)) bank_switch(g_cpu, old_mode, mode);
    note_banks_written();
    g_cpu.bank_spsr[bank_index(mode)] = old;
    g_cpu.R[14] = return_address;
    g_cpu.cpsr = (old & ~0xFFu) | (old & ARM_PSR_F) | ARM_PSR_I | mode;
    store_guest_pc(vector);
}

// One step of a handler: the interpreter when everything is interpreted or the hook asks for
// this address, else native code.
void handler_step(u32 pc, bool thumb) {
    if (g_force_interp != 0 || (g_runtime_force_interp_hook != nullptr && g_runtime_force_interp_hook(pc, thumb) != 0)) {
        runtime_force_interp_step();
        return;
    }
    runtime_dispatch(g_cpu.R[15]);
}

bool current_thumb() { return (g_cpu.cpsr & ARM_PSR_T) != 0; }

// A nested entry unwinds the native frames it interrupted by suspending dispatch at the
// nested handler; the loop takes it up from there.
void resume_dispatch() {
    SessionState& s = session_state();
    if (!s.dispatch_suspended) return;
    s.dispatch_suspended = false;
    refresh_yield_attention();
}

void run_handler(u32 depth) {
    u32 steps = 0;
    do {
        resume_dispatch();
        handler_step(g_cpu.R[15] & ~1u, current_thumb());
        ++steps;
    } while (g_irq_iret_depth != depth && steps < kHandlerStepLimit);
    resume_dispatch();
    if (g_irq_iret_depth == depth) return;
    std::fprintf(stderr,
                 "runtime_irq: handler at depth %u did not iret after %u dispatches (R15=0x%08X, cpsr=0x%08X) — "
                 "abandoning\n",
                 depth, kHandlerStepLimit, g_cpu.R[15], g_cpu.cpsr);
    runtime_trace_dump_recent(160);
    // Nested levels the abandoned handler let in are abandoned with it.
    g_irq_nest_depth -= nest().count;
    nest().count = 0;
}

// Enters a nested level while a handler loop runs on the host: the continuation is kept, and
// the interrupted native frames return to that loop, which runs the handler at R[15].
void enter_nested(const RuntimeIrqContinuation& c) {
    IrqNestState& n = nest();
    n.levels[n.count++] = c;
    SessionState& s = session_state();
    s.suspended_pc = g_cpu.R[15];
    s.dispatch_suspended = true;
    refresh_yield_attention();
}

// What the return of a level kept as a continuation restores (the call depth aside).
void restore_continuation(const RuntimeIrqContinuation& c) {
    g_cpu.R[12] = c.r12;
    for (int i = 0; i < 4; ++i) g_cpu.R[i] = c.r0_r3[i];
    --g_irq_nest_depth;
    call_stack_set_floor(c.call_floor);
    g_irq_iret_depth = c.iret_depth;
}

// The return of a nested level: the guest goes on at the return's target in the interrupted
// handler, whose calls made before the entry were cancelled as its frames unwound.
void return_from_nested() {
    IrqNestState& n = nest();
    const RuntimeIrqContinuation c = n.levels[--n.count];
    if (runtime_call_stack_depth() > c.call_depth) call_stack_set_depth(c.call_depth);
    restore_continuation(c);
}

// The resumable return of a multiplayer session: the state kept at entry comes back from the
// context and dispatch stops at the interrupted instruction.
void resume_from_irq(RuntimeArmContext& context, u32 target) {
    if (context.irq_continuations.empty()) throw std::logic_error("IRQ return without continuation");
    const RuntimeIrqContinuation c = context.irq_continuations.back();
    context.irq_continuations.pop_back();
    call_stack_set_depth(c.call_depth);
    restore_continuation(c);
    store_guest_pc(target);
    runtime_suspend_dispatch();
}

// An exception return left IRQ mode: a nested level restores its continuation; the level
// whose loop runs on the host ends that loop.
void returned_from_irq() {
    if (nest().count != 0) {
        return_from_nested();
        return;
    }
    g_irq_iret_depth = g_irq_nest_depth;
}

}  // namespace

bool runtime_enter_undefined(u32 pc, bool thumb) {
    if (bios_direct_start()) return false;
    const u32 next = pc + (thumb ? 2 : 4);
    u32 wait = 0;
    if (pc <= 0x0FFFFFFF) wait = thumb ? g_runtime_waits.S16[pc >> 24] : g_runtime_waits.S32[pc >> 24];
    enter_exception(ARM_MODE_UND, next, kUndefinedVector);
    runtime_tick(wait + 3);
    return true;
}

u32 checked_svc_return(u32 target) {
    RuntimeSwiContinuation recorded{};
    if (!swi_ledger_pop(&recorded)) return target;
    if ((target & ~1u) == (recorded.continuation & ~1u)) return target;
    std::fprintf(stderr,
                 "runtime_arm: SWI-return ledger override: SVC return wants pc=0x%08X but the SWI at 0x%08X recorded "
                 "continuation 0x%08X — keeping the recorded continuation\n",
                 target, recorded.swi_pc, recorded.continuation);
    return recorded.continuation & ~1u;
}

}  // namespace vantle

using namespace vantle;

extern "C" {

void runtime_swi(u32 comment) {
    const u32 next = g_cpu.R[15];
    if (g_runtime_trace_enabled) runtime_trace_event(kTraceSwi, next, comment, g_cpu.cpsr, 0);
    const u32 wait_flags = bus_read_u32(kBiosIrqWaitFlags);
    runtime_swi_log_record(comment, next, g_cpu.R[0], g_cpu.R[1], g_cpu.R[2], g_cpu.R[14], wait_flags);
    const bool thumb = current_thumb();
    const u32 swi_pc = next - (thumb ? 2 : 4);
    const u32 number = thumb ? (comment & 0xFF) : ((comment >> 16) & 0xFF);
    u32 wait = 0;
    if (swi_pc <= 0x0FFFFFFF) wait = thumb ? g_runtime_waits.S16[swi_pc >> 24] : g_runtime_waits.S32[swi_pc >> 24];
    if (g_bios_hle_hook != nullptr && g_bios_hle_hook(number, swi_pc >> 24)) {
        // Emulated: no mode change, the guest goes on after the SWI.
        runtime_tick(wait + 1);
        return;
    }
    enter_exception(ARM_MODE_SVC, next, kSwiVector);
    runtime_tick(wait + 3);
    swi_ledger_push(next, swi_pc);
    // Fully interpreted, the step loop runs the BIOS handler like any other code and stays in
    // charge of the clock; otherwise dispatch enters it.
    if (g_force_interp != 0) return;
    return runtime_dispatch(kSwiVector);
}

void runtime_swi_tail(void) { return runtime_swi(g_runtime_tail_arg); }

void runtime_irq(u32 return_address) {
    ++g_runtime_irq_entries;
    const u32 depth = ++g_irq_nest_depth;
    if (depth > g_runtime_irq_max_depth) g_runtime_irq_max_depth = depth;
    // Past a fixed depth the guest is re-enabling interrupts it never clears: the run stops
    // there rather than let the continuations (and the guest's IRQ stack) grow without end.
    if (depth > kMaxIrqNesting) {
        const gba::GbaBus* bus = active_bus();
        const unsigned ie = bus != nullptr ? bus->io.ie() : 0;
        const unsigned flags = bus != nullptr ? bus->io.if_reg() : 0;
        runtime_fatal(160, "runtime_irq: interrupts nested more than %u levels deep (entries=%llu ret=0x%08X "
                      "cpsr=0x%08X): interrupts 0x%04X pending at depth %u (IE=0x%04X IF=0x%04X) each time a "
                      "handler enables interrupts again\n",
                      kMaxIrqNesting, static_cast<unsigned long long>(g_runtime_irq_entries), return_address,
                      g_cpu.cpsr, ie & flags & 0x3FFFu, depth, ie, flags);
    }
    const u32 abort_depth = runtime_switches().abort_irq_depth;
    if (abort_depth > 0 && depth >= abort_depth) {
        runtime_fatal(160, "runtime_irq: nesting depth %u reached (entries=%llu) ret=0x%08X cpsr=0x%08X\n", depth,
                      static_cast<unsigned long long>(g_runtime_irq_entries), return_address, g_cpu.cpsr);
    }
    RuntimeIrqContinuation c{};
    for (int i = 0; i < 4; ++i) c.r0_r3[i] = g_cpu.R[i];
    c.r12 = g_cpu.R[12];

    const u32 pending = bus_read_u16(0x04000200) & bus_read_u16(0x04000202);
    if (g_runtime_trace_enabled) runtime_trace_event(kTraceIrq, return_address, pending, g_cpu.cpsr, depth);
    runtime_irq_log_record(pending, return_address, g_cpu.cpsr);

    enter_exception(ARM_MODE_IRQ, return_address + 4, kIrqVector);
    c.call_floor = runtime_call_stack_floor();
    c.iret_depth = g_irq_iret_depth;
    g_irq_iret_depth = 0;

    if (RuntimeArmContext* context = session_state().resumable_context) {
        // The handler's calls stack above the interrupted chain and never return into it.
        call_stack_set_floor(runtime_call_stack_depth());
        c.call_depth = runtime_call_stack_depth();
        context->irq_continuations.push_back(c);
        runtime_suspend_dispatch();
        return;
    }
    IrqNestState& n = nest();
    if (n.host_level != 0) {
        // The interrupted handler's frames unwind before this one runs: its calls are cancelled
        // on the way, so the floor stays where the outermost level set it.
        c.call_depth = runtime_call_stack_depth();
        enter_nested(c);
        return;
    }

    call_stack_set_floor(runtime_call_stack_depth());
    n.host_level = depth;
    run_handler(depth);
    n.host_level = 0;
    restore_continuation(c);
}

void runtime_exception_return(u32 target) {
    const u32 mode = g_cpu.cpsr & ARM_PSR_MODE;
    if (mode_has_no_spsr(mode)) {
        store_guest_pc(target);
        return;
    }
    const u32 spsr = g_cpu.bank_spsr[bank_index(mode)];
    bank_switch(g_cpu, mode, spsr & ARM_PSR_MODE);
    g_cpu.cpsr = spsr;
    if (mode == ARM_MODE_SVC) {
        store_guest_pc(checked_svc_return(target));
    } else {
        store_guest_pc(target);
        if (mode == ARM_MODE_IRQ) {
            if (RuntimeArmContext* context = session_state().resumable_context) {
                g_irq_iret_depth = g_irq_nest_depth;
                resume_from_irq(*context, target);
                return;
            }
            returned_from_irq();
        }
    }
    // Generated code ticked this instruction before the status came back, while it still
    // masked interrupts: the check that ends every instruction is made again with the restored
    // status, so that an interrupt pending now is taken before the next instruction.
    runtime_deliver_pending_irq();
}

u32 runtime_exception_return_refill(u32 target) {
    if (target > 0x0FFFFFFF) return 0;
    const u32 mode = g_cpu.cpsr & ARM_PSR_MODE;
    const u32 status = mode_has_no_spsr(mode) ? g_cpu.cpsr : g_cpu.bank_spsr[bank_index(mode)];
    const u32 region = target >> 24;
    if ((status & ARM_PSR_T) != 0) return u32{g_runtime_waits.N16[region]} + g_runtime_waits.S16[region];
    return u32{g_runtime_waits.N32[region]} + g_runtime_waits.S32[region];
}

void runtime_restore_cpsr_from_spsr(void) {
    const u32 mode = g_cpu.cpsr & ARM_PSR_MODE;
    if (mode_has_no_spsr(mode)) return;
    const u32 spsr = g_cpu.bank_spsr[bank_index(mode)];
    bank_switch(g_cpu, mode, spsr & ARM_PSR_MODE);
    g_cpu.cpsr = spsr;
}

void runtime_note_interpreted_exception_return(u32 old_mode) {
    if (old_mode == ARM_MODE_IRQ) {
        if (session_state().resumable_context != nullptr) g_irq_iret_depth = g_irq_nest_depth;
        else returned_from_irq();
    } else if (old_mode == ARM_MODE_SVC) {
        store_guest_pc(checked_svc_return(g_cpu.R[15]));
    }
}

}  // extern "C"
