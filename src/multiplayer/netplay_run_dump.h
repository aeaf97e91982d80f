// The netplay run's dump files for checking a pair of peers from outside: the presented picture,
// the present hook's own picture, and every console's EWRAM, IWRAM and I/O registers.
#pragma once

#include <string>

#include "common/types.h"
#include "multiplayer/multiplayer_session.h"

namespace vantle {

// prefix_n.ppm (RGB888), prefix_n_game.ppm when `game` is set (0xFFRRGGBB), prefix_n_mM.ewram for
// every console M. A file that does not open is skipped.
void gba_write_netplay_dump(const std::string& prefix, u64 n, const u8* pixels, u32 width, u32 height,
                            const u32* game, u32 game_width, u32 game_height, GbaMultiplayerSession& session);

}  // namespace vantle
