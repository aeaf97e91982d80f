// The ROM preparation of the supported cartridge: its menus get the multiplayer entry and the
// mode menus back before the console is built.
#pragma once

#include <cstddef>

#include "common/types.h"

namespace qel {

// 0: not the retail image, left unchanged; 1: prepared; 2: refused, `*error` says why.
int restore_multiplayer_menu(u8* image, std::size_t length, const char** error);

}  // namespace qel
