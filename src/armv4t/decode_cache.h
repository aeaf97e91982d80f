// A memo of the two decoders for code that runs again and again: one decoded record per
// instruction address, reused while the word fetched there is the word it was decoded from.
// Decoding is a pure function of (word, address, instruction set), so checking the fetched
// word on every hit keeps the memo exact whatever writes, remaps or read overrides changed
// memory in between; nothing has to be told to drop entries. A caller that knows memory cannot
// have changed may also skip the fetch (find).
#pragma once

#include <array>

#include "armv4t/instr.h"
#include "common/types.h"

namespace armv4t {

class DecodeCache {
public:
    DecodeCache();

    // The record ArmDecoder or ThumbDecoder would give for `word` at `pc` (THUMB: the low
    // halfword). Valid until the next call.
    // A nonzero `source` names where the word came from (see find).
    const Instr& decode(u32 word, u32 pc, bool thumb, u64 source = 0) noexcept {
        const u32 index = (pc >> 1) & (kSlots - 1);
        Instr& slot = slots_[index];
        const u32 raw = thumb ? (word & 0xFFFFu) : word;
        if (slot.pc != pc || slot.raw != raw || slot.thumb != (thumb ? 1 : 0)) [[unlikely]] {
            refill(slot, raw, pc, thumb);
            sources_[index] = source;
        } else if (source != 0) {
            sources_[index] = source;
        }
        return slot;
    }

    // The record last decoded at pc from a word of `source` (nonzero), without the word: for
    // memory that the caller knows cannot have changed since under that name.
    const Instr* find(u32 pc, bool thumb, u64 source) const noexcept {
        const u32 index = (pc >> 1) & (kSlots - 1);
        const Instr& slot = slots_[index];
        if (slot.pc != pc || slot.thumb != (thumb ? 1 : 0) || sources_[index] != source) return nullptr;
        return &slot;
    }

private:
    static constexpr u32 kSlots = 4096;  // 8 KiB of THUMB or 16 KiB of ARM code
    static void refill(Instr& slot, u32 raw, u32 pc, bool thumb) noexcept;

    std::array<Instr, kSlots> slots_;
    std::array<u64, kSlots> sources_{};
};

// The calling thread's cache (the interpreter runs on the emulation thread only).
DecodeCache& thread_decode_cache();

}  // namespace armv4t
