// A deterministic synthetic cartridge image for the finder benchmark: ARM and THUMB functions
// of 20-400 instructions with pushes, a BL call graph connected from the entry, conditional
// branches both ways, literal pools with code and RAM pointers, switch tables, interworking
// veneers, and about a quarter of the bytes random data between the functions.
#pragma once

#include <vector>

#include "common/types.h"

namespace finder_bench {

struct GeneratedFunction {
    u32 addr = 0;
    bool thumb = false;
};

struct GeneratedImage {
    u32 base = 0x0800'0000;
    std::vector<u8> bytes;
    std::vector<GeneratedFunction> functions;  // functions[0] is the entry, ARM
    u64 instructions = 0;                       // function-body instructions emitted
    u64 data_bytes = 0;
};

GeneratedImage generate_finder_image(u32 size_bytes, u64 seed);

}  // namespace finder_bench
