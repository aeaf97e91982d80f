#include "armv4t/decode_cache.h"

#include <memory>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {

DecodeCache::DecodeCache() {
    // No instruction sits at an odd address, so no lookup matches an unused slot.
    for (Instr& slot : slots_) slot.pc = 1;
}

void DecodeCache::refill(Instr& slot, u32 raw, u32 pc, bool thumb) noexcept {
    slot = thumb ? ThumbDecoder::decode(static_cast<u16>(raw), pc) : ArmDecoder::decode(raw, pc);
}

DecodeCache& thread_decode_cache() {
    // On the heap: the slots are far larger than a thread's static storage should be.
    static thread_local const std::unique_ptr<DecodeCache> cache = std::make_unique<DecodeCache>();
    return *cache;
}

}  // namespace armv4t
