// Decoded instructions of one finder, by guest address.
#include "recompiler/finder_decode_cache.h"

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

#ifndef NDEBUG
void DecodeCache::check_entry(u32 at, u32 word, u32 pc, CpuMode mode) const {
    assert(entries_[at] == decode_now(word, pc, mode));
}
#endif

const armv4t::Instr& DecodeCache::fill(u32 at, u32 word, u32 pc, CpuMode mode) {
    if (!tags_) {
        tags_ = std::make_unique<Tag[]>(kEntries);
        entries_ = std::make_unique_for_overwrite<armv4t::Instr[]>(kEntries);
    }
    tags_[at] = Tag{(u64{word} << 32) | pc, mode_tag(mode)};
    entries_[at] = decode_now(word, pc, mode);
    return entries_[at];
}

}  // namespace vantle
