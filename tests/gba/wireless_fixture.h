// Consoles on one wireless domain, driven by hand as a guest would: each console's I/O block
// has its adapter plugged in and its serial port in normal 32-bit mode; every console is
// ticked alike, as a session does, so a transfer completes once all clocks reach it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gba/bus.h"
#include "gba/wireless_domain.h"

struct WirelessFixture {
    static constexpr u32 kIo = 0x04000000;
    static constexpr u32 kSiodata32 = kIo + 0x120;
    static constexpr u32 kSiocnt = kIo + 0x128;
    static constexpr u32 kRcnt = kIo + 0x134;
    // Normal 32-bit mode, 2 MHz, start bit; internal (guest) or external (adapter) clock.
    static constexpr u16 kGuestClockStart = 0x1083;
    static constexpr u16 kAdapterClockStart = 0x1082;
    static constexpr u32 kIdle = 0x80000000u;

    gba::GbaWirelessDomain domain;
    std::vector<std::unique_ptr<gba::GbaBus>> consoles;

    explicit WirelessFixture(u64 adapters = 2) : domain(adapters) {
        for (u64 i = 0; i < adapters; ++i) {
            consoles.push_back(std::make_unique<gba::GbaBus>());
            consoles.back()->io.set_serial_device(&domain.endpoint(i));
            consoles.back()->write16(kRcnt, 0x0000);
        }
    }
    ~WirelessFixture() {
        for (auto& c : consoles) c->io.set_serial_device(nullptr);
    }

    gba::GbaBus& bus(u64 i) { return *consoles[i]; }
    const gba::GbaWirelessDomain::Port& port(u64 i) const { return domain.port(i); }

    // Every plugged console's serial port advances by the same cycles.
    void tick(u32 cycles) {
        for (auto& c : consoles)
            if (c->io.serial_device != nullptr) c->io.tick_sio(cycles);
    }

    // One guest-clocked 32-bit transfer on console i; returns the word received.
    u32 transfer(u64 i, u32 word) {
        bus(i).write32(kSiodata32, word);
        bus(i).write16(kSiocnt, kGuestClockStart);
        tick(256);
        EXPECT_EQ(bus(i).read16(kSiocnt) & 0x80, 0) << "transfer still running";
        return bus(i).read32(kSiodata32);
    }

    // The four-step handshake that takes an adapter from login to idle.
    void login(u64 i) {
        static constexpr u16 kSteps[] = {0x494E, 0x544E, 0x4E45, 0x4F44, 0x8001};
        u16 last = 0;
        for (u16 h : kSteps) {
            transfer(i, (u32{static_cast<u16>(~last)} << 16) | h);
            last = h;
        }
        ASSERT_EQ(port(i).stage, gba::GbaWirelessDomain::kStageIdle);
    }

    // A command with its payload; returns the reply header followed by the reply words.
    std::vector<u32> send(u64 i, u8 command, const std::vector<u32>& payload = {}) {
        return send_counted(i, command, static_cast<u8>(payload.size()), payload);
    }
    std::vector<u32> send_counted(u64 i, u8 command, u8 count, const std::vector<u32>& payload) {
        EXPECT_EQ(transfer(i, 0x99660000u | (u32{count} << 8) | command), kIdle);
        for (u32 w : payload) transfer(i, w);
        std::vector<u32> reply{transfer(i, kIdle)};
        const u32 words = (reply[0] >> 8) & 0xFF;
        for (u32 k = 0; k < words; ++k) reply.push_back(transfer(i, kIdle));
        return reply;
    }

    // The adapter's event word, then the guest's acknowledgement, on the adapter's clock.
    u32 take_event(u64 i) {
        bus(i).write16(kSiocnt, kAdapterClockStart);
        tick(256);
        const u32 event = bus(i).read32(kSiodata32);
        bus(i).write32(kSiodata32, event + 0x80);
        bus(i).write16(kSiocnt, kAdapterClockStart);
        tick(256);
        EXPECT_EQ(bus(i).read32(kSiodata32), kIdle);
        return event;
    }

    // Adapter `host` hosts, `child` searches and joins it.
    void associate(u64 host, u64 child) {
        ASSERT_EQ(send(host, 0x19), (std::vector<u32>{0x99660099u}));
        ASSERT_EQ(send(child, 0x1C), (std::vector<u32>{0x9966009Cu}));
        ASSERT_EQ(send(child, 0x1F, {port(host).adapter_id}), (std::vector<u32>{0x9966009Fu}));
        ASSERT_EQ(port(child).parent, static_cast<s32>(host));
    }
};

inline std::vector<u32> error_reply(u32 code) { return {0x996601EEu, code}; }
inline std::vector<u32> empty_reply(u8 command) { return {0x99660000u | (command | 0x80u)}; }
