// The invariants of the generated tables (dispatch tables, RAM templates with their index,
// symbol map) that the runtime's lookups rely on, checked in one pass over each table. For the
// generator's output and the tests; the runtime itself trusts its tables.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "runtime/runtime.h"

namespace vantle {

struct GeneratedTables {
    std::span<const DispatchEntry> dispatch;  // the cartridge's and internal work RAM's
    std::span<const DispatchEntry> bios;
    std::span<const RuntimeNativeRamTemplate> templates;
    std::span<const RuntimeNativeRamEntry> entries;
    std::span<const GbaSymbolEntry> symbols;
    // Checked against the BIOS table when given (generated code need not register one).
    std::optional<std::span<const GbaSymbolEntry>> bios_symbols = std::nullopt;
};

// Empty when every table is well formed; otherwise a message naming the first bad record, as
// "<table> record <index> (<address or key>): <what is wrong>".
std::string validate_generated_tables(const GeneratedTables& tables);

}  // namespace vantle
