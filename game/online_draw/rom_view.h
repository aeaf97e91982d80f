// The cartridge image the online layer draws and reads game text from: the active console's,
// or a match frame's.
#pragma once

#include "common/types.h"

namespace qel::online {

struct RomView {
    const u8* data = nullptr;
    u64 size = 0;
};
RomView& rom();
// From the active console (none: empty).
void refresh_rom();

}  // namespace qel::online
