// tarn_peer's command line: one side of a pair, lockstep by default, or rollback through the
// driver (--rollback incremental|inline), or a scripted rollback peer (--script FILE).
#pragma once

#include "netcode/tarn_session.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarn_peer {

struct Options {
    int slot = 0;
    int delay = 4;
    std::string bind = "127.0.0.1:0";
    std::string peer;
    uint32_t ticks = 600;
    uint32_t session_id = 4242;
    uint32_t key = 0x5441524E;
    uint32_t delay_change_at = 0; // joiner: request a change at this tick (0: none)
    int delay_change_to = 9;
    uint32_t blob_at = 0; // host: probe and send a blob at this tick (0: none)
    uint32_t blob_size = 1u << 20;
    uint32_t seed = 1;
    uint32_t profile_level_bits = 0b0111;
    uint32_t tick_ms = 0; // at least this long per tick (0: as fast as lockstep allows)
    uint32_t stall_wait_ms = 1; // between admission attempts while stalled
    // Rollback.
    std::string rollback;        // "incremental" or "inline"; empty: lockstep
    std::string script;          // a file of RB_* messages to send; empty: an honest peer
    uint32_t build_id = 0, content_id = 0;
    uint32_t quiesce_at = 0;     // request a quiesce when the sim reaches this tick (0: at the end)
    uint32_t deadline_s = 240;   // give up (exit 1) after this long
    int linger_ms = 3000;        // after the end: keep answering the peer this long
};

inline bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        const auto u = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        if (a == "--slot") o.slot = static_cast<int>(u);
        else if (a == "--delay") o.delay = static_cast<int>(u);
        else if (a == "--bind") o.bind = v;
        else if (a == "--peer") o.peer = v;
        else if (a == "--ticks") o.ticks = u;
        else if (a == "--session") o.session_id = u;
        else if (a == "--delay-change-at") o.delay_change_at = u;
        else if (a == "--delay-change-to") o.delay_change_to = static_cast<int>(u);
        else if (a == "--blob-at") o.blob_at = u;
        else if (a == "--blob-size") o.blob_size = u;
        else if (a == "--seed") o.seed = u;
        else if (a == "--levels") o.profile_level_bits = u;
        else if (a == "--tick-ms") o.tick_ms = u;
        else if (a == "--stall-wait-ms") o.stall_wait_ms = u;
        else if (a == "--rollback") o.rollback = v;
        else if (a == "--script") o.script = v;
        else if (a == "--build-id") o.build_id = u;
        else if (a == "--content-id") o.content_id = u;
        else if (a == "--quiesce-at") o.quiesce_at = u;
        else if (a == "--deadline-s") o.deadline_s = u;
        else if (a == "--linger-ms") o.linger_ms = static_cast<int>(u);
        else return false;
    }
    if (!o.rollback.empty() && o.rollback != "incremental" && o.rollback != "inline") return false;
    return o.slot == 0 || o.slot == 1;
}

// The input of a slot at a tick: two bytes, a fixed function of the seed.
inline void sample_bytes(const Options& o, uint32_t tick, uint8_t out[2]) {
    const uint32_t x = tick * 2654435761u ^ (o.seed * 40503u) ^ static_cast<uint32_t>(o.slot);
    out[0] = static_cast<uint8_t>(x >> 8);
    out[1] = static_cast<uint8_t>(x >> 16) & 0x07;
}

// Two slots, this side's slot and delay, the pair's session id and key.
inline TarnSessionConfig session_config(const Options& o) {
    TarnSessionConfig c{};
    c.slot_count = 2;
    c.local_slot = static_cast<uint8_t>(o.slot);
    c.input_delay = static_cast<uint8_t>(o.delay);
    c.extra_input_window = 4;
    c.session_id = o.session_id;
    c.key = o.key;
    return c;
}

}  // namespace tarn_peer
