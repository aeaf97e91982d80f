// The solar sensor's light source at boot: a session starts without the previous one's
// override or provider, and only a cartridge with the sensor reads the host's brightness.
#include <gtest/gtest.h>

#include "gba/bus.h"
#include "session/host_service.h"
#include "session/solar_source.h"

namespace {

using namespace vantle::session;

u8 game_light() { return 77; }
u8 left_over_light() { return 200; }

struct SolarCase {
    const char* what;
    bool sensor;
    u8 (*provider)();
    s32 override_step;  // set by the player after boot, -1 none
    s32 expect;         // what the sensor reads, -1 for no source at all
};

constexpr SolarCase kSolarCases[] = {
    {"sensor, game provider", true, game_light, -1, 77},
    {"sensor, no provider: dark", true, nullptr, -1, 0},
    {"sensor, override over the provider", true, game_light, 8, 159},
    {"no sensor: no source", false, game_light, -1, -1},
};

TEST(SolarSource, SensorReadsTheHostBrightness) {
    for (const SolarCase& c : kSolarCases) {
        SCOPED_TRACE(c.what);
        // What a previous session left behind.
        g_solar_override_step = 3;
        g_solar_game_provider = left_over_light;
        gba::GbaBus bus;
        bus.solar.configure(c.sensor);
        set_up_solar_source(bus, c.provider);
        EXPECT_EQ(g_solar_game_provider, c.sensor ? c.provider : nullptr);
        g_solar_override_step = c.override_step;
        if (c.expect < 0) {
            EXPECT_EQ(bus.solar.light_provider, nullptr);
        } else {
            ASSERT_NE(bus.solar.light_provider, nullptr);
            EXPECT_EQ(bus.solar.light_provider(), c.expect);
        }
    }
    g_solar_override_step = -1;
    g_solar_game_provider = nullptr;
}

}  // namespace
