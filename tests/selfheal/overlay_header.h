// The overlay header seen from the program's side, in a unit of its own: the header gives the
// runtime's names to its table's slots and declares its own callback table, so it cannot share
// a unit with runtime.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace overlay_header {

struct Layout {
    std::size_t table_size;
    std::size_t cpu_offset;
    std::size_t dispatch_offset;
    std::size_t yield_offset;
    std::size_t hook_offset;
    std::size_t ram_base_offset;
};
Layout layout();

// What an overlay entry did when run against a table of stubs.
struct EntryRun {
    std::uint32_t r0 = 0;
    std::uint32_t dispatched = 0;  // the target it handed to runtime_dispatch
    int dispatches = 0;
};
// Hands a table (version 8, a register file with r0 and lr, a recording dispatch) to the
// overlay's init and runs its entry once.
EntryRun run_entry(void* overlay_init, void* entry, std::uint32_t r0, std::uint32_t lr);

}  // namespace overlay_header
