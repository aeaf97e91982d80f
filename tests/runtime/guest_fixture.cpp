// Test doubles, the fixture BIOS table and hand-written guest functions in the generated-code
// form, written against the generated-code header. Built optimised, as generated code is, so
// that the tail transfers become jumps (see tests/runtime/CMakeLists.txt).
#include "runtime/guest_fixture.h"

#include "gba/console_wiring.h"
#include "runtime/generated_code.h"

#include <iterator>

SelfHealDoubles g_selfheal;
std::function<void()> g_bios_swi_vector;
std::function<void()> g_bios_irq_vector;

// ---- self-heal doubles ----

namespace {

int double_dispatch_miss(u32 target) {
    g_selfheal.misses.push_back(target);
    return 1;
}

int double_overlay_try_dispatch(u32 pc, int thumb) {
    g_selfheal.overlay_queries.emplace_back(pc, thumb);
    return g_selfheal.overlay_answer;
}

void double_healed_function() { ++g_selfheal.healed_runs; }

// Dispatch asks for the healed function and enters it itself.
vantle::HealedEntryFn double_overlay_entry(u32 pc, int thumb) {
    g_selfheal.overlay_queries.emplace_back(pc, thumb);
    return g_selfheal.overlay_answer != 0 ? &double_healed_function : nullptr;
}

int double_bridge_interpret(u32 pc, u32 thumb, u32 stop_pc, u64 max_instructions) {
    g_selfheal.bridges.push_back({pc, thumb, stop_pc, max_instructions});
    return 1;
}

void double_force_interp_step() {
    ++g_selfheal.forced_steps;
    if (g_selfheal.on_forced_step) g_selfheal.on_forced_step();
}

void install_self_heal_doubles() {
    vantle::SelfHealEntryPoints doubles;
    doubles.dispatch_miss = &double_dispatch_miss;
    doubles.overlay_try_dispatch = &double_overlay_try_dispatch;
    doubles.overlay_entry = &double_overlay_entry;
    doubles.bridge_interpret = &double_bridge_interpret;
    doubles.force_interp_step = &double_force_interp_step;
    vantle::runtime_install_self_heal(doubles);
}

}  // namespace

namespace fixture {

std::vector<Entered> g_entered;
u64 g_entry_count = 0;
bool g_record_entries = true;
std::function<void()> g_user_irq_handler;
u32 g_spin_entries = 0;
u64 g_chain_left = 0;
uintptr_t g_chain_low = 0;
uintptr_t g_chain_high = 0;

std::vector<std::string> entered_names() {
    std::vector<std::string> names;
    for (const Entered& e : g_entered) names.push_back(e.fn);
    return names;
}

namespace {

void enter(const char* name) {
    ++g_entry_count;
    if (g_record_entries) g_entered.push_back({name, g_runtime_resume_pc});
    g_runtime_resume_pc = 0;
}

void bios_swi() {
    enter("bios_swi");
    if (g_bios_swi_vector) g_bios_swi_vector();
}

void bios_irq() {
    enter("bios_irq");
    if (g_bios_irq_vector) g_bios_irq_vector();
}

void bios_0100() { enter("bios_0100"); }
void iwram_static() { enter("iwram_static"); }
void arm_pair() { enter("arm_0100"); }
void thumb_pair() { enter("thumb_0100"); }
void with_mid() { enter("thumb_0200"); }

void user_irq_handler() {
    enter("user_irq");
    if (g_user_irq_handler) g_user_irq_handler();
}

// ---- the generated form ----
// THUMB code at 0x08000400:
//   0400  ldr  r0, [r1]
//   0402  adds r0, #1
//   0404  str  r0, [r1]
//   0406  bl   0x08000500
//   040A  bx   r2
// Every instruction is a resume label. Each one publishes R15, asks whether to yield, does its
// work through the runtime and charges its cycles; the call pushes its return address and
// continues only when the callee came back to it; the last branch returns to the native
// caller when it is the guest return the call-return stack expects, and dispatches otherwise.
void form_0400() {
    g_entered.push_back({"form_0400", g_runtime_resume_pc});
    switch (g_runtime_resume_pc) {
        case 0x08000402: g_runtime_resume_pc = 0; goto L_0402;
        case 0x08000404: g_runtime_resume_pc = 0; goto L_0404;
        case 0x08000406: g_runtime_resume_pc = 0; goto L_0406;
        case 0x0800040A: g_runtime_resume_pc = 0; goto L_040A;
        default: break;
    }
    g_cpu.R[15] = 0x08000400;
    if (runtime_should_yield()) return;
    g_cpu.R[0] = bus_read_u32(g_cpu.R[1]);
    runtime_tick(3);
L_0402:
    g_cpu.R[15] = 0x08000402;
    if (runtime_should_yield()) return;
    g_cpu.R[0] = g_cpu.R[0] + 1;
    arm_set_nzcv_add(g_cpu.R[0] - 1, 1, g_cpu.R[0]);
    runtime_tick(1);
L_0404:
    g_cpu.R[15] = 0x08000404;
    if (runtime_should_yield()) return;
    bus_write_u32(g_cpu.R[1], g_cpu.R[0]);
    runtime_tick(2);
L_0406:
    g_cpu.R[15] = 0x08000406;
    if (runtime_should_yield()) return;
    g_cpu.R[14] = 0x0800040A | 1;
    runtime_call_push_return(0x0800040A);
    runtime_tick(4);
    runtime_dispatch(0x08000500);
    if (g_cpu.R[15] != 0x0800040A) {
        runtime_call_cancel_return(0x0800040A);
        return;
    }
L_040A:
    g_cpu.R[15] = 0x0800040A;
    if (runtime_should_yield()) return;
    runtime_tick(3);
    {
        const u32 target = g_cpu.R[2];
        g_cpu.R[15] = target & ~1u;
        if (runtime_call_should_return(target)) return;
        VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(target);
    }
}

// THUMB 0x08000500: adds r0, #100; bx lr
void form_callee() {
    enter("form_callee");
    g_cpu.R[15] = 0x08000500;
    if (runtime_should_yield()) return;
    g_cpu.R[0] += 100;
    runtime_tick(1);
    g_cpu.R[15] = 0x08000502;
    if (runtime_should_yield()) return;
    runtime_tick(3);
    const u32 target = g_cpu.R[14];
    g_cpu.R[15] = target & ~1u;
    if (runtime_call_should_return(target)) return;
    VANTLE_TAIL_DISPATCH_WITH_EXCHANGE(target);
}

void form_target() { enter("form_target"); }

// ARM 0x08000700: add r0, r0, #1 / 0x08000704: b 0x08000700
void spin_0700() {
    ++g_spin_entries;
    if (g_runtime_resume_pc == 0x08000704) {
        g_runtime_resume_pc = 0;
        goto L_0704;
    }
    g_runtime_resume_pc = 0;
L_0700:
    g_cpu.R[15] = 0x08000700;
    if (runtime_should_yield()) return;
    g_cpu.R[0] += 1;
    runtime_tick(1);
L_0704:
    g_cpu.R[15] = 0x08000704;
    if (runtime_should_yield()) return;
    runtime_tick(3);
    goto L_0700;
}

inline void note_chain_frame() {
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (g_chain_low == 0 || frame < g_chain_low) g_chain_low = frame;
    if (frame > g_chain_high) g_chain_high = frame;
}

// ARM 0x08000800: b 0x08000900, and back: two functions ending each other in a jump.
void chain_ping() {
    note_chain_frame();
    g_cpu.R[15] = 0x08000800;
    if (runtime_should_yield()) return;
    runtime_tick(3);
    if (--g_chain_left == 0) return;
    VANTLE_TAIL_DISPATCH(0x08000900);
}

void chain_pong() {
    note_chain_frame();
    g_cpu.R[15] = 0x08000900;
    if (runtime_should_yield()) return;
    runtime_tick(3);
    if (--g_chain_left == 0) return;
    VANTLE_TAIL_DISPATCH(0x08000800);
}

constexpr DispatchEntry entry(u32 address, u8 thumb, u8 mid, void (*fn)()) { return {address, thumb, mid, {0, 0}, fn}; }

const DispatchEntry kProgramTable[] = {
    entry(0x03000100, 0, 0, &iwram_static),
    entry(0x08000100, 0, 0, &arm_pair),
    entry(0x08000100, 1, 0, &thumb_pair),
    entry(0x08000200, 1, 0, &with_mid),
    entry(0x08000204, 1, 1, &with_mid),
    entry(0x08000400, 1, 0, &form_0400),
    entry(0x08000402, 1, 1, &form_0400),
    entry(0x08000404, 1, 1, &form_0400),
    entry(0x08000406, 1, 1, &form_0400),
    entry(0x0800040A, 1, 1, &form_0400),
    entry(0x08000500, 1, 0, &form_callee),
    entry(0x08000600, 1, 0, &form_target),
    entry(0x08000700, 0, 0, &spin_0700),
    entry(0x08000704, 0, 1, &spin_0700),
    entry(0x08000800, 0, 0, &chain_ping),
    entry(0x08000900, 0, 0, &chain_pong),
    entry(0x08000A00, 0, 0, &user_irq_handler),
};

}  // namespace

const RuntimeNativeProgram kProgram = {
    kProgramTable, static_cast<u32>(std::size(kProgramTable)), nullptr, 0, nullptr, 0,
};

}  // namespace fixture

extern "C" {
const DispatchEntry kBiosDispatchTable[] = {
    fixture::entry(0x08, 0, 0, &fixture::bios_swi),
    fixture::entry(0x18, 0, 0, &fixture::bios_irq),
    fixture::entry(0x100, 1, 0, &fixture::bios_0100),
};
const u32 kBiosDispatchTableLen = 3;
}

// ---- console and reset ----

Console::Console() {
    bios.loaded = true;
    gba::wire_console(*bus, *ppu, &bios);
    vantle::set_active_bus(bus.get());
    vantle::set_active_ppu(ppu.get());
    runtime_resync_horizon();
}

Console::~Console() {
    vantle::set_active_ppu(nullptr);
    vantle::set_active_bus(nullptr);
}

void Console::raise_irq(u16 bits) {
    io.write16(0x200, static_cast<u16>(io.ie() | bits));
    io.write16(0x208, 1);
    io.request_irq(bits);
}

namespace {
const char* no_environment(const char*) { return nullptr; }
}  // namespace

void reset_runtime() {
    vantle::runtime_reset();
    install_self_heal_doubles();
    runtime_mark_present_stack_base();
    vantle::yield_settings() = vantle::read_yield_settings(&no_environment);
    runtime_register_native_ram_templates(nullptr, 0, nullptr, 0);
    runtime_select_native_program(nullptr);
    g_selfheal = {};
    g_bios_swi_vector = {};
    g_bios_irq_vector = {};
    fixture::g_entered.clear();
    fixture::g_entry_count = 0;
    fixture::g_record_entries = true;
    fixture::g_user_irq_handler = {};
    fixture::g_spin_entries = 0;
}
