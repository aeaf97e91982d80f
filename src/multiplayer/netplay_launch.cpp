/*
 * Builds, checks and describes the settings of one netplay run. A launch starts out disabled and
 * unchecked, is filled in by its callers, and is validated as a whole before use, with the first
 * broken rule thrown as std::invalid_argument. The rules with a message of their own run first and
 * also establish the bounds the later ones rely on; what remains shares one general message. The
 * transport choice depends on relay, player count and seat, and the validation uses it to decide
 * whether a peer address may be given.
 */
#include "multiplayer/netplay_launch.h"

#include <algorithm>
#include <stdexcept>

#include "multiplayer/netplay_run.h"

namespace vantle {

namespace {

constexpr u8 kWirelessDevice = 1;

bool lower_hex_digest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Only a direct host or a hub host waits for its peers; endpoints fit the transport's 63.
bool peer_rule_holds(const GbaNetplayLaunch& launch) {
    constexpr std::size_t kEndpointMax = 63;
    if (launch.bind.size() > kEndpointMax) return false;
    // With no peer address this side waits, which only seat 0 without a relay may do. In the other
    // direction, seat 0 of a three-player match must leave the peer empty, while seat 0 of a
    // two-player match may name one.
    if (launch.peer.empty()) return !launch.relay && launch.seat == 0;
    return gba_netplay_transport(launch) != kNetplayTransportHubHost && launch.peer.size() <= kEndpointMax;
}

bool match_settings_hold(const GbaNetplayLaunch& launch) {
    return launch.enabled && launch.seat < launch.players && launch.session != 0 && launch.input_delay >= 2 &&
           launch.input_delay <= 20 && launch.prediction >= 6 && launch.prediction <= 16 && !launch.bind.empty() &&
           peer_rule_holds(launch) && !launch.title_id.empty() && launch.title_id.size() <= 128 &&
           lower_hex_digest(launch.build_identity) && lower_hex_digest(launch.content_identity);
}

const char* capability_words(u32 capability) {
    switch (capability) {
        case 2: return "two";
        case 3: return "two or three";
        default: return "two to four";
    }
}

}  // namespace

std::shared_ptr<GbaNetplayLaunch> make_gba_netplay_launch(std::string title_id, std::string build_identity,
                                                          std::string content_identity,
                                                          void (*setup)(GbaInstance& instance)) {
    auto launch = std::make_shared<GbaNetplayLaunch>();
    launch->title_id = std::move(title_id);
    launch->build_identity = std::move(build_identity);
    launch->content_identity = std::move(content_identity);
    launch->setup_instance = setup;
    launch->run = run_gba_netplay;
    return launch;
}

void validate_gba_netplay_launch(const GbaNetplayLaunch& launch) {
    validate_gba_netplay_view(launch.view, launch.view_policy);
    // The range test comes first so that the shift only sees 0 or 1. A mask of 1 accepts the cable
    // alone, 3 accepts both devices.
    if (launch.device > 1 || (launch.supported_devices & (1u << launch.device)) == 0)
        throw std::invalid_argument("game does not support the selected serial device");
    if (launch.link_capability < 2 || launch.link_capability > 4)
        throw std::invalid_argument("game multiplayer capability must be two to four consoles");
    // Together with the capability limit this keeps `players` at four or fewer, so the loop below
    // stays inside `ports`.
    if (launch.players < 2 || launch.players > launch.link_capability)
        throw std::invalid_argument(std::string("this game links ") + capability_words(launch.link_capability) +
                                    " consoles");
    if (launch.device == kWirelessDevice && launch.players != 2)
        throw std::invalid_argument("wireless adapter sessions are qualified for two consoles only");
    for (u32 seat = 0; seat < launch.players; ++seat) {
        const u32 port = launch.ports[seat];
        // Searches only the seats before this one. For two players, ports 1,0 pass, 1,1 fail at
        // seat 1, and 0,2 fail because 2 is not below the player count; what passes is a
        // permutation of the ports in use.
        const bool repeated = std::find(launch.ports.begin(), launch.ports.begin() + seat, port) != launch.ports.begin() + seat;
        if (port >= launch.players || repeated)
            throw std::invalid_argument("netplay seats must map to distinct cable ports");
    }
    if (!match_settings_hold(launch)) throw std::invalid_argument("invalid GBA multiplayer launch");
}

// Entries beyond the player count are left out: ports {1, 0, 2, 3} with two players give "1:0".
std::string gba_netplay_seat_identity(const GbaNetplayLaunch& launch) {
    std::string text;
    for (u32 seat = 0; seat < launch.players && seat < launch.ports.size(); ++seat) {
        if (seat > 0) text += ':';
        text += std::to_string(launch.ports[seat]);
    }
    return text;
}

u32 gba_netplay_transport(const GbaNetplayLaunch& launch) {
    // A relay takes precedence over the player count, so a relayed match has no hub.
    if (launch.relay) return kNetplayTransportRelay;
    if (launch.players <= 2) return kNetplayTransportDirect;
    return launch.seat == 0 ? kNetplayTransportHubHost : kNetplayTransportHubClient;
}

bool gba_netplay_default_rollback(u32 players) { return players < 3; }

}  // namespace vantle
