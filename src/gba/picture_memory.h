// The four memories the picture unit draws from: views into one console's arrays, set on the
// unit when the console is wired, or a caller's copies when a line or frame is drawn from
// given memory. The renderers load the pointers once per line.
#pragma once

#include "common/types.h"

namespace gba {

struct PictureMemory {
    const u8* io = nullptr;       // the I/O register file; the line renderers read its first 96 bytes
    const u8* vram = nullptr;     // 96 KiB
    const u8* oam = nullptr;      // 1 KiB
    const u8* palette = nullptr;  // 1 KiB
};

}  // namespace gba
