// The console's sound unit. Not modelled yet: it takes the sound-driver detection result
// and otherwise does nothing.
#pragma once

#include <vector>

#include "common/types.h"

namespace gba {

// A found MP2K sound-driver signature: where it is in the image and the driver's entry.
struct Mp2kSig {
    u32 offset = 0;
    u32 entry = 0;
};

std::vector<Mp2kSig> mp2k_detect(const u8* rom, u64 size);

class GbaAudio {
public:
    void configure_shadow(const std::vector<Mp2kSig>& sigs, const u8* rom, u64 rom_size, const u8* ewram,
                          u64 ewram_size, const u8* iwram, u64 iwram_size, bool requested);
};

}  // namespace gba
