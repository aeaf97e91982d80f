// Netplay sessions on loopback in one process: a peer record around a session whose inputs are a
// fixed function of slot and tick and whose delivered rows fold into a running digest.
#pragma once

#include "netcode/tarn_os.h"
#include "netcode/tarn_proto.h"
#include "netcode/tarn_session.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace netcode_test {

constexpr uint32_t kSessionKey = 0x5441524E;
constexpr uint32_t kSessionId = 4242;

struct SessionPeer {
    TarnSession* session = nullptr;
    int slot = 0;
    uint64_t digest = 0x9E3779B97F4A7C15ull;
    std::vector<uint64_t> digests; // after each admitted tick
    uint32_t delivered = 0;

    static void sample(uint32_t tick, TarnInputSample* out, void* user) {
        auto* p = static_cast<SessionPeer*>(user);
        out->length = 2;
        out->data[0] = static_cast<uint8_t>(tick * 7 + p->slot * 13);
        out->data[1] = static_cast<uint8_t>(p->slot);
    }
    static void deliver(uint32_t tick, const TarnInputSample* rows, int count, void* user) {
        auto* p = static_cast<SessionPeer*>(user);
        for (int s = 0; s < count; ++s) {
            p->digest ^= (static_cast<uint64_t>(tick) << 32) ^ rows[s].length;
            for (int i = 0; i < rows[s].length; ++i) p->digest = (p->digest ^ rows[s].data[i]) * 0x100000001B3ull;
        }
        p->digests.push_back(p->digest);
        ++p->delivered;
    }

    SessionPeer(int slot_, int slots, int delay, uint32_t session_id = kSessionId, uint32_t mask = 0) : slot(slot_) {
        TarnSessionConfig c{};
        c.slot_count = static_cast<uint8_t>(slots);
        c.local_slot = static_cast<uint8_t>(slot_);
        c.input_delay = static_cast<uint8_t>(delay);
        c.extra_input_window = 4;
        c.session_id = session_id;
        c.key = kSessionKey;
        c.expected_mask = mask;
        TarnSessionCallbacks cb{};
        cb.sample = &SessionPeer::sample;
        cb.deliver = &SessionPeer::deliver;
        cb.user = this;
        session = tarn_session_create(&c, &cb);
    }
    ~SessionPeer() { tarn_session_destroy(session); }
    SessionPeer(const SessionPeer&) = delete;
    SessionPeer& operator=(const SessionPeer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(tarn_session_local_port(session)); }
    // Admits and advances at most one tick; 1 when one was admitted.
    int step() {
        tarn_session_pump(session);
        if (!tarn_session_is_running(session)) return 0;
        if (tarn_session_try_admit(session, tarn_session_sim_tick(session)) != 1) return 0;
        tarn_session_advance(session);
        return 1;
    }
};

// Pumps every peer (admitting ticks while each is below its limit) until done() or the time runs out.
inline bool run_until(const std::vector<SessionPeer*>& peers, const std::function<bool()>& done,
                      uint32_t tick_limit = UINT32_MAX, int ms = 10000) {
    const uint64_t end = tarn_os_monotonic_ms() + static_cast<uint64_t>(ms);
    while (tarn_os_monotonic_ms() < end) {
        if (done()) return true;
        for (SessionPeer* p : peers) {
            if (tarn_session_sim_tick(p->session) < tick_limit) p->step();
            else tarn_session_pump(p->session);
        }
        tarn_session_wait_recv(peers.front()->session, 1);
    }
    return done();
}

// A host on an ephemeral port that learns its peer, and a joiner that knows the host.
inline bool start_pair(SessionPeer& host, SessionPeer& joiner) {
    if (tarn_session_start_lan(host.session, "127.0.0.1:0", nullptr) != 0) return false;
    return tarn_session_start_lan(joiner.session, "127.0.0.1:0", host.address().c_str()) == 0;
}

}  // namespace netcode_test
