/*
 * Copies the active console's registers into an interpreter state, steps one instruction over its
 * bus, writes the registers back and then ticks the runtime by the cycles that step reported.
 */
#include "multiplayer/interpreted_console.h"

#include <cstdio>
#include <stdexcept>

#include "armv4t/arm_decoder.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "gba/bus.h"
#include "runtime/guest_access_bus.h"
#include "runtime/interp_state.h"
#include "runtime/runtime_internal.h"

namespace vantle {

int interpreted_console_dispatch(u32, bool) {
    gba::GbaBus* bus = active_bus();
    if (bus == nullptr) throw std::logic_error("interpreted console without a bus");
    armv4t::CPUState s;
    load_arm_cpu_into_interp(g_cpu, s);
    // Done before pc and thumb are read, so that the fetch below already takes the handler's first
    // instruction.
    if (bus->io.irq_pending() && s.cpsr.i == 0) armv4t::Interpreter::enter_irq(s, s.R[15]);
    const u32 pc = s.R[15];
    const bool thumb = s.thumb != 0;
    bus->bios_readable = pc <= 0x3FFF;
    const armv4t::Instr in = thumb ? armv4t::ThumbDecoder::decode(bus->read16(pc), pc)
                                   : armv4t::ArmDecoder::decode(bus->read32(pc), pc);
    GuestAccessBus access{bus};
    u32 cycles = 1;
    const armv4t::StepStatus status = armv4t::Interpreter::step(s, access, in, &cycles);
    if (status == armv4t::StepStatus::software_interrupt) {
        // The address after the SWI: 0x08000102 for a THUMB one at 0x08000100, 0x08000104 for an
        // ARM one.
        armv4t::Interpreter::enter_swi(s, pc + (thumb ? 2u : 4u), false);
    } else if (status == armv4t::StepStatus::undefined || status == armv4t::StepStatus::not_implemented) {
        char text[96];
        std::snprintf(text, sizeof text, "interpreted console cannot run %s %08x at %08x", thumb ? "THUMB" : "ARM", in.raw, pc);
        throw std::logic_error(text);
    }
    // A throw above skips this, which leaves g_cpu as it was loaded.
    store_interp_into_arm_cpu(s, g_cpu);
    runtime_tick(cycles);
    return 1;
}

}  // namespace vantle
