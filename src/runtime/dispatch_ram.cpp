// Native templates for guest code that the game copies into RAM: program selection, the
// template lookup by first instruction word with its caches, and the byte checks that
// template code makes before each instruction it assumed. Code in RAM can change at any time,
// so every hit is compared against the guest bytes again. Guest thread only.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gba/bus.h"
#include "runtime/runtime_internal.h"

namespace vantle {

namespace {

struct RamCacheSlot {
    u32 pc = 0;
    u32 base = 0;
    const RuntimeNativeRamEntry* entry = nullptr;
};
constexpr u32 kRamCacheSlots = 256;

// A masked template compared eight bytes at a time: (expected AND mask) and mask per word.
struct MaskedWords {
    u64 expected[8] = {};
    u64 mask[8] = {};
    bool ready = false;
};

// The process's generated RAM-code templates: registered once by the generated static
// initialiser, then selected with a program. Constant-initialised, so registration may come
// before any other start-up code.
struct NativeRamIndex {
    // The built-in program: no dispatch table of its own, the registered templates and entries.
    RuntimeNativeProgram original = {};
    const RuntimeNativeProgram* selected = nullptr;
    // The templates and entries of the selected program (of the built-in one when none is).
    const RuntimeNativeRamTemplate* templates = nullptr;
    u32 template_count = 0;
    const RuntimeNativeRamEntry* entries = nullptr;
    u32 entry_count = 0;
    // Whether any of them has native code for the cartridge area (the generator's never do).
    bool rom_templates = false;
    RamCacheSlot cache[kRamCacheSlots] = {};
    std::vector<MaskedWords> masked_words;
};
constinit NativeRamIndex g_index;

constexpr u32 kEwramBytes = gba::GbaBus::kEwramBytes;
constexpr u32 kIwramBytes = gba::GbaBus::kIwramBytes;

inline bool standard_view_installed() {
    return g_runtime_ram_code_ram_view != nullptr && g_runtime_ram_code_view == g_runtime_ram_code_ram_view;
}

inline bool in_cartridge(u32 address) { return (address >> 24) - 0x08u < 6u; }

// `length` guest bytes at `address`: straight from the RAM arrays while the standard view is
// installed and the bytes stay inside the region, else through the view.
const u8* guest_bytes(u32 address, u32 length) {
    const u32 top = address >> 24;
    if ((top == 0x02 || top == 0x03) && standard_view_installed()) {
        const u32 size = top == 0x02 ? kEwramBytes : kIwramBytes;
        u8* ram = g_runtime_ram_code_ram[top - 0x02];
        const u32 offset = address & (size - 1);
        if (ram != nullptr && length <= size - offset) return ram + offset;
    }
    if (g_runtime_ram_code_view == nullptr) return nullptr;
    return g_runtime_ram_code_view(address, length);
}

u64 load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

u32 load_le(const u8* p, u32 length) {
    u32 v = 0;
    for (u32 k = 0; k < length; ++k) v |= u32{p[k]} << (8 * k);
    return v;
}

const MaskedWords& masked_words(u32 index, const RuntimeNativeRamTemplate& t) {
    MaskedWords& words = g_index.masked_words[index];
    if (!words.ready) {
        for (u32 w = 0; w < t.length / 8; ++w) {
            words.mask[w] = load64(t.mask + 8 * w);
            words.expected[w] = load64(t.bytes + 8 * w) & words.mask[w];
        }
        words.ready = true;
    }
    return words;
}

void trace_mismatch(u32 pc, u32 base, const RuntimeNativeRamTemplate& t, const u8* guest) {
    for (u32 j = 0; j < t.length; ++j) {
        const u8 mask = t.mask != nullptr ? t.mask[j] : 0xFF;
        if (((guest[j] ^ t.bytes[j]) & mask) == 0) continue;
        runtime_trace_event(kTraceCodeMismatch, pc, base + j, guest[j], t.bytes[j]);
        return;
    }
}

bool bytes_match(u32 index, const RuntimeNativeRamTemplate& t, const u8* guest) {
    if (t.mask == nullptr) return std::memcmp(guest, t.bytes, t.length) == 0;
    const MaskedWords& words = masked_words(index, t);
    const u32 whole = t.length / 8;
    for (u32 w = 0; w < whole; ++w) {
        if ((load64(guest + 8 * w) & words.mask[w]) != words.expected[w]) return false;
    }
    for (u32 j = whole * 8; j < t.length; ++j) {
        if (((guest[j] ^ t.bytes[j]) & t.mask[j]) != 0) return false;
    }
    return true;
}

// Whether the template of `entry` stands at `base`, reached at `pc`.
bool template_matches(const RuntimeNativeRamEntry& entry, u32 base, u32 pc, bool thumb) {
    if (entry.template_index >= g_index.template_count) return false;
    const RuntimeNativeRamTemplate& t = g_index.templates[entry.template_index];
    if ((t.thumb != 0) != thumb || entry.offset >= t.length) return false;
    if ((in_cartridge(pc) ? t.rom_fn : t.ram_fn) == nullptr) return false;
    const u8* guest = guest_bytes(base, t.length);
    if (guest == nullptr) return false;
    if (bytes_match(entry.template_index, t, guest)) return true;
    if (g_runtime_trace_enabled) trace_mismatch(pc, base, t, guest);
    return false;
}

inline u32 ram_cache_slot(u32 pc) { return ((pc >> 1) ^ (pc >> 11)) & (kRamCacheSlots - 1); }

bool try_key(u64 key, u32 pc, bool thumb, RamTemplateHit* hit) {
    const RuntimeNativeRamEntry* end = g_index.entries + g_index.entry_count;
    const RuntimeNativeRamEntry* it =
        std::lower_bound(g_index.entries, end, key, [](const RuntimeNativeRamEntry& e, u64 k) { return e.key < k; });
    for (; it != end && it->key == key; ++it) {
        if (pc < it->offset) continue;
        const u32 base = pc - it->offset;
        // A template never straddles two regions.
        if ((base >> 24) != (pc >> 24)) continue;
        if (!template_matches(*it, base, pc, thumb)) continue;
        g_index.cache[ram_cache_slot(pc)] = {pc, base, it};
        hit->tmpl = &g_index.templates[it->template_index];
        hit->entry = it;
        hit->base = base;
        return true;
    }
    return false;
}

void take_program(const RuntimeNativeProgram& program) {
    g_index.templates = program.templates;
    g_index.template_count = program.templates != nullptr ? program.template_count : 0;
    g_index.entries = program.entries;
    g_index.entry_count = program.entries != nullptr ? program.entry_count : 0;
    g_index.rom_templates = std::any_of(g_index.templates, g_index.templates + g_index.template_count,
                                        [](const RuntimeNativeRamTemplate& t) { return t.rom_fn != nullptr; });
    std::fill(std::begin(g_index.cache), std::end(g_index.cache), RamCacheSlot{});
    g_index.masked_words.assign(g_index.template_count, MaskedWords{});
}

}  // namespace

u32 active_template_count() { return g_index.template_count; }

const RuntimeNativeProgram* selected_native_program() { return g_index.selected; }

bool cartridge_code_hidden() {
    if (!standard_view_installed()) return false;
    // GbaBus::native_code_view shows cartridge bytes only through the page mapper.
    const gba::GbaBus* bus = active_bus();
    return bus == nullptr || !bus->rom_mapper.active;
}

bool find_ram_template(u32 pc, bool thumb, RamTemplateHit* hit) {
    const u32 top = pc >> 24;
    // Only a template with cartridge code can stand in the cartridge area.
    if (top != 0x02 && top != 0x03 && !(in_cartridge(pc) && g_index.rom_templates)) return false;
    if ((pc & (thumb ? 1u : 3u)) != 0) return false;
    if (g_runtime_ram_code_view == nullptr || g_index.entry_count == 0) return false;

    const RamCacheSlot& slot = g_index.cache[ram_cache_slot(pc)];
    if (slot.pc == pc && slot.entry != nullptr && template_matches(*slot.entry, slot.base, pc, thumb)) {
        hit->tmpl = &g_index.templates[slot.entry->template_index];
        hit->entry = slot.entry;
        hit->base = slot.base;
        return true;
    }

    const u32 width = thumb ? 2 : 4;
    const u8* code = g_runtime_ram_code_view(pc, width);
    if (code == nullptr) return false;
    const u32 word = load_le(code, width);
    const u32 t = thumb ? 1 : 0;
    if (try_key((u64{word} << 1) | t, pc, thumb, hit)) return true;
    // ARM words whose immediate field varies are also indexed with that field cleared.
    if (!thumb && (word & 0xFFF) != 0) return try_key(u64{word >> 12} << 13, pc, thumb, hit);
    return false;
}

}  // namespace vantle

using namespace vantle;

extern "C" {

void runtime_select_native_program(const RuntimeNativeProgram* program) {
    g_index.selected = program;
    take_program(program != nullptr ? *program : g_index.original);
}

void runtime_register_native_ram_templates(const RuntimeNativeRamTemplate* templates, u32 template_count,
                                           const RuntimeNativeRamEntry* entries, u32 entry_count) {
    g_index.original = {};
    g_index.original.templates = templates;
    g_index.original.template_count = template_count;
    g_index.original.entries = entries;
    g_index.original.entry_count = entry_count;
    runtime_select_native_program(g_index.selected);
}

int runtime_native_ram_instruction_matches(u32 address, u32 expected, u32 length) {
    if (length != 2 && length != 4) return 0;
    const u8* bytes = guest_bytes(address, length);
    return bytes != nullptr && load_le(bytes, length) == expected ? 1 : 0;
}

int runtime_native_ram_instruction_matches_masked(u32 address, u32 expected, u32 length, u32 mask) {
    if (length != 2 && length != 4) return 0;
    const u8* bytes = guest_bytes(address, length);
    return bytes != nullptr && ((load_le(bytes, length) ^ expected) & mask) == 0 ? 1 : 0;
}

u32 runtime_native_arm_immediate(u32 address) {
    const u8* bytes = g_runtime_ram_code_view != nullptr ? g_runtime_ram_code_view(address, 4) : nullptr;
    if (bytes == nullptr) {
        runtime_unimplemented_op("native immediate view", address);
        return 0;
    }
    const u32 word = load_le(bytes, 4);
    const u32 rotate = ((word >> 8) & 0xF) * 2;
    const u32 imm = word & 0xFF;
    return rotate == 0 ? imm : (imm >> rotate) | (imm << (32 - rotate));
}

}  // extern "C"
