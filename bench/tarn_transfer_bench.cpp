// 8 MiB from a host session to a joiner over loopback, both pumping every millisecond, no link
// simulator: the time to the verified blob, the sender's last progress line and its go-back
// resends. Start-up and checkpoints carry blobs of this size.
//   tarn_transfer_bench [rounds]
#include "netcode/tarn_session.h"

#include "session_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    using netcode_test::SessionPeer;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<uint8_t> blob(TARN_STATE_MAX_SIZE);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (int round = 0; round < rounds; ++round) {
        SessionPeer host(0, 2, 4), joiner(1, 2, 4);
        if (!netcode_test::start_pair(host, joiner)) return 1;
        netcode_test::run_until({&host, &joiner}, [&] { return joiner.delivered >= 5; }, 5);
        const uint64_t start = tarn_os_monotonic_ms();
        if (tarn_session_state_begin(host.session, 2, 0, blob.data(), TARN_STATE_MAX_SIZE) != 0) return 1;
        bool verified = false;
        uint64_t pumps = 0;
        while (!verified && tarn_os_monotonic_ms() - start < 20000) {
            tarn_session_pump(host.session);
            tarn_session_pump(joiner.session);
            ++pumps;
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            if (tarn_session_state_take_ready(joiner.session, nullptr, nullptr, &data, &size) == 1)
                verified = size == blob.size();
            tarn_session_wait_recv(host.session, 1);
        }
        const uint64_t ms = tarn_os_monotonic_ms() - start;
        std::printf("round %d: 8 MiB %s in %llu ms (%llu KiB/s), %llu pump pairs, %llu go-back resends\n", round,
                    verified ? "verified" : "NOT verified", static_cast<unsigned long long>(ms),
                    static_cast<unsigned long long>(ms ? 8192ull * 1000 / ms : 0),
                    static_cast<unsigned long long>(pumps),
                    static_cast<unsigned long long>(tarn_session_test_transfer_go_backs(host.session)));
        std::fflush(stdout);
    }
    return 0;
}
