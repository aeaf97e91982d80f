// The self-heal layer's C-linkage entry points as the runtime defines them: each forwards to
// the table the self-heal layer installed, so the runtime never links against the layer
// above it. Guest thread only.
#include <cstring>

#include "runtime/runtime_internal.h"

extern "C" {
int g_force_interp = 0;
}

namespace vantle {

namespace {

SelfHealEntryPoints g_self_heal;

[[noreturn]] void missing_layer(const char* what, u32 pc) {
    runtime_fatal(96, "runtime_arm: %s for pc=0x%08X with no self-heal layer installed\n", what, pc);
}

}  // namespace

void runtime_install_self_heal(const SelfHealEntryPoints& entries) { g_self_heal = entries; }

HealedEntryFn overlay_entry_for(u32 pc, bool thumb) {
    return g_self_heal.overlay_entry != nullptr ? g_self_heal.overlay_entry(pc, thumb ? 1 : 0) : nullptr;
}

}  // namespace vantle

using namespace vantle;

extern "C" {

int runtime_dispatch_miss(u32 target) {
    if (g_self_heal.dispatch_miss == nullptr) missing_layer("dispatch miss", target);
    return g_self_heal.dispatch_miss(target);
}

int overlay_try_dispatch(u32 pc, int thumb) {
    return g_self_heal.overlay_try_dispatch != nullptr ? g_self_heal.overlay_try_dispatch(pc, thumb) : 0;
}

int runtime_bridge_interpret(u32 pc, u32 thumb, u32 stop_pc, u64 max_instructions) {
    if (g_self_heal.bridge_interpret == nullptr) missing_layer("bridge interpret", pc);
    return g_self_heal.bridge_interpret(pc, thumb, stop_pc, max_instructions);
}

void runtime_force_interp_step(void) {
    if (g_self_heal.force_interp_step == nullptr) missing_layer("forced interpreter step", g_cpu.R[15]);
    g_self_heal.force_interp_step();
}

// A code-generation gap is the generator's fault, never healed: the runtime stops itself. An
// undefined instruction is the guest's: with a BIOS image it takes its exception, and the
// guest goes on at the vector.
void runtime_unimplemented_op(const char* what, u32 pc) {
    if (what != nullptr && std::strcmp(what, "undefined") == 0) {
        store_guest_pc(pc);
        if (g_runtime_insn_trace != 0) runtime_insn_fp();
        if (runtime_enter_undefined(pc, (g_cpu.cpsr & ARM_PSR_T) != 0)) {
            if (g_force_interp != 0) return;
            return runtime_dispatch(g_cpu.R[15]);
        }
    }
    runtime_fatal(96,
                  "runtime_arm: unimplemented op %s at pc=0x%08X (a CODEGEN gap, not a dispatch miss — NOT "
                  "self-healed).\n",
                  what != nullptr ? what : "(null)", pc);
}

}  // extern "C"
