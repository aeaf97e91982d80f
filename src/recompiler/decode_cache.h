// Decoded instructions of one finder, by guest address. The discovery run walks most
// instructions several times (every branch target and return point starts a walk of its own),
// and decoding is a pure function of the word, the address and the instruction set, so a
// direct-mapped cache of recent decodes replaces most of that work. The tags are set up on
// first use; the entries are filled only as they are used.
#pragma once

#include <memory>

#include "armv4t/instr.h"
#include "common/types.h"
#include "recompiler/finder_types.h"

namespace vantle {

class DecodeCache {
public:
    armv4t::Instr decode(u32 word, u32 pc, CpuMode mode);

private:
    static constexpr u32 kEntries = 1u << 12;
    struct Tag {
        u64 word_pc = 0;  // (word << 32) | pc
        u32 mode = 0;     // the instruction set + 1; 0: empty
    };

    std::unique_ptr<Tag[]> tags_;
    std::unique_ptr<armv4t::Instr[]> entries_;
};

}  // namespace vantle
