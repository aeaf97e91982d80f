// Decoded instructions of one finder, by guest address.
#include "recompiler/decode_cache.h"

#include <cassert>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"

namespace vantle {

namespace {

armv4t::Instr decode_now(u32 word, u32 pc, CpuMode mode) {
    return is_thumb(mode) ? armv4t::ThumbDecoder::decode(static_cast<u16>(word), pc)
                          : armv4t::ArmDecoder::decode(word, pc);
}

}  // namespace

// The tag holds the word as well as the address, so changed bytes at one address miss and are
// decoded again. Entries start uninitialised and are read only after their tag matches.
armv4t::Instr DecodeCache::decode(u32 word, u32 pc, CpuMode mode) {
    if (!tags_) {
        tags_ = std::make_unique<Tag[]>(kEntries);
        entries_ = std::make_unique_for_overwrite<armv4t::Instr[]>(kEntries);
    }
    const u64 word_pc = (u64{word} << 32) | pc;
    const u32 mode_tag = is_thumb(mode) ? 2u : 1u;
    // Slots go by halfword, so addresses 0x2000 apart share one and the later decode replaces the
    // earlier.
    const u32 at = (pc >> 1) & (kEntries - 1);
    if (tags_[at].word_pc == word_pc && tags_[at].mode == mode_tag) {
        assert(entries_[at] == decode_now(word, pc, mode));
        return entries_[at];
    }
    const armv4t::Instr in = decode_now(word, pc, mode);
    tags_[at] = Tag{word_pc, mode_tag};
    entries_[at] = in;
    return in;
}

}  // namespace vantle
