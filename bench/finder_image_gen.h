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

// A part of the image that the program copies to RAM and runs there: THUMB callbacks with
// prologues, setters of RAM variables, callback tables, call-via-register veneers, functions
// that pass callbacks as constant arguments, and one callee that many call sites share.
struct RamCopiedPart {
    u32 dest = 0;         // RAM address of the copy
    u32 source = 0;       // image address of its bytes
    u32 size = 0;
    u32 entry = 0;        // THUMB dispatcher that calls every registering function
    u32 shared_callee = 0;
    u32 shared_calls = 0; // call sites of the shared callee
    std::vector<u32> registering;  // the functions that call it
};

// Replaces the last `size_bytes` of the image with such a part, built for `dest`.
RamCopiedPart add_ram_copied_part(GeneratedImage& image, u32 size_bytes, u32 dest, u64 seed);

}  // namespace finder_bench
