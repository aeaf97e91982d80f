// Function bounds for the test-image generator: where each guest function of an image starts
// and ends, in which instruction set, and where its bytes lie in the image. Read from the
// cross toolchain's ELF (function and mapping symbols, load addresses) or from a listing in
// the finder tool's format. Every fault of the input throws GeneratorError with one line.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/types.h"
#include "recompiler/finder_types.h"

namespace vantle {

struct GeneratorError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FunctionBounds {
    u32 start = 0;   // run-time address of the first instruction
    u32 end = 0;     // exclusive
    CpuMode mode = CpuMode::arm;
    u32 source = 0;  // image address of `start`; differs from it for code copied to RAM
    std::string name;  // the input's name (ELF symbol or listing); may be empty
    bool copied() const { return source != start; }
};

// The ELF's functions: every STT_FUNC symbol (size and bit 0 honoured) and every $a/$t run of
// an executable section; $d ranges and the next function cut a function short. Code in
// sections loaded elsewhere than they run keeps its load address as `source`.
std::vector<FunctionBounds> read_elf_bounds(const std::string& elf_bytes);

// The value of the ELF symbol `name` (bit 0 kept); throws when the file has no such symbol.
u32 elf_symbol_value(const std::string& elf_bytes, const std::string& name);

// Lines "function start=X end=Y mode=arm|thumb ... name=N"; other lines ("collision ...",
// blank, "#" comments) are skipped. `source` equals `start`.
std::vector<FunctionBounds> parse_function_listing(const std::string& text);

// Sorted by start; throws when a function is empty, misaligned, overlaps the next one, or
// has bytes outside the image [base, base + size).
void check_bounds(std::vector<FunctionBounds>& functions, u32 base, u64 size);

}  // namespace vantle
