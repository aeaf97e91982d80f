// Callback discovery as it stands without a RAM code window. Every rule that hunts function
// pointers in tables, setter routines, stores and call arguments accepts only targets inside
// the window, and nothing in this program sets it; what remains is the rule for constants the
// walk loads from literal pools or forms from the PC: one that points at a THUMB function with
// a prologue becomes a callback seed. Runs on the finder's thread.
#include "recompiler/function_finder.h"

namespace vantle {

std::vector<FunctionSeed> FunctionFinder::collect_referenced_callback_seeds() {
    // The table, setter, store-root and registration passes all look for targets inside the
    // window; with an empty one there is nothing to collect.
    return {};
}

void FunctionFinder::harvest_aot_reference(u32 value) {
    // Bit 0 plays no part: a referenced address is taken as THUMB code when it opens with a push
    // of LR and decodes as code. Without a window no pointer table is scanned at the address.
    const u32 target = value & ~1u;
    if (is_thumb_func_prologue(target) && looks_like_code(target, CpuMode::thumb, true))
        add_callback_seed(target, CpuMode::thumb);
}

void FunctionFinder::harvest_relative_callbacks() {
    // Self-relative tables are resolved only against offsets and targets inside the window.
    references_changed = false;
}

void FunctionFinder::harvest_stored_callback(u32) {}

void FunctionFinder::harvest_contextual_callbacks(u32, u8, const u32 (&)[4], u32, bool, CallbackFlow) {}

bool FunctionFinder::is_thumb_callback_leaf(u32) const { return false; }

std::vector<u32> FunctionFinder::thumb_ram_store_roots(u32) const { return {}; }

}  // namespace vantle
