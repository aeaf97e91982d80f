// The peers' liveness summary the match reads every poll, and seat lists for messages.
#include <algorithm>

#include "multiplayer/netplay_host.h"

namespace vantle {

namespace {

constexpr s64 kSilentMs = 2000;
constexpr s64 kDeadMs = 60000;

}  // namespace

// Cases are tried from worst to mildest: seats already gone, a disconnected session, seats past
// the dead limit, then silent ones. A null session, or one that is not running and shows no
// departure, gives the default status.
GbaNetplayConnectionStatus gba_netplay_connection_status(const TarnSession* session) {
    GbaNetplayConnectionStatus none;
    if (session == nullptr) return none;
    TarnSessionStats stats{};
    tarn_session_get_stats(session, &stats);
    // The cap keeps the shifts below inside the 32-bit masks.
    const u32 slots = std::min<u32>(stats.slot_count, 8);
    u32 remotes = 0;
    for (u32 slot = 0; slot < slots; ++slot)
        if (slot != stats.local_slot) remotes |= 1u << slot;
    if (const u32 gone = tarn_session_peer_gone_mask(session) & remotes; gone != 0) return {GbaNetplayConnectionStatus::gone, 0, gone};
    // Tested after the gone mask, which can name single seats; here every remote seat is reported.
    if (tarn_session_peer_disconnected(session, 0)) return {GbaNetplayConnectionStatus::gone, 0, remotes};
    if (!tarn_session_is_running(session)) return none;
    u32 silent = 0;
    u32 dead = 0;
    s64 largest = 0;
    for (u32 slot = 0; slot < slots; ++slot) {
        if (((remotes >> slot) & 1u) == 0) continue;
        s64 age = tarn_session_peer_rx_age_ms(session, static_cast<int>(slot));
        // A negative age is no usable time, so the session-wide time since the last datagram
        // stands in.
        if (age < 0) age = static_cast<s64>(stats.since_last_datagram_ms);
        largest = std::max(largest, age);
        if (age >= kSilentMs) silent |= 1u << slot;
        if (age >= kDeadMs) dead |= 1u << slot;
    }
    if (dead != 0) return {GbaNetplayConnectionStatus::timed_out, 0, dead};
    // The quietest remote sets the time left: a largest age of 4500 ms leaves 55500.
    const u32 left = static_cast<u32>(std::max<s64>(kDeadMs - largest, 0));
    if (silent != 0) return {GbaNetplayConnectionStatus::silent, left, silent};
    return {GbaNetplayConnectionStatus::connected, left, 0};
}

// Bit n becomes player n + 1, so mask 0b101 gives "player 1, player 3".
std::string gba_netplay_seat_names(u32 mask) {
    std::string names;
    for (u32 seat = 0; seat < 32; ++seat) {
        if (((mask >> seat) & 1u) == 0) continue;
        names += names.empty() ? "player " : ", player ";
        names += std::to_string(seat + 1);
    }
    return names.empty() ? "no player" : names;
}

}  // namespace vantle
