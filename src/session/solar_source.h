// Where the cartridge's solar sensor gets its light at boot: the host's brightness (the
// player's override, else the game's provider), with both reset for the new session.
// Session thread.
#pragma once

#include "common/types.h"
#include "gba/bus.h"

namespace vantle::session {

// Clears the override and the game's provider; when the cartridge has a solar sensor, the
// provider becomes `game_provider` (may be null: the sensor is then dark until overridden)
// and the sensor reads solar_host_brightness.
void set_up_solar_source(gba::GbaBus& bus, u8 (*game_provider)());

}  // namespace vantle::session
