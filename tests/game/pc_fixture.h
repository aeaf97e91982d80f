// A console made active with the DISPCNT and game-key word a test sets, a host seam the test
// drives, and the PC controls' settings and input state put back to their start values.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "gba/bus.h"
#include "pc_controls.h"
#include "pc_host.h"
#include "runtime/runtime_internal.h"
#include "scene/city/city.h"

namespace pctest {

struct FakeHost {
    bool video = true;
    bool focus = true;
    u32 flags = 0x00001001u;  // desktop fullscreen
    std::set<int> keys;
    qel::PcPointer pointer{};
    std::vector<int> cursor;  // every show_cursor call
    int wheel_watches = 0;
};
inline FakeHost g_host;

inline qel::PcHost fake_pc_host() {
    return qel::PcHost{
        [] { return g_host.video; },
        [](u32* flags) {
            *flags = g_host.flags;
            return g_host.focus;
        },
        [](int scancode) { return g_host.keys.count(scancode) != 0; },
        [](qel::PcPointer* out) { *out = g_host.pointer; },
        [](bool shown) { g_host.cursor.push_back(shown ? 1 : 0); },
        [] { ++g_host.wheel_watches; }};
}

inline constexpr u16 kCity = 0x0541;  // mode 1, BG0 and BG2
inline constexpr u16 kMenuScreen = 0x0100;

class PcTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_host = FakeHost{};
        qel::pc_host() = fake_pc_host();
        qel::pc_settings() = PcControlSettings{};
        *qelscene::qel_scene_settings() = qelscene::SceneSettings{};
        qel::reset_pc_input_for_tests();
        bus = std::make_unique<gba::GbaBus>();
        vantle::set_active_bus(bus.get());
    }
    void TearDown() override {
        vantle::set_active_bus(nullptr);
        qel::pc_host() = qel::sdl_pc_host();
        qel::reset_pc_input_for_tests();
    }
    void dispcnt(u16 value) {
        bus->io.regs[0] = static_cast<u8>(value);
        bus->io.regs[1] = static_cast<u8>(value >> 8);
    }
    void game_keys(u16 keys) {
        bus->iwram[0x9C] = static_cast<u8>(keys);
        bus->iwram[0x9D] = static_cast<u8>(keys >> 8);
    }
    // One frame's keys, active high.
    u16 frame() { return static_cast<u16>(~qel::input_frame(nullptr) & 0x3FF); }

    std::unique_ptr<gba::GbaBus> bus;
};

}  // namespace pctest
