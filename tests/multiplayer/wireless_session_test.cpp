// A session whose link is the wireless medium: one adapter per console on its serial port,
// no cable, and the adapters' "GRFU" state inside the session state.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_session.h"
#include "runtime/guest_fixture.h"
#include "support/expect_message.h"

namespace {

using vantle::GbaMultiplayerSession;
using vantle::GbaSessionConfig;

// Exercises two-console sessions linked by wireless adapters, from wiring through saving, loading
// and refusing state. This builder gives both media the same machines, seats and single link, so
// wireless and cable sessions differ only in the medium. The tests run halted consoles to a chosen
// cycle, move the saved blob into another session and compare states and hashes. Refused loads are
// checked for their message, and for a wireless session also for leaving its hash unchanged.
GbaSessionConfig config(u8 medium) {
    GbaSessionConfig c;
    vantle::GbaLinkGroup link;
    link.medium = medium;
    for (u32 id = 20; id < 22; ++id) {
        c.machines.push_back({id, "qel", std::string(40, 'c'), 0});
        link.machine_ids.push_back(id);
        c.seats.push_back(id);
    }
    c.links.push_back(link);
    return c;
}

GbaSessionConfig wireless_config() { return config(vantle::GbaLinkGroup::kWireless); }

// Halted consoles with IE 0: the clock moves from device event to event and the adapters tick.
void run_halted(GbaMultiplayerSession& s, u64 target) {
    // Set again before each run, so that no guest instructions execute and the clock advances by
    // device events alone.
    for (const auto& i : s.instances()) i->bus->io.halted = true;
    s.run_until(target);
}

class WirelessSession : public RuntimeTest {};

TEST_F(WirelessSession, EveryConsoleHasItsAdapterAndNoCable) {
    GbaMultiplayerSession s(wireless_config());
    ASSERT_NE(s.wireless(), nullptr);
    EXPECT_EQ(s.wireless()->adapter_count(), 2u);
    for (u64 i = 0; i < 2; ++i) {
        const vantle::GbaInstance& m = *s.instances()[i];
        // Compared by address: the console must be attached to this session's own endpoint, not to
        // an equal one elsewhere.
        EXPECT_EQ(m.serial_endpoint, &s.wireless()->endpoint(i));
        EXPECT_EQ(m.bus->io.serial_device, m.serial_endpoint);
        EXPECT_TRUE(s.wireless()->endpoint(i).plugged());
    }
    expect_message<std::logic_error>([&] { s.cable(); }, "wireless session has no cable");
    const std::vector<u8> grfu = s.link_state();
    EXPECT_EQ(grfu.size(), gba::GbaWirelessDomain::blob_size(2));
    EXPECT_EQ(std::memcmp(grfu.data(), "GRFU", 4), 0);
    EXPECT_EQ(grfu, s.wireless()->save_state());

    GbaMultiplayerSession cable(config(vantle::GbaLinkGroup::kCable));
    EXPECT_EQ(cable.wireless(), nullptr);
}

TEST_F(WirelessSession, TheSessionStateCarriesTheAdapters) {
    GbaMultiplayerSession s(wireless_config());
    run_halted(s, 50000);
    ASSERT_EQ(s.wireless()->cycle(0), 50000u);
    vantle::GbaSessionStateLayout layout;
    const std::vector<u8> blob = s.save_state(&layout);
    const std::vector<u8> grfu = s.link_state();
    // Four bytes at medium_offset precede the adapter state, which runs to the very end of the
    // blob.
    ASSERT_EQ(layout.medium_offset + 4 + grfu.size(), blob.size());
    EXPECT_EQ(std::memcmp(blob.data() + layout.medium_offset + 4, "GRFU", 4), 0);

    GbaMultiplayerSession t(wireless_config());
    std::string error;
    ASSERT_TRUE(t.load_state(blob, &error)) << error;
    EXPECT_EQ(t.save_state(), blob);
    EXPECT_EQ(t.link_state(), grfu);
    EXPECT_EQ(t.wireless()->cycle(1), 50000u);
    // Loading must leave the consoles attached to t's own adapters, not to those of the session
    // that was saved.
    for (u64 i = 0; i < 2; ++i) EXPECT_EQ(t.instances()[i]->serial_endpoint, &t.wireless()->endpoint(i));
    run_halted(s, 90000);
    run_halted(t, 90000);
    // Running both on from the load point exposes state the blob failed to carry, since it would
    // make the hashes drift apart.
    EXPECT_EQ(t.state_hash(), s.state_hash());

    const u32 hash = s.state_hash();
    const auto refused = [&](const std::vector<u8>& bad, const char* message, const char* what) {
        // Clears the previous message so that an old text cannot satisfy the comparison.
        error.clear();
        EXPECT_FALSE(s.load_state(bad, &error)) << what;
        EXPECT_EQ(error, message) << what;
        EXPECT_EQ(s.state_hash(), hash) << what;
        EXPECT_NE(s.wireless(), nullptr);
    };
    // Saved afresh because s has moved on to cycle 90,000; the refreshed layout gives the offsets
    // for this blob.
    const std::vector<u8> now = s.save_state(&layout);
    std::vector<u8> bad = now;
    bad[layout.medium_offset + 4] = 'X';
    refused(bad, "invalid session link state", "damaged GRFU");
    bad = now;
    const u64 earlier = 90000 - 1;
    // Overwrites the 8-byte session clock just before the first machine with 89,999, while the
    // adapters' clocks still say 90,000.
    std::memcpy(bad.data() + layout.first_machine_offset - 8, &earlier, 8);
    refused(bad, "link and session clocks differ", "adapter clocks off the session clock");
    refused(GbaMultiplayerSession(config(vantle::GbaLinkGroup::kCable)).save_state(), "simulation state identity mismatch",
            "a cable blob");
}

TEST_F(WirelessSession, ACableSessionRefusesAWirelessBlob) {
    GbaMultiplayerSession cable(config(vantle::GbaLinkGroup::kCable));
    std::string error;
    EXPECT_FALSE(cable.load_state(GbaMultiplayerSession(wireless_config()).save_state(), &error));
    EXPECT_EQ(error, "simulation state identity mismatch");
}

}  // namespace
