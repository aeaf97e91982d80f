// Guest symbol tables: names of generated functions and guest data for traces, hang dumps,
// self-heal hints and the debug server. Registered at static initialisation, then read only.
#include <algorithm>

#include "runtime/runtime_internal.h"

namespace {

struct SymbolTable {
    const GbaSymbolEntry* entries = nullptr;
    u32 count = 0;

    // The entry with the greatest address at or below `address`, or null.
    const GbaSymbolEntry* floor(u32 address) const {
        if (entries == nullptr || count == 0) return nullptr;
        const GbaSymbolEntry* end = entries + count;
        const GbaSymbolEntry* it = std::upper_bound(
            entries, end, address, [](u32 a, const GbaSymbolEntry& e) { return a < e.address; });
        return it == entries ? nullptr : it - 1;
    }
};

// The process's registered tables; constant-initialised, since the generated static
// initialiser registers them.
struct SymbolTables {
    SymbolTable cart;
    SymbolTable bios;
    SymbolTable data;
};
constinit SymbolTables g_symbols;

}  // namespace

extern "C" {

void gba_symbol_register_cart(const GbaSymbolEntry* entries, u32 count) { g_symbols.cart = {entries, count}; }
void gba_symbol_register_bios(const GbaSymbolEntry* entries, u32 count) { g_symbols.bios = {entries, count}; }
void gba_data_symbol_register_cart(const GbaSymbolEntry* entries, u32 count) { g_symbols.data = {entries, count}; }

const char* gba_symbol_lookup(u32 pc, u32* offset) {
    if (offset != nullptr) *offset = 0;
    if (pc <= 0x3FFF) {
        if (const GbaSymbolEntry* e = g_symbols.bios.floor(pc)) {
            if (offset != nullptr) *offset = pc - e->address;
            if (e->name != nullptr) return e->name;
        }
    }
    const GbaSymbolEntry* e = g_symbols.cart.floor(pc);
    if (e == nullptr) return nullptr;
    if (offset != nullptr) *offset = pc - e->address;
    return e->name;
}

const char* gba_data_symbol_lookup(u32 address, u32* offset) {
    if (offset != nullptr) *offset = 0;
    const GbaSymbolEntry* e = g_symbols.data.floor(address);
    if (e == nullptr) return nullptr;
    const u32 size = e->size == 0 ? 32 : e->size;
    if (address - e->address >= size) return nullptr;
    if (offset != nullptr) *offset = address - e->address;
    return e->name;
}

}  // extern "C"
