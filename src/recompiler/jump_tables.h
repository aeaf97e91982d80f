// Jump tables found while walking guest code: the validators that turn a recognised table jump
// into discovery work. Word tables become a data range and one seed per case; Thumb relative
// tables become further blocks of the walked function. Called by the walk's per-instruction
// step on the finder's thread.
#pragma once

#include <array>

#include "common/types.h"
#include "recompiler/function_finder.h"
#include "recompiler/walked_function.h"

namespace vantle {

struct KnownRegister {
    bool known = false;
    u32 value = 0;
};

// A table of 32-bit code addresses read by a register load and entered with BX (via_bx) or by
// moving the loaded word into the PC. wanted_count is the index bound + 1, 0 when unknown.
void validate_word_table(FunctionFinder& finder, const WalkedFunction& walked, u32 table_base,
                         u32 entry_size, u32 site, bool via_bx, u32 wanted_count);

// A table of byte or halfword offsets added to the PC by a THUMB ADD PC at `site`. Returns
// whether the table was taken; its targets are handed to the walk as blocks.
bool validate_thumb_relative_table(FunctionFinder& finder, WalkedFunction& walked, u32 table_base,
                                   u32 entry_size, u32 count, u32 site, bool configured);

// A short THUMB loop that copies code pointers from the image into RAM (pointer_table_loop.cpp):
// the copied pointers into the RAM code window become callback seeds. `registers` holds the
// constants known at the loop start.
void detect_pointer_table_loop(FunctionFinder& finder, u32 loop_start, u32 loop_end,
                               const std::array<KnownRegister, 16>& registers);

}  // namespace vantle
