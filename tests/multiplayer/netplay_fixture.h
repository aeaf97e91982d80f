// Code-free multiplayer sessions for the netplay tests (every console halted with IE 0, so a
// tick only moves the clock and the rows still reach KEYINPUT), and two netplay sessions that
// meet on loopback in this process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cable_config.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/netplay_host.h"
#include "netcode/tarn_os.h"
#include "netcode/tarn_session.h"
#include "runtime/guest_fixture.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

namespace netplay_test {

inline vantle::GbaSessionConfig halted_config(u32 consoles = 2) { return mp_test::cable_config(consoles); }

inline std::unique_ptr<vantle::GbaMultiplayerSession> halted_session(u32 consoles = 2) {
    auto s = std::make_unique<vantle::GbaMultiplayerSession>(halted_config(consoles));
    for (const auto& i : s->instances()) i->bus->io.halted = true;
    return s;
}

// Rows of one tick, present, with these buttons.
inline std::vector<TarnRbFrame> frames(u32 tick, std::vector<u16> buttons) {
    std::vector<TarnRbFrame> rows(buttons.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].tick = tick;
        rows[i].present = 1;
        rows[i].buttons = buttons[i];
    }
    return rows;
}

// Publishes and runs the host's next tick as the driver does; false when either step refused.
inline bool run_one(vantle::GbaNetplayHost& host, std::vector<u16> buttons, bool replay = false) {
    const u32 tick = host.sim_tick();
    const std::vector<TarnRbFrame> rows = frames(tick, std::move(buttons));
    host.publish(tick, rows.data(), static_cast<int>(rows.size()), replay);
    return host.run_tick(tick);
}

inline void run_ticks(vantle::GbaNetplayHost& host, u32 count, u16 buttons = 0) {
    for (u32 i = 0; i < count; ++i) ASSERT_TRUE(run_one(host, std::vector<u16>(host.seat_count(), buttons)));
}

// The runtime as the multiplayer tests leave it: fresh, with the fixture program and a caller's
// console active.
class NetplayTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        runtime_select_native_program(&fixture::kProgram);
        vantle::set_active_bus(caller.bus.get());
        vantle::set_active_ppu(caller.ppu.get());
    }
    Console caller;
};

// Moves the netcode's monotonic clock (every liveness age) and moves it back at the end.
class ClockShift {
public:
    ClockShift() = default;
    ClockShift(const ClockShift&) = delete;
    ClockShift& operator=(const ClockShift&) = delete;
    ~ClockShift() { tarn_os_test_shift_monotonic_ms(-total_); }
    void by(int64_t ms) {
        tarn_os_test_shift_monotonic_ms(ms);
        total_ += ms;
    }

private:
    int64_t total_ = 0;
};

// A netplay session of one seat of a loopback pair.
struct NetPeer {
    TarnSession* session = nullptr;
    NetPeer(int slot, int slots, uint32_t expected_mask = 0, const TarnSessionCallbacks* callbacks = nullptr) {
        TarnSessionConfig c{};
        c.slot_count = static_cast<uint8_t>(slots);
        c.local_slot = static_cast<uint8_t>(slot);
        c.input_delay = 2;
        c.extra_input_window = 4;
        c.session_id = 6767;
        c.key = 0x4E455450;
        c.expected_mask = expected_mask;
        TarnSessionCallbacks quiet{};
        quiet.sample = [](uint32_t, TarnInputSample* out, void*) {
            *out = TarnInputSample{};
            out->valid = 1;
        };
        quiet.deliver = [](uint32_t, const TarnInputSample*, int, void*) {};
        session = tarn_session_create(&c, callbacks != nullptr ? callbacks : &quiet);
    }
    ~NetPeer() { tarn_session_destroy(session); }
    NetPeer(const NetPeer&) = delete;
    NetPeer& operator=(const NetPeer&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(tarn_session_local_port(session)); }
};

// Starts host and joiner on loopback and pumps both until both run (false after 5 s).
inline bool connect(NetPeer& host, NetPeer& joiner) {
    if (tarn_session_start_lan(host.session, "127.0.0.1:0", nullptr) != 0) return false;
    if (tarn_session_start_lan(joiner.session, "127.0.0.1:0", host.address().c_str()) != 0) return false;
    const uint64_t end = tarn_os_monotonic_ms() + 5000;
    while (tarn_os_monotonic_ms() < end) {
        tarn_session_pump(host.session);
        tarn_session_pump(joiner.session);
        if (tarn_session_is_running(host.session) && tarn_session_is_running(joiner.session)) return true;
        tarn_session_wait_recv(host.session, 1);
    }
    return false;
}

}  // namespace netplay_test
