// A peer played by the test through its own socket: it crafts datagrams with the session's key
// and id and reads what the session sends it.
#pragma once

#include "netcode/tarn_proto.h"
#include "netcode/tarn_session.h"

#include "session_fixture.h"
#include "udp_fixture.h"

#include <functional>
#include <memory>
#include <vector>

namespace netcode_test {

struct ScriptedPeer {
    UdpSocket socket;
    TarnSockAddr session_address{};
    uint8_t slot;

    explicit ScriptedPeer(uint8_t slot_, const char* ip = "127.0.0.1") : socket(ip), slot(slot_) {}

    void aim_at(const TarnSession* s) { session_address = loopback("127.0.0.1", tarn_session_local_port(s)); }

    template <typename Encode>
    void send(Encode encode) {
        uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
        int n = encode(buffer, sizeof buffer, kSessionKey, kSessionId);
        if (n > 0) socket.send_to(session_address, buffer, static_cast<size_t>(n));
    }
    // Every message waiting now, decoded.
    std::vector<std::unique_ptr<TarnMessage>> drain() {
        std::vector<std::unique_ptr<TarnMessage>> out;
        uint8_t buffer[2048];
        for (;;) {
            int would_block = 0;
            TarnSockAddr from{};
            int n = tarn_os_recvfrom(socket.fd, buffer, sizeof buffer, &from, &would_block);
            if (n <= 0) break;
            auto m = std::make_unique<TarnMessage>();
            if (tarn_proto_decode(buffer, static_cast<size_t>(n), kSessionKey, m.get()) == 0) out.push_back(std::move(m));
        }
        return out;
    }
    // Pumps the session and hands each message the session sends to `on` until it returns true.
    bool pump_until(TarnSession* s, const std::function<bool(const TarnMessage&)>& on, int ms = 3000) {
        const uint64_t end = tarn_os_monotonic_ms() + static_cast<uint64_t>(ms);
        while (tarn_os_monotonic_ms() < end) {
            tarn_session_pump(s);
            for (const auto& m : drain())
                if (on(*m)) return true;
            tarn_os_poll_recv(socket.fd, 1);
        }
        return false;
    }
    void hello(uint8_t slot_count = 2, uint8_t delay = 4) {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) {
            return tarn_proto_encode_hello(b, c, k, id, slot, slot_count, delay);
        });
    }
    void ready() {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_ready(b, c, k, id, slot); });
    }
    void start() {
        send([&](uint8_t* b, size_t c, uint32_t k, uint32_t id) { return tarn_proto_encode_start(b, c, k, id, 0); });
    }
};

// A host session on an ephemeral port that the scripted joiner (slot 1) has brought to running.
inline bool run_host_with_scripted_joiner(SessionPeer& host, ScriptedPeer& joiner) {
    if (tarn_session_start_lan(host.session, "127.0.0.1:0", nullptr) != 0) return false;
    joiner.aim_at(host.session);
    joiner.hello();
    joiner.ready();
    return joiner.pump_until(host.session, [&](const TarnMessage&) { return tarn_session_is_running(host.session) == 1; });
}

// A joiner session that knows the scripted host's address, started by the scripted START.
inline bool run_joiner_with_scripted_host(SessionPeer& joiner, ScriptedPeer& host) {
    if (tarn_session_start_lan(joiner.session, "127.0.0.1:0", host.socket.text().c_str()) != 0) return false;
    host.aim_at(joiner.session);
    tarn_session_pump(joiner.session);
    host.start();
    return host.pump_until(joiner.session, [&](const TarnMessage&) { return tarn_session_is_running(joiner.session) == 1; });
}

}  // namespace netcode_test
