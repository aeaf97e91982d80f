// Function-entry plug-ins: the game layer registers native replacements for guest functions
// (disabled) at static initialisation and switches them by name. Enabled flags and counters
// are atomic so a plug-in may be switched from another thread while the guest runs.
#include <atomic>
#include <cstring>

#include "runtime/runtime_internal.h"

namespace {

using PluginHandler = int (*)(u32 pc, int thumb, ArmCpuState* cpu);

struct ModFunctionEntryPlugin {
    const char* name = nullptr;  // not copied: must outlive the registration
    u32 pc = 0;
    u32 thumb = 0;
    std::atomic<u32> enabled{0};
    PluginHandler handler = nullptr;
};

constexpr int kMaxPlugins = 32;

// The entry filter holds a bit per halfword address modulo 2 KiB: the interpreter asks at every
// instruction, and a clear bit spares it the table walk.
constexpr int kEntryFilterWords = 16;
constexpr u32 entry_filter_word(u32 address) { return (address >> 7) & (kEntryFilterWords - 1); }
constexpr u64 entry_filter_bit(u32 address) { return u64{1} << ((address >> 1) & 63); }

// The process's one plug-in table, in registration order. Constant-initialised: the game
// layer registers from static initialisers of other files.
struct PluginTable {
    ModFunctionEntryPlugin hooks[kMaxPlugins];
    int count = 0;
    std::atomic<int> active{0};  // enabled plug-ins
    std::atomic<u64> hits{0};    // calls a plug-in took over
    // The bits of every plug-in enabled since the last disable-all. Disabling one plug-in
    // leaves its bit set: a stale bit costs only the table walk, and a bit cleared while
    // another thread enables a plug-in at the same bit would lose that plug-in.
    std::atomic<u64> entry_filter[kEntryFilterWords] = {};
};

constinit PluginTable g_plugins;

void clear_entry_filter() {
    for (std::atomic<u64>& word : g_plugins.entry_filter) word.store(0);
}

bool same_name(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

extern "C" {

int gba_mod_register_function_entry_plugin(const char* name, u32 pc, u32 thumb, PluginHandler handler) {
    if (name == nullptr || name[0] == '\0' || handler == nullptr || thumb > 1) return 0;
    if ((thumb == 1 && (pc & 1) != 0) || (thumb == 0 && (pc & 3) != 0)) return 0;
    for (int i = 0; i < g_plugins.count; ++i) {
        const ModFunctionEntryPlugin& p = g_plugins.hooks[i];
        if (p.pc == pc && p.thumb == thumb && p.handler == handler && same_name(p.name, name)) return 1;
    }
    if (g_plugins.count == kMaxPlugins) return 0;
    ModFunctionEntryPlugin& slot = g_plugins.hooks[g_plugins.count++];
    slot.name = name;
    slot.pc = pc;
    slot.thumb = thumb;
    slot.handler = handler;
    slot.enabled.store(0);
    return 1;
}

int gba_mod_set_function_hook_enabled(const char* name, int enabled) {
    if (name == nullptr) return 0;
    const u32 want = enabled != 0 ? 1 : 0;
    int matched = 0;
    for (int i = 0; i < g_plugins.count; ++i) {
        ModFunctionEntryPlugin& p = g_plugins.hooks[i];
        if (!same_name(p.name, name)) continue;
        matched = 1;
        const u32 was = p.enabled.exchange(want);
        if (want != 0) g_plugins.entry_filter[entry_filter_word(p.pc)].fetch_or(entry_filter_bit(p.pc));
        if (was != want) g_plugins.active.fetch_add(want != 0 ? 1 : -1);
    }
    return matched;
}

void gba_mod_disable_all_function_hooks(void) {
    for (int i = 0; i < g_plugins.count; ++i) g_plugins.hooks[i].enabled.store(0);
    g_plugins.active.store(0);
    clear_entry_filter();
}

int gba_mod_function_hook_enabled(const char* name) {
    if (name == nullptr) return 0;
    for (int i = 0; i < g_plugins.count; ++i)
        if (g_plugins.hooks[i].enabled.load() != 0 && same_name(g_plugins.hooks[i].name, name)) return 1;
    return 0;
}

int gba_mod_function_entry(u32 pc, int thumb, ArmCpuState* cpu) {
    if (cpu == nullptr || g_plugins.active.load(std::memory_order_relaxed) == 0) return 0;
    const u32 address = pc & ~1u;
    const u32 want_thumb = thumb != 0 ? 1 : 0;
    for (int i = 0; i < g_plugins.count; ++i) {
        ModFunctionEntryPlugin& p = g_plugins.hooks[i];
        if (p.enabled.load(std::memory_order_relaxed) == 0 || p.pc != address || p.thumb != want_thumb) continue;
        // A handler that declines must leave no trace in the register file; one that takes
        // over may have changed any register, banked ones too.
        vantle::note_banks_written();
        const ArmCpuState saved = *cpu;
        if (p.handler(address, static_cast<int>(want_thumb), cpu) != 0) {
            g_plugins.hits.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
        *cpu = saved;
    }
    return 0;
}

u64 gba_mod_function_hook_hits(void) { return g_plugins.hits.load(); }

}  // extern "C"

namespace vantle {

bool function_entry_plugin_may_run(u32 pc) {
    const std::atomic<u64>& word = g_plugins.entry_filter[entry_filter_word(pc)];
    return (word.load(std::memory_order_relaxed) & entry_filter_bit(pc & ~1u)) != 0;
}

void plugins_reset_for_tests() {
    for (int i = 0; i < g_plugins.count; ++i) {
        g_plugins.hooks[i].name = nullptr;
        g_plugins.hooks[i].handler = nullptr;
        g_plugins.hooks[i].enabled.store(0);
    }
    g_plugins.count = 0;
    g_plugins.active.store(0);
    g_plugins.hits.store(0);
    clear_entry_filter();
}

}  // namespace vantle
