/*
 * Clears both solar globals before the sensor check, so a cartridge without the sensor keeps no
 * provider from earlier.
 */
#include "session/solar_source.h"

#include "session/host_service.h"

namespace vantle::session {

void set_up_solar_source(gba::GbaBus& bus, u8 (*game_provider)()) {
    g_solar_override_step = -1;
    g_solar_game_provider = nullptr;
    if (!bus.solar.enabled) return;
    g_solar_game_provider = game_provider;
    bus.solar.light_provider = &solar_host_brightness;
}

}  // namespace vantle::session
