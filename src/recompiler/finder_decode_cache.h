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
    // The decode of the word at pc; the reference holds until the next call.
    const armv4t::Instr& decode(u32 word, u32 pc, CpuMode mode) {
        const u32 at = (pc >> 1) & (kEntries - 1);
        if (tags_ && tags_[at].word_pc == ((u64{word} << 32) | pc) && tags_[at].mode == mode_tag(mode)) {
            check_entry(at, word, pc, mode);
            return entries_[at];
        }
        return fill(at, word, pc, mode);
    }

private:
    static u32 mode_tag(CpuMode mode) { return is_thumb(mode) ? 2u : 1u; }
    const armv4t::Instr& fill(u32 at, u32 word, u32 pc, CpuMode mode);
    // Debug builds compare a reused decode with a fresh one.
#ifdef NDEBUG
    void check_entry(u32, u32, u32, CpuMode) const {}
#else
    void check_entry(u32 at, u32 word, u32 pc, CpuMode mode) const;
#endif

    static constexpr u32 kEntries = 1u << 12;
    struct Tag {
        u64 word_pc = 0;  // (word << 32) | pc
        u32 mode = 0;     // the instruction set + 1; 0: empty
    };

    std::unique_ptr<Tag[]> tags_;
    std::unique_ptr<armv4t::Instr[]> entries_;
};

}  // namespace vantle
