// Dispatch by guest address: every cross-function branch, call, interrupt and software
// interrupt of generated code ends here. Resolution consults, in order, the session host's
// observer, the multiplayer filter, the force-interpret hook, the RAM-code templates, the RAM
// dispatch hook, the static tables, the healed functions and finally the miss path; the
// native function found is entered as a tail call, so a chain of guest jumps runs on a
// bounded host stack. Guest thread only.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <stdexcept>

#include "runtime/bios_direct.h"
#include "runtime/runtime_internal.h"

extern "C" {
u32 g_runtime_resume_pc = 0;
thread_local u32 g_runtime_native_ram_base = 0;
thread_local u32 g_runtime_tail_arg = 0;
int (*g_runtime_force_interp_hook)(u32 pc, bool thumb) = nullptr;
int g_runtime_force_interp_step_active = 0;
int (*g_runtime_ram_dispatch_hook)(u32 pc, bool thumb) = nullptr;
u32 g_runtime_observed_pcs[4] = {};
u32 g_runtime_observed_pc_count = 0;
void (*g_runtime_dispatch_observer)(u32 pc, bool thumb) = nullptr;
}

namespace vantle {

namespace {

using NativeFn = void (*)();

// Recent static-table hits of the process's generated program. Each slot names its table,
// so switching programs needs no flush.
// A slot also remembers an address the table does not have (entry null, absent its key), so
// that the healed functions found past the table cost no search on every dispatch.
struct TableCacheSlot {
    const DispatchEntry* table = nullptr;
    const DispatchEntry* entry = nullptr;
    u64 absent = 0;
};

// (pc << 1 | thumb) + 1: never 0, the key of no address.
inline u64 absent_key(u32 pc, u32 t) { return ((static_cast<u64>(pc) << 1) | t) + 1; }
constexpr u32 kTableCacheSlots = 4096;
struct StaticTableCache {
    TableCacheSlot slots[kTableCacheSlots];
};
StaticTableCache g_table_cache;

struct Table {
    const DispatchEntry* entries;
    u32 count;
};

// Whether the linked BIOS table serves: not while the console runs a BIOS image other than
// the one the table was generated from.
bool g_bios_table_selected = true;

[[gnu::always_inline]] inline Table table_for(u32 pc) {
    if (pc <= 0x3FFF) return {kBiosDispatchTable, g_bios_table_selected ? kBiosDispatchTableLen : 0};
    if (const RuntimeNativeProgram* program = selected_native_program())
        return {program->dispatch, program->dispatch != nullptr ? program->dispatch_count : 0};
    return {kDispatchTable, kDispatchTableLen};
}

// The table search behind the slot cache; a hit takes the slot.
[[gnu::noinline]] const DispatchEntry* search_static(const Table& table, u32 pc, u32 t, TableCacheSlot& slot) {
    const DispatchEntry* end = table.entries + table.count;
    const DispatchEntry* it =
        std::lower_bound(table.entries, end, pc, [](const DispatchEntry& e, u32 a) { return e.address < a; });
    for (; it != end && it->address == pc; ++it) {
        if (it->thumb != t) continue;
        slot = {table.entries, it, 0};
        return it;
    }
    slot = {table.entries, nullptr, absent_key(pc, t)};
    return nullptr;
}

inline TableCacheSlot& cache_slot(u32 pc, u32 t) {
    return g_table_cache.slots[((pc >> 1) ^ (pc >> 12) ^ t) & (kTableCacheSlots - 1)];
}

// Whether the slot holds the entry of (pc, t) in `table`.
inline bool slot_holds(const TableCacheSlot& slot, const Table& table, u32 pc, u32 t) {
    return slot.table == table.entries && slot.entry != nullptr && slot.entry->address == pc && slot.entry->thumb == t;
}

// The entry for (pc, thumb) in `table`, or null. The slot check is inline: nearly every
// dispatch of a running program hits it.
inline const DispatchEntry* find_static(const Table& table, u32 pc, bool thumb) {
    if (table.count == 0) return nullptr;
    const u32 t = thumb ? 1 : 0;
    TableCacheSlot& slot = cache_slot(pc, t);
    if (slot_holds(slot, table, pc, t)) return slot.entry;
    if (slot.table == table.entries && slot.absent == absent_key(pc, t)) return nullptr;
    return search_static(table, pc, t, slot);
}

// A static entry's function; code entered in the middle of a function resumes at pc.
inline NativeFn static_function(const DispatchEntry& entry, u32 pc) {
    g_runtime_resume_pc = entry.mid != 0 ? pc : 0;
    return entry.fn;
}

void observe(u32 pc, bool thumb) {
    const u32 count = std::min<u32>(g_runtime_observed_pc_count, 4);
    for (u32 i = 0; i < count; ++i) {
        if (g_runtime_observed_pcs[i] != pc) continue;
        if (g_runtime_dispatch_observer != nullptr) g_runtime_dispatch_observer(pc, thumb);
        return;
    }
}

// Return-yield mode is off while the RAM dispatch hook runs, and back afterwards whatever
// happens inside it.
class ReturnYieldOff {
public:
    ReturnYieldOff() : saved_(session_state().return_yield) { session_state().return_yield = false; }
    ~ReturnYieldOff() { session_state().return_yield = saved_; }
    ReturnYieldOff(const ReturnYieldOff&) = delete;
    ReturnYieldOff& operator=(const ReturnYieldOff&) = delete;

private:
    bool saved_;
};

bool ram_dispatch_hook_handles(u32 pc, bool thumb) {
    if (RuntimeArmContext* context = session_state().resumable_context) {
        if (context->ram_dispatch_filter != nullptr && context->ram_dispatch_filter(pc, thumb) == 0) return false;
        if (context->ram_dispatch_boundary != nullptr) context->ram_dispatch_boundary(pc);
    }
    const ReturnYieldOff off;
    return g_runtime_ram_dispatch_hook(pc, thumb) != 0;
}

NativeFn template_function(const RamTemplateHit& hit, u32 pc) {
    g_runtime_native_ram_base = hit.base;
    const bool in_ram = pc < 0x08000000;
    // Template labels count from a fixed origin per variant, whatever the real address.
    const u32 offset = hit.entry->offset;
    g_runtime_resume_pc = offset == 0 ? 0 : (in_ram ? 0x03000000u : 0x08000000u) + offset;
    return in_ram ? hit.tmpl->ram_fn : hit.tmpl->rom_fn;
}

[[noreturn, gnu::cold, gnu::noinline]] void missing_in_session(u32 pc, bool thumb) {
    char text[96];
    std::snprintf(text, sizeof text, "multiplayer native dispatch entry is missing: %08x (%s)", pc,
                  thumb ? "Thumb" : "ARM");
    throw std::logic_error(text);
}

// Neither a template nor the static tables have the target: a healed function, entered as a
// tail call like a static one, or the miss path runs it. Out of line, so the common path of
// resolve keeps a small frame.
[[gnu::noinline]] NativeFn resolve_elsewhere(u32 target, u32 pc, bool thumb) {
    if (const NativeFn healed = overlay_entry_for(pc, thumb)) return healed;
    if (in_multiplayer_session()) missing_in_session(pc, thumb);
    runtime_dispatch_miss(target);
    return nullptr;
}

// BIOS code of a direct start runs in the runtime, whatever BIOS the program was built with.
[[gnu::noinline, gnu::cold]] void run_direct_bios(u32 pc) {
    store_guest_pc(pc);
    bios_direct_run();
}

// The static tables, then the healed functions and the miss path.
inline NativeFn resolve_from_tables(u32 target, u32 pc, bool thumb) {
    if (pc <= 0x3FFF && bios_direct_start()) [[unlikely]] {
        run_direct_bios(pc);
        return nullptr;
    }
    if (const DispatchEntry* entry = find_static(table_for(pc), pc, thumb)) return static_function(*entry, pc);
    return resolve_elsewhere(target, pc, thumb);
}

// Resolution where RAM code may stand: the templates, the RAM dispatch hook and the view come
// before the static tables. Out of line, so a program without them keeps a small frame.
[[gnu::noinline]] NativeFn resolve_with_ram_code(u32 target, u32 pc, bool thumb) {
    const bool templates = active_template_count() > 0;
    if (templates) {
        RamTemplateHit hit;
        if (find_ram_template(pc, thumb, &hit)) return template_function(hit, pc);
    }
    const bool ram = pc - 0x02000000u < 0x02000000u;
    if (ram && g_runtime_ram_dispatch_hook != nullptr && ram_dispatch_hook_handles(pc, thumb)) return nullptr;
    // Code the view can show (RAM, mapped cartridge pages) is never served from the static
    // tables while templates exist: the bytes there may not be what the generator saw.
    const bool viewable =
        templates && g_runtime_ram_code_view != nullptr && g_runtime_ram_code_view(pc, thumb ? 2 : 4) != nullptr;
    if (viewable) return resolve_elsewhere(target, pc, thumb);
    return resolve_from_tables(target, pc, thumb);
}

// Resolves a target to the native function that is to run next (static or healed), or null
// when something has already run it (the interpreter bridge, the miss path) or nothing runs.
[[gnu::noinline]] NativeFn resolve_any(u32 target) {
    if (runtime_dispatch_suspended()) return nullptr;
    const u32 pc = target & ~1u;
    if (g_runtime_trace_enabled) runtime_trace_event(kTraceDispatch, pc, target, 0, 0);
    // The instruction set comes from the status register; bit 0 of the target is not a T bit.
    const bool thumb = (g_cpu.cpsr & ARM_PSR_T) != 0;
    if (g_runtime_observed_pc_count != 0) observe(pc, thumb);
    if (RuntimeArmContext* context = session_state().resumable_context) {
        if (context->dispatch_filter != nullptr && context->dispatch_filter(pc, thumb) != 0) return nullptr;
    }
    if (g_runtime_force_interp_hook != nullptr && g_runtime_force_interp_hook(pc, thumb) != 0) {
        if (in_multiplayer_session()) throw std::logic_error("multiplayer requires native dispatch coverage");
        runtime_bridge_interpret(pc, thumb ? 1 : 0, 0, 0);
        return nullptr;
    }
    // Without templates in the selected program no template can match and nothing is kept
    // from the static tables for being viewable; outside RAM the RAM hook has nothing to take,
    // and cartridge code the view cannot show is neither.
    const bool ram = pc - 0x02000000u < 0x02000000u;
    const bool cartridge = pc - 0x08000000u < 0x06000000u;
    if ((active_template_count() > 0 && !(cartridge && cartridge_code_hidden())) ||
        (ram && g_runtime_ram_dispatch_hook != nullptr))
        return resolve_with_ram_code(target, pc, thumb);
    return resolve_from_tables(target, pc, thumb);
}

// The static entry the slot cache holds for pc (outside the BIOS) in the current instruction
// set, or null.
[[gnu::always_inline]] inline const DispatchEntry* cached_static_entry(u32 pc) {
    const u32 t = (g_cpu.cpsr & ARM_PSR_T) != 0 ? 1 : 0;
    const Table table = table_for(pc);
    const TableCacheSlot& slot = cache_slot(pc, t);
    return table.count != 0 && slot_holds(slot, table, pc, t) ? slot.entry : nullptr;
}

// resolve_any's answer where none of its steps before the static tables acts and the slot
// cache holds the target: that common path calls nothing and keeps no registers.
[[gnu::noinline]] NativeFn resolve(u32 target) {
    const SessionState& s = session_state();
    const RuntimeArmContext* context = s.resumable_context;
    const u32 pc = target & ~1u;
    const bool ram = pc - 0x02000000u < 0x02000000u;
    const bool plain = !s.dispatch_suspended && g_runtime_trace_enabled == 0 && g_runtime_observed_pc_count == 0 &&
                       (context == nullptr || context->dispatch_filter == nullptr) &&
                       g_runtime_force_interp_hook == nullptr && active_template_count() == 0 &&
                       !(ram && g_runtime_ram_dispatch_hook != nullptr) && pc > 0x3FFF;
    if (plain) [[likely]] {
        if (const DispatchEntry* entry = cached_static_entry(pc)) return static_function(*entry, pc);
    }
    return resolve_any(target);
}

// What a closed run vouches for: no suspended dispatch, and no observer, filter,
// force-interpret or RAM dispatch hook to ask.
[[maybe_unused]] bool closed_run_holds() {
    const SessionState& s = session_state();
    return !s.dispatch_suspended && (g_runtime_observed_pc_count == 0 || g_runtime_dispatch_observer == nullptr) &&
           (s.resumable_context == nullptr || s.resumable_context->dispatch_filter == nullptr) &&
           g_runtime_force_interp_hook == nullptr && g_runtime_ram_dispatch_hook == nullptr;
}

// resolve for a closed run: its common path tests only what the run does not vouch for.
[[gnu::noinline]] NativeFn resolve_closed(u32 target) {
    assert(closed_run_holds());
    const u32 pc = target & ~1u;
    if (g_runtime_trace_enabled == 0 && active_template_count() == 0 && pc > 0x3FFF) [[likely]] {
        if (const DispatchEntry* entry = cached_static_entry(pc)) return static_function(*entry, pc);
    }
    return resolve_any(target);
}

}  // namespace

// As runtime_dispatch: nothing after the call.
void runtime_dispatch_closed(u32 target) {
    const NativeFn fn = resolve_closed(target);
    if (fn != nullptr) return fn();
}

}  // namespace vantle

using namespace vantle;

extern "C" {

// No locals and nothing after the call: the compiler turns `fn()` into a jump.
void runtime_dispatch(u32 target) {
    const NativeFn fn = resolve(target);
    if (fn != nullptr) return fn();
}

void runtime_dispatch_with_exchange(u32 target) {
    g_cpu.cpsr = (target & 1) != 0 ? (g_cpu.cpsr | ARM_PSR_T) : (g_cpu.cpsr & ~ARM_PSR_T);
    if (g_runtime_trace_enabled) runtime_trace_event(kTraceExchange, target & ~1u, target, 0, 0);
    return runtime_dispatch(target);
}

void runtime_dispatch_tail(void) { return runtime_dispatch(g_runtime_tail_arg); }

void runtime_dispatch_with_exchange_tail(void) { return runtime_dispatch_with_exchange(g_runtime_tail_arg); }

void runtime_select_native_bios(int generated) { g_bios_table_selected = generated != 0; }

// Every step resolve takes before the template lookup does nothing, and the lookup serves the
// built-in templates.
int runtime_native_ram_chain_open(void) {
    if (session_state().dispatch_suspended || session_state().resumable_context != nullptr) return 0;
    if (g_runtime_trace_enabled || g_runtime_observed_pc_count != 0 || g_runtime_force_interp_hook != nullptr) return 0;
    return g_runtime_fn_entry_hook == nullptr && selected_native_program() == nullptr ? 1 : 0;
}

int runtime_has_static_entry(u32 pc, int thumb) {
    pc &= ~1u;
    const bool t = thumb != 0;
    if (active_template_count() > 0) {
        RamTemplateHit hit;
        if (find_ram_template(pc, t, &hit)) return 1;
        if (g_runtime_ram_code_view != nullptr && g_runtime_ram_code_view(pc, t ? 2 : 4) != nullptr) return 0;
    }
    return find_static(table_for(pc), pc, t) != nullptr ? 1 : 0;
}

}  // extern "C"
