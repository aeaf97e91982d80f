// Records of the guest function finder: seeds, discovered functions, data-range collisions and
// the configuration lists. Plain values; the finder that holds them belongs to one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace vantle {

// The guest instruction set, one byte. Code compares with 1 for THUMB; any other value is ARM.
enum class CpuMode : u8 { arm = 0, thumb = 1 };

inline bool is_thumb(CpuMode mode) { return static_cast<u8>(mode) == 1; }
inline u32 instruction_size(CpuMode mode) { return is_thumb(mode) ? 2u : 4u; }

// Guest locations are keyed by address and instruction set together: (addr << 1) | mode.
inline u64 code_key(u32 addr, CpuMode mode) {
    return (static_cast<u64>(addr) << 1) | (is_thumb(mode) ? 1u : 0u);
}

struct FunctionSeed {
    u32 addr = 0;
    CpuMode mode = CpuMode::arm;
    std::string note;          // name to give the function; empty: the finder names it
    u32 source = 0;            // image address of the first instruction; 0: derived from addr
    bool speculative = false;  // discard the function instead of recording a collision
    bool nested_entry = false; // may be an entry inside another function
};

// A guess: the walk discards it instead of recording a collision when it meets data.
inline FunctionSeed speculative_seed(u32 addr, CpuMode mode) {
    FunctionSeed seed;
    seed.addr = addr;
    seed.mode = mode;
    seed.speculative = true;
    return seed;
}

struct Function {
    u32 start = 0;
    u32 source = 0;            // image address of `start`; 0 reads as equal to `start`
    CpuMode mode = CpuMode::arm;
    std::string name;
    u32 end = 0;               // exclusive
    u32 walk_end = 0;          // the end before clipping
    std::vector<u32> calls;
    bool has_indirect_jump = false;
    std::vector<u32> entries;
    std::vector<std::pair<u32, u32>> ranges;
    bool absorbed = false;

    Function() = default;
    Function(Function&&) noexcept = default;
    Function& operator=(Function&&) noexcept = default;
    // Moved, never copied, inside the finder: a copy would be a silent performance bug.
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;
};

struct DataRangeCollision {
    u32 addr = 0;
    u32 function_start = 0;    // 0 for a seed
    std::string function_name;
    std::string kind;          // "seed" or "branch"
    u32 range_start = 0;
    u32 range_end = 0;
    std::string range_name;
};

struct DataRange {
    u32 start = 0;
    u32 end = 0;               // exclusive
    std::string name;
};

struct CodeCopy {
    u32 dest = 0;              // guest address the program copies the code to
    u32 source = 0;            // image address of the copied bytes
    u32 size = 0;
    std::string name;
};

struct ThumbRelativeTable {
    u32 base = 0;
    u32 entry_size = 0;        // 1 or 2 bytes
    u32 count = 0;
    u32 pc_value = 0;          // the ADD PC instruction's address + 4
};

struct JumpTable {
    u32 base = 0;
    u32 entry_size = 0;
    u32 count = 0;
    u32 site = 0;              // address of the jumping instruction
    CpuMode mode = CpuMode::arm;
    bool via_bx = false;
    bool bounded = false;
};

// A RAM instruction patch recognised in ARM code: the word `expected` in the RAM table at
// `table` is replaced by `replacement`.
struct RamPatchSite {
    u32 table = 0;
    u32 expected = 0;
    u32 replacement = 0;
};

}  // namespace vantle
