/*
 * Copies the generator's tables into the record types the runtime reads and returns the
 * validator's message on them unchanged. The copies borrow template bytes and symbol names from
 * the caller's tables, so they are usable only during the call.
 */
#include "table_check.h"

#include <vector>

#include "runtime/table_validation.h"

namespace vantle {
namespace {

// Functions only need to be told apart: stand-ins inside one array, never called.
void (*stand_in(u32 function))() {
    // Index 0 gives the array's address plus 16, index 2 plus 48: equal indexes share a pointer,
    // different ones do not, and none equals the array's own address.
    static const char kFunctions[1] = {};
    return reinterpret_cast<void (*)()>(reinterpret_cast<uintptr_t>(kFunctions) + 16u * (function + 1u));
}

}  // namespace

std::string check_program_tables(const ProgramTables& tables) {
    std::vector<DispatchEntry> dispatch;
    for (const ProgramTables::Dispatch& d : tables.dispatch) {
        DispatchEntry e{};
        e.address = d.address;
        e.thumb = d.thumb;
        e.mid = d.mid;
        e.fn = stand_in(d.function);
        dispatch.push_back(e);
    }
    std::vector<RuntimeNativeRamTemplate> templates;
    for (const ProgramTables::Template& t : tables.templates) {
        RuntimeNativeRamTemplate r{};
        r.bytes = t.bytes.data();
        r.length = static_cast<u32>(t.bytes.size());
        r.thumb = t.thumb;
        r.ram_fn = stand_in(t.function);
        templates.push_back(r);
    }
    std::vector<RuntimeNativeRamEntry> entries;
    for (const ProgramTables::RamEntry& e : tables.entries) entries.push_back({e.key, e.template_index, e.offset});
    std::vector<GbaSymbolEntry> symbols;
    for (const ProgramTables::Symbol& s : tables.symbols) symbols.push_back({s.address, 0, s.name.c_str()});

    GeneratedTables view;
    // A BIOS program hands over only its dispatch records and symbols; templates and RAM entries
    // are left out of the view.
    if (tables.bios) {
        view.bios = dispatch;
        view.bios_symbols = symbols;
        return validate_generated_tables(view);
    }
    view.dispatch = dispatch;
    view.templates = templates;
    view.entries = entries;
    view.symbols = symbols;
    return validate_generated_tables(view);
}

}  // namespace vantle
