// The cheat list of "VANTLE_CHEATS": fixed values the session writes into guest RAM at every
// frame start, so the game cannot keep another value there across a frame. Read once at boot;
// applied by the frame-start hook. Session thread.
#pragma once

#include <cstdio>
#include <vector>

#include "common/types.h"
#include "gba/bus.h"

namespace vantle::session {

struct Cheat {
    u8* host = nullptr;  // into the bus's EWRAM or IWRAM array
    u32 bytes = 0;       // 1, 2 or 4
    u32 value = 0;
};

// Entries "ADDRESS:WIDTH:VALUE" (hexadecimal address and value, width 8, 16 or 32 bits),
// separated by ';'. Invalid entries and entries outside EWRAM and IWRAM are reported on `err`
// and skipped; the count of accepted ones is reported at the end. Null or empty `text` gives
// an empty list and prints nothing.
std::vector<Cheat> read_cheats(const char* text, gba::GbaBus& bus, std::FILE* err);

// Writes every cheat's value, least significant byte first.
void apply_cheats(const std::vector<Cheat>& cheats);

}  // namespace vantle::session
