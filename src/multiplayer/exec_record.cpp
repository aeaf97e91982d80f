// The record, every field a u32 little-endian word, in this order:
//   R0-R15, CPSR, banked SP[6], banked LR[6], banked SPSR[6], user R8-R12, FIQ R8-R12 (45)
//   call-return depth n (<= 1,024), then the n entries from the bottom up
//   continuation count m (<= 1,024), then per continuation R0-R3, R12, the floor before the
//     interrupt, the call-return depth at entry, the interrupt-return depth before it
//   ledger count k (<= 64), then per entry the return address and the SWI's own address
//   call-return floor, interrupt nesting depth, interrupt-return depth, resume address,
//   interrupt-from-halt mark
// A record is 4 x (53 + n + 8m + 2k) bytes. Its rules are those of the runtime's context
// restore plus a valid CPU mode, so whatever a reader accepts the runtime can restore.
#include "multiplayer/exec_record.h"

#include <stdexcept>

namespace vantle {

namespace {

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

bool valid_mode(u32 cpsr) {
    switch (cpsr & 0x1F) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x17: case 0x1B: case 0x1F: return true;
    default: return false;
    }
}

// The 45 register words in the record's order; Cpu is ArmCpuState with or without const.
template <typename Cpu, typename Word>
void each_register_word(Cpu& cpu, Word&& word) {
    for (auto& r : cpu.R) word(r);
    word(cpu.cpsr);
    for (auto& r : cpu.bank_sp) word(r);
    for (auto& r : cpu.bank_lr) word(r);
    for (auto& r : cpu.bank_spsr) word(r);
    for (auto& r : cpu.usr_r8_r12) word(r);
    for (auto& r : cpu.fiq_r8_r12) word(r);
}

template <typename Continuation, typename Word>
void each_continuation_word(Continuation& c, Word&& word) {
    for (auto& r : c.r0_r3) word(r);
    word(c.r12);
    word(c.call_floor);
    word(c.call_depth);
    word(c.iret_depth);
}

template <typename Context, typename Word>
void each_bookkeeping_word(Context& c, Word&& word) {
    word(c.call_floor);
    word(c.irq_nest_depth);
    word(c.irq_iret_depth);
    word(c.resume_pc);
    word(c.irq_from_halt);
}

void check_consistency(const RuntimeArmContext& c) {
    const std::size_t n = c.call_stack.size();
    if (c.call_floor > n || c.irq_nest_depth != c.irq_continuations.size())
        refuse("inconsistent execution continuation");
    for (const RuntimeIrqContinuation& k : c.irq_continuations) {
        if (k.call_depth < k.call_floor || k.call_depth > n) refuse("inconsistent IRQ return floor");
    }
}

}  // namespace

void execution_state(gba::SimulationArchive<false>& out, const RuntimeArmContext& context) {
    const auto put = [&out](u32 w) { out.value(w); };
    each_register_word(context.cpu, put);
    if (!valid_mode(context.cpu.cpsr)) refuse("invalid CPU mode");

    put(static_cast<u32>(context.call_stack.size()));
    if (context.call_stack.size() > kExecRecordCallDepthBound) refuse("excessive guest return depth");
    for (const u32 entry : context.call_stack) put(entry);

    put(static_cast<u32>(context.irq_continuations.size()));
    if (context.irq_continuations.size() > kExecRecordIrqDepthBound) refuse("excessive IRQ depth");
    for (const RuntimeIrqContinuation& c : context.irq_continuations) each_continuation_word(c, put);

    put(static_cast<u32>(context.swi_ledger.size()));
    if (context.swi_ledger.size() > kExecRecordSwiDepthBound) refuse("excessive SWI depth");
    for (const RuntimeSwiContinuation& s : context.swi_ledger) {
        put(s.continuation);
        put(s.swi_pc);
    }

    each_bookkeeping_word(context, put);
    check_consistency(context);
}

void execution_state(gba::SimulationArchive<true>& in, RuntimeArmContext& context) {
    const auto get = [&in](u32& w) { in.value(w); };
    each_register_word(context.cpu, get);
    if (!valid_mode(context.cpu.cpsr)) refuse("invalid CPU mode");

    u32 count = 0;
    get(count);
    if (count > kExecRecordCallDepthBound) refuse("excessive guest return depth");
    context.call_stack.assign(count, 0);
    for (u32& entry : context.call_stack) get(entry);

    get(count);
    if (count > kExecRecordIrqDepthBound) refuse("excessive IRQ depth");
    context.irq_continuations.assign(count, RuntimeIrqContinuation{});
    for (RuntimeIrqContinuation& c : context.irq_continuations) each_continuation_word(c, get);

    get(count);
    if (count > kExecRecordSwiDepthBound) refuse("excessive SWI depth");
    context.swi_ledger.assign(count, RuntimeSwiContinuation{});
    for (RuntimeSwiContinuation& s : context.swi_ledger) {
        get(s.continuation);
        get(s.swi_pc);
    }

    each_bookkeeping_word(context, get);
    check_consistency(context);
}

}  // namespace vantle
