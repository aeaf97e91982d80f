#include "gba/audio.h"

namespace gba {

std::vector<Mp2kSig> mp2k_detect(const u8*, u64) { return {}; }

void GbaAudio::configure_shadow(const std::vector<Mp2kSig>&, const u8*, u64, const u8*, u64, const u8*, u64,
                                bool) {}

}  // namespace gba
