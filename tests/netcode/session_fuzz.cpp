// Seeded mutations of the host's datagrams, captured from a running pair, sent from the host's own
// address (the test relays between the two and holds that socket) to the running joiner. The
// sanitizers watch every read; afterwards the delay is still 2..20, no transfer is above 8 MiB,
// and once the host application has released what the fuzz started, the pair admits in step.
//   tarn_session_fuzz <seconds> <seed>
#include "netcode/tarn_proto_wire.h"
#include "netcode/tarn_session.h"

#include "session_fixture.h"
#include "udp_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using netcode_test::SessionPeer;
using netcode_test::UdpSocket;
using Bytes = std::vector<uint8_t>;

struct Relay {
    UdpSocket socket;
    TarnSockAddr host{}, joiner{};
    std::vector<Bytes> captured;

    void pump() {
        uint8_t buffer[2048];
        for (;;) {
            TarnSockAddr from{};
            int would_block = 0;
            int n = tarn_os_recvfrom(socket.fd, buffer, sizeof buffer, &from, &would_block);
            if (n <= 0) return;
            const bool from_host = tarn_os_same_addr(&from, &host);
            socket.send_to(from_host ? joiner : host, buffer, static_cast<size_t>(n));
            if (from_host && captured.size() < 4000) captured.emplace_back(buffer, buffer + n);
        }
    }
};

// Input rows and confirmations are the peer's word: a mutation that keeps their checksum would
// be a real peer sending other inputs, which lockstep rightly reports as a desync.
bool resealable(const Bytes& d) {
    if (d.size() < 14) return false;
    const uint16_t tag = tarn_wire::get_u16(d.data() + 4);
    return tag != TARN_MSG_INPUT && tag != TARN_MSG_INPUT_CONFIRM;
}

Bytes mutate(const Bytes& original, std::mt19937& rng) {
    Bytes d = original;
    const int kind = static_cast<int>(rng() % 6);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !d.empty(); ++i) {
        const size_t at = rng() % d.size();
        switch (kind) {
        case 0: d[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: d[at] = static_cast<uint8_t>(rng()); break;
        case 2: d.resize(at + 1); break;
        case 3: d.push_back(static_cast<uint8_t>(rng())); break;
        default: d[at] = static_cast<uint8_t>((rng() & 1) ? 0xFF : 0x00); break;
        }
    }
    // Keep the header's key, tag and session id in most cases so that the body's checks are reached.
    if (d.size() >= 14 && rng() % 4 != 0) std::copy(original.begin(), original.begin() + 10, d.begin());
    if (resealable(original) && d.size() >= 14 && rng() % 4 != 0)
        tarn_wire::put_u32(d.data() + d.size() - 4, tarn_proto_checksum(d.data(), d.size() - 4));
    return d;
}

bool step_pair(SessionPeer& host, SessionPeer& joiner, Relay& relay) {
    host.step();
    joiner.step();
    relay.pump();
    return tarn_session_wait_recv(joiner.session, 1) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 1;
    SessionPeer host(0, 2, 6), joiner(1, 2, 6);
    Relay relay;
    if (tarn_session_start_lan(host.session, "127.0.0.1:0", nullptr) != 0) return 1;
    relay.host = netcode_test::loopback("127.0.0.1", tarn_session_local_port(host.session));
    if (tarn_session_start_lan(joiner.session, "127.0.0.1:0", relay.socket.text().c_str()) != 0) return 1;
    relay.joiner = netcode_test::loopback("127.0.0.1", tarn_session_local_port(joiner.session));
    const uint64_t warm_end = tarn_os_monotonic_ms() + 10000;
    while (joiner.delivered < 200 && tarn_os_monotonic_ms() < warm_end) step_pair(host, joiner, relay);
    if (joiner.delivered < 200 || relay.captured.empty()) {
        std::fprintf(stderr, "the pair did not warm up\n");
        return 1;
    }
    std::mt19937 rng(seed);
    const uint64_t end = tarn_os_monotonic_ms() + static_cast<uint64_t>(seconds) * 1000u;
    uint64_t sent = 0;
    int failures = 0;
    while (tarn_os_monotonic_ms() < end) {
        for (int i = 0; i < 16; ++i) {
            const Bytes d = mutate(relay.captured[rng() % relay.captured.size()], rng);
            if (!d.empty()) relay.socket.send_to(relay.joiner, d.data(), d.size());
            ++sent;
        }
        step_pair(host, joiner, relay);
        const int delay = tarn_session_committed_delay(joiner.session);
        TarnSessionStats st{};
        tarn_session_get_stats(joiner.session, &st);
        if (delay < 2 || delay > 20 || st.transfer_size > TARN_STATE_MAX_SIZE) {
            std::fprintf(stderr, "FAILED: delay %d, transfer size %u\n", delay, st.transfer_size);
            ++failures;
            break;
        }
    }
    // What the host application does with what the fuzz started: answer probes, drop transfers.
    if (tarn_session_state_probe_pending(joiner.session, nullptr, nullptr, nullptr, nullptr))
        tarn_session_state_probe_reply(joiner.session, 0);
    tarn_session_state_finish_from(joiner.session, -1, 0);
    const uint32_t before = joiner.delivered;
    const uint64_t after_end = tarn_os_monotonic_ms() + 10000;
    while (joiner.delivered < before + 100 && tarn_os_monotonic_ms() < after_end) step_pair(host, joiner, relay);
    if (joiner.delivered < before + 100) {
        TarnSessionStats st{};
        tarn_session_get_stats(joiner.session, &st);
        std::fprintf(stderr, "FAILED: the joiner stopped admitting (stall %s)\n",
                     tarn_admit_stall_name(static_cast<int>(st.stall_code)));
        ++failures;
    }
    const size_t common = std::min(host.digests.size(), joiner.digests.size());
    for (size_t i = 0; i < common; ++i)
        if (host.digests[i] != joiner.digests[i]) {
            std::fprintf(stderr, "FAILED: rows differ from tick %zu\n", i);
            ++failures;
            break;
        }
    std::printf("%llu mutated datagrams, joiner admitted %u ticks\n", static_cast<unsigned long long>(sent),
                joiner.delivered);
    return failures == 0 ? 0 : 1;
}
