// The widescreen probes' tests: a clean process-wide start for every test (records, hook
// slot, the probes' switches) and an active console with synthetic memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "debug/ws_probes.h"
#include "debug/ws_probes_internal.h"
#include "gba/bus.h"
#include "gba/console_wiring.h"
#include "gba/ppu.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/runtime_state.h"

namespace ws_test {

// Each switch the tests set must be listed here. One left out would stay in the environment and
// arm a probe in a later test of the same process.
inline constexpr const char* kSwitches[] = {
    "VANTLE_WS_PROBE_DRAWMETATILE", "VANTLE_WS_PROBE_FIELDCAMERA", "VANTLE_WS_PROBE_MAIN_STATE",
    "VANTLE_WS_PROBE_OVERWORLD_CB", "VANTLE_WS_SIDECAR",           "VANTLE_WS_SC_DRAWMETATILE",
    "VANTLE_WS_SC_TILEMAP_PTRS",    "VANTLE_WS_SC_MAPHEADER",      "VANTLE_WS_SC_MAIN_STATE",
    "VANTLE_WS_SC_OVERWORLD_CB",    "VANTLE_WS_SC_ACTIVE",         "VANTLE_WS_SC_LOGDM",
    "VANTLE_WS_SC_CURCOORDS",       "VANTLE_WS_SC_CENTERX",        "VANTLE_WS_SC_CENTERY",
    "VANTLE_WS_SC_C2X",             "VANTLE_WS_SC_C2Y",
};

// Clears the three things that outlast a test: the switches, the probes' records and the hook
// slot. A hook left behind would make the next sidecar report that another probe is installed.
inline void clear_probes() {
    for (const char* name : kSwitches) unsetenv(name);
    vantle::ws::reset_for_tests();
    g_runtime_fn_entry_hook = nullptr;
}

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// comparison.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Stores the low byte first, as the guest does. The pointer is used unchecked, so the address must
// have two bytes of host memory behind it.
inline void put16(gba::GbaBus& bus, u32 address, u16 value) {
    u8* p = vantle::ws::host_bytes(bus, address, 2);
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
}

// The low half goes first: 0x08001000 is stored as 00 10 00 08.
inline void put32(gba::GbaBus& bus, u32 address, u32 value) {
    put16(bus, address, static_cast<u16>(value));
    put16(bus, address + 2, static_cast<u16>(value >> 16));
}

// Writes the register bytes directly, without the bus's write handling, so nothing else is
// triggered.
inline void set_io16(gba::GbaBus& bus, u32 offset, u16 value) {
    bus.io.regs[offset] = static_cast<u8>(value);
    bus.io.regs[offset + 1] = static_cast<u8>(value >> 8);
}

// A console made active, with nothing running: memory is what the test writes.
class SyntheticConsole : public ::testing::Test {
protected:
    void SetUp() override {
        clear_probes();
        gba::wire_console(*bus, *ppu);
        // The active bus is a plain pointer and the fixture keeps ownership. TearDown therefore
        // clears it before the bus is destroyed.
        vantle::set_active_bus(bus.get());
    }
    void TearDown() override {
        vantle::set_active_bus(nullptr);
        clear_probes();
    }
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    std::unique_ptr<gba::GbaPpu> ppu = std::make_unique<gba::GbaPpu>();
};

}  // namespace ws_test
