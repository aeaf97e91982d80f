// Checks of the generated tables' record layouts, orders and invariants; every message names
// the first record that breaks one.
#include "runtime/table_validation.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace vantle {

namespace {

using NativeFn = void (*)();

[[gnu::format(printf, 4, 5)]] std::string problem(const char* table, std::size_t index, u64 where, const char* format,
                                                    ...) {
    char what[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    char text[256];
    std::snprintf(text, sizeof text, "%s record %zu (0x%08llX): %s", table, index, static_cast<unsigned long long>(where),
                  what);
    return text;
}

u32 load_le(const u8* bytes, u32 size) {
    u32 value = 0;
    for (u32 i = 0; i < size; ++i) value |= u32{bytes[i]} << (8 * i);
    return value;
}

u32 instruction_size(u8 thumb) { return thumb != 0 ? 2 : 4; }

// Where each generated function's entries have reached: its entry and the next address due.
struct FunctionRun {
    u32 entry;
    u8 thumb;
    u32 next;
};

std::string check_dispatch(std::span<const DispatchEntry> table, const char* name, bool bios) {
    std::unordered_map<NativeFn, FunctionRun> runs;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const DispatchEntry& e = table[i];
        const u32 a = e.address;
        if (e.thumb > 1 || e.mid > 1) return problem(name, i, a, "thumb %u and mid %u must be 0 or 1", e.thumb, e.mid);
        if ((a & (instruction_size(e.thumb) - 1)) != 0) return problem(name, i, a, "address not aligned for its state");
        if (e.fn == nullptr) return problem(name, i, a, "no function");
        if (bios && a > 0x3FFF) return problem(name, i, a, "outside the BIOS");
        if (!bios && a <= 0x3FFF) return problem(name, i, a, "a BIOS address in the cartridge table");
        if (i > 0) {
            const u32 before = table[i - 1].address;
            if (a < before) return problem(name, i, a, "not sorted: below 0x%08X before it", before);
            if (!bios && a == before) return problem(name, i, a, "address listed twice");
        }
        const auto run = runs.find(e.fn);
        if (e.mid == 0) {
            if (run != runs.end())
                return problem(name, i, a, "a second function entry of the function entered at 0x%08X", run->second.entry);
            runs.emplace(e.fn, FunctionRun{a, e.thumb, a + instruction_size(e.thumb)});
            continue;
        }
        if (run == runs.end()) return problem(name, i, a, "mid-function entry before its function entry");
        FunctionRun& r = run->second;
        if (e.thumb != r.thumb) return problem(name, i, a, "instruction set differs from its function entry's");
        if (a != r.next) return problem(name, i, a, "gap in the function entered at 0x%08X: 0x%08X expected", r.entry, r.next);
        r.next += instruction_size(e.thumb);
    }
    return {};
}

constexpr u32 kLiveImmediateMask = 0xFFFFF000;

std::string check_templates(std::span<const RuntimeNativeRamTemplate> templates) {
    const char* name = "templates";
    for (std::size_t i = 0; i < templates.size(); ++i) {
        const RuntimeNativeRamTemplate& t = templates[i];
        const u32 len = t.length;
        if (t.thumb > 1) return problem(name, i, len, "thumb %u must be 0 or 1", t.thumb);
        if (t.bytes == nullptr) return problem(name, i, len, "no bytes");
        if (len < 2 || len > 64) return problem(name, i, len, "length %u outside 2 to 64 bytes", len);
        const u32 size = instruction_size(t.thumb);
        if (len % size != 0) return problem(name, i, len, "length %u is not a whole number of instructions", len);
        if (t.ram_fn == nullptr) return problem(name, i, len, "no RAM function");
        if (t.mask == nullptr) continue;
        if (t.thumb != 0) return problem(name, i, len, "a THUMB template with a mask");
        for (u32 offset = 0; offset < len; offset += 4) {
            const u32 mask = load_le(t.mask + offset, 4);
            if (mask != 0xFFFFFFFF && mask != kLiveImmediateMask)
                return problem(name, i, len, "mask 0x%08X at offset %u is neither 0xFFFFFFFF nor 0xFFFFF000", mask,
                               offset);
        }
    }
    return {};
}

// The index key of the instruction at `offset` of a template.
u64 instruction_key(const RuntimeNativeRamTemplate& t, u32 offset) {
    const u32 size = instruction_size(t.thumb);
    const u32 instruction = load_le(t.bytes + offset, size);
    const bool live = t.mask != nullptr && load_le(t.mask + offset, 4) == kLiveImmediateMask;
    if (live) return (u64{instruction >> 12} << 13) | t.thumb;
    return (u64{instruction} << 1) | t.thumb;
}

std::string check_entries(std::span<const RuntimeNativeRamTemplate> templates,
                          std::span<const RuntimeNativeRamEntry> entries) {
    const char* name = "template index";
    std::vector<std::vector<bool>> indexed(templates.size());
    for (std::size_t t = 0; t < templates.size(); ++t) indexed[t].assign(templates[t].length, false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RuntimeNativeRamEntry& e = entries[i];
        if (e.template_index >= templates.size())
            return problem(name, i, e.key, "template %u out of range", e.template_index);
        const RuntimeNativeRamTemplate& t = templates[e.template_index];
        if (e.offset >= t.length || e.offset % instruction_size(t.thumb) != 0)
            return problem(name, i, e.key, "offset %u is no instruction of template %u", e.offset, e.template_index);
        if (indexed[e.template_index][e.offset])
            return problem(name, i, e.key, "offset %u of template %u indexed twice", e.offset, e.template_index);
        indexed[e.template_index][e.offset] = true;
        const u64 key = instruction_key(t, e.offset);
        if (e.key != key)
            return problem(name, i, e.key, "key does not match the bytes at offset %u of template %u (0x%llX expected)",
                           e.offset, e.template_index, static_cast<unsigned long long>(key));
        if (i == 0) continue;
        // Key ascending, then the longest template first, then template and offset ascending.
        const RuntimeNativeRamEntry& p = entries[i - 1];
        const auto order = [&](const RuntimeNativeRamEntry& x) {
            return std::make_tuple(x.key, -static_cast<s64>(templates[x.template_index].length), x.template_index, x.offset);
        };
        if (!(order(p) < order(e))) return problem(name, i, e.key, "out of order after the record before it");
    }
    for (std::size_t t = 0; t < templates.size(); ++t) {
        for (u32 offset = 0; offset < templates[t].length; offset += instruction_size(templates[t].thumb)) {
            if (!indexed[t][offset])
                return problem("templates", t, templates[t].length, "instruction at offset %u has no index entry", offset);
        }
    }
    return {};
}

std::string check_symbols(std::span<const DispatchEntry> dispatch, const char* table,
                          std::span<const GbaSymbolEntry> symbols, const char* name) {
    // The function entries, by their dispatch record; one symbol names every function entered
    // at its address (the BIOS table may list an address twice).
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < dispatch.size(); ++i) {
        if (dispatch[i].mid != 0) continue;
        if (!entries.empty() && dispatch[entries.back()].address == dispatch[i].address) continue;
        entries.push_back(i);
    }
    const auto unnamed = [&](std::size_t record) {
        return problem(table, record, dispatch[record].address, "function entry without a symbol");
    };
    std::size_t next = 0;  // the function entry the next symbol must name
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const GbaSymbolEntry& s = symbols[i];
        if (s.name == nullptr) return problem(name, i, s.address, "no name");
        if (i > 0 && s.address <= symbols[i - 1].address) return problem(name, i, s.address, "not sorted");
        const auto at = std::lower_bound(entries.begin(), entries.end(), s.address,
                                         [&](std::size_t record, u32 address) { return dispatch[record].address < address; });
        if (at == entries.end() || dispatch[*at].address != s.address)
            return problem(name, i, s.address, "not at a function entry");
        if (dispatch[entries[next]].address < s.address) return unnamed(entries[next]);
        ++next;
    }
    if (next < entries.size()) return unnamed(entries[next]);
    return {};
}

}  // namespace

std::string validate_generated_tables(const GeneratedTables& tables) {
    std::string fault = check_dispatch(tables.dispatch, "dispatch table", false);
    if (fault.empty()) fault = check_dispatch(tables.bios, "BIOS dispatch table", true);
    if (fault.empty()) fault = check_templates(tables.templates);
    if (fault.empty()) fault = check_entries(tables.templates, tables.entries);
    if (fault.empty()) fault = check_symbols(tables.dispatch, "dispatch table", tables.symbols, "symbol map");
    if (fault.empty() && tables.bios_symbols)
        fault = check_symbols(tables.bios, "BIOS dispatch table", *tables.bios_symbols, "BIOS symbol map");
    return fault;
}

}  // namespace vantle
