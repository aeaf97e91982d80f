// A city-view console made the runtime's active console, with the renderer's shared state
// put back to its start values around each test.
#pragma once

#include <gtest/gtest.h>

#include "runtime/runtime_internal.h"
#include "scene/city/city_state.h"
#include "scene_builder.h"

namespace scenetest {

// Gives each city test a console holding the street scene and lets it read guest words back by
// address. SetUp clears the city state, builds the scene and then makes the console's bus active;
// TearDown undoes this and resets the runtime globals a test may have changed.
inline constexpr u32 kLeftLimit = 0x0300'0050;
inline constexpr u32 kRightLimit = 0x0300'0058;
inline constexpr u32 kPixelScale = 0x0300'0060;

class CityTest : public ::testing::Test {
protected:
    SceneConsole console;

    void SetUp() override {
        reset_city();
        build_street(console);
        vantle::set_active_bus(&console.bus());
    }
    void TearDown() override {
        // Cleared while the console member still exists, so the runtime keeps no pointer to a
        // destroyed bus.
        vantle::set_active_bus(nullptr);
        reset_city();
        g_runtime_cycle_discount_shift = 0;
        g_runtime_thumb_alu_imm_override = nullptr;
    }
    static void reset_city() {
        qelscene::CityState& s = qelscene::city();
        // The registration fields outlive the reset, because clearing them would make the state
        // disagree with registrations already made.
        const int registered = s.registered, scene = s.scene_registered, flip = s.flip_registered;
        s = qelscene::CityState{};
        s.registered = registered;
        s.scene_registered = scene;
        s.flip_registered = flip;
    }
    u32 word(u32 address) {
        const u8* p = qelscene::resolve_guest(qelscene::memory_of(console.bus()), address, 4);
        return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
    }
};

}  // namespace scenetest
