// The link simulator as the environment switches it on, one process per environment: ctest runs
// each case with its own "TARN_SIM_*" values (tests/netcode/CMakeLists.txt) and a filter.
#include "netcode/tarn_netsim.h"
#include "netcode/tarn_proto.h"
#include "netcode/tarn_transport.h"

#include "udp_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// sim is null when the environment leaves the simulator off or is refused. log holds what creation
// wrote to stderr and nothing later.
struct Created {
    TarnNetSim* sim;
    TarnNetSimStats stats;
    std::string log;
};

// The capture ends before the stats are read, so the tests can compare the log as a whole.
// GoogleTest allows one stderr capture at a time, so callers must not hold one open.
Created create_from_env() {
    testing::internal::CaptureStderr();
    Created c{tarn_netsim_create(), {}, {}};
    c.log = testing::internal::GetCapturedStderr();
    tarn_netsim_get_stats(c.sim, &c.stats);
    return c;
}

// Destroying the simulator writes to stderr; the text is captured and thrown away to keep it out
// of the test output.
void release(Created& c) {
    testing::internal::CaptureStderr();
    tarn_netsim_destroy(c.sim);
    testing::internal::GetCapturedStderr();
}

const char* kEngaged = "tarn: *** LINK SIMULATOR ENGAGED ***";

TEST(tarn_netsim_env, Off) {  // unset, "0" and "0", or no digits
    Created c = create_from_env();
    EXPECT_EQ(c.sim, nullptr);
    EXPECT_EQ(c.log, "");
}

TEST(tarn_netsim_env, Loss95ClampedTo90) {
    Created c = create_from_env();
    ASSERT_NE(c.sim, nullptr);
    EXPECT_EQ(c.stats.settings.loss_pct, 90u);
    // rfind with position 0 can match at the very start alone, so this tests a prefix: the clamp
    // notice must come before the banner, which then shows the clamped 90%.
    EXPECT_EQ(c.log.rfind("tarn: TARN_SIM_LOSS_PCT=95 clamped to 90 — above that the handshakes never complete and "
                          "the run measures nothing\n",
                          0),
              0u);
    EXPECT_NE(c.log.find("90% loss"), std::string::npos);
    release(c);
}

// Too much latency is refused and not clamped as loss is. Comparing the whole log also proves that
// no engaged banner follows.
TEST(tarn_netsim_env, Latency2001RefusesToEngage) {
    Created c = create_from_env();
    EXPECT_EQ(c.sim, nullptr);
    EXPECT_EQ(c.log,
              "tarn: TARN_SIM_LATENCY_MS=2001 exceeds the 2000 ms ceiling — refusing to engage (a hold that long is "
              "indistinguishable from a hung link)\n");
}

TEST(tarn_netsim_env, Jitter80AtLatency50Becomes50) {
    Created c = create_from_env();
    ASSERT_NE(c.sim, nullptr);
    EXPECT_EQ(c.stats.settings.latency_ms, 50u);
    // A jitter of 80 at a latency of 50 would put the earliest delay at -30 ms; with 50 it is 0.
    EXPECT_EQ(c.stats.settings.jitter_ms, 50u);
    EXPECT_EQ(c.log.rfind("tarn: TARN_SIM_JITTER_MS=80 clamped to the 50 ms latency (a wider spread would need "
                          "negative delay)\n",
                          0),
              0u);
    release(c);
}

TEST(tarn_netsim_env, Seed0TakesTheDefault) {
    Created c = create_from_env();
    ASSERT_NE(c.sim, nullptr);
    EXPECT_EQ(c.stats.settings.seed, 0x5EED1234u);
    // The whole log is compared, so replacing a seed of 0 must not print a notice of its own.
    EXPECT_EQ(c.log,
              "tarn: *** LINK SIMULATOR ENGAGED *** +10ms recv delay, +/-0ms jitter, 0% loss (this side only; peer "
              "adds its own). held=0 dropped=0 overflow=0 queue=0/256\n");
    release(c);
}

TEST(tarn_netsim_env, SeedGiven) {
    Created c = create_from_env();
    ASSERT_NE(c.sim, nullptr);
    EXPECT_EQ(c.stats.settings.seed, 42u);
    EXPECT_EQ(c.log.rfind(kEngaged, 0), 0u);
    release(c);
}

// Through a transport: at latency 50 and jitter 20 each datagram comes 30 to 70 ms after it was
// sent (and some scheduling slack later), some out of order; shutdown logs the release line.
TEST(tarn_netsim_env, TransportDelaysAndReorders) {
    TarnTransport t;
    tarn_transport_init(&t);
    ASSERT_EQ(tarn_transport_start_lan(&t, "127.0.0.1:0", nullptr), 0);
    netcode_test::UdpSocket sender;
    // The transport was started on port 0, so the system chose the port and it has to be read back
    // from the socket.
    const TarnSockAddr to = netcode_test::loopback("127.0.0.1", netcode_test::bound_port(t.socket));
    uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
    testing::internal::CaptureStderr();
    EXPECT_EQ(tarn_transport_recv(&t, buffer, sizeof buffer), 0) << "the first receive engages the simulator";
    EXPECT_NE(testing::internal::GetCapturedStderr().find(kEngaged), std::string::npos);

    // The id travels in one byte, and the simulator's queue holds 256, so the count must not
    // exceed 256.
    constexpr int kCount = 40;
    std::vector<uint64_t> sent_ms(kCount);
    for (uint32_t id = 0; id < kCount; ++id) {
        // The time is taken before the send, so the measured delay can come out too long but not
        // too short, and the lower bound of 30 ms holds.
        sent_ms[id] = tarn_os_monotonic_ms();
        uint8_t d[8] = {static_cast<uint8_t>(id)};
        ASSERT_EQ(sender.send_to(to, d, sizeof d), 8);
    }
    std::vector<uint32_t> order;
    std::vector<uint64_t> late_ms;
    // The time limit turns a lost datagram into a failed count below instead of an endless loop.
    const uint64_t give_up = tarn_os_monotonic_ms() + 5000;
    while (order.size() < kCount && tarn_os_monotonic_ms() < give_up) {
        int n = tarn_transport_recv(&t, buffer, sizeof buffer);
        if (n == 8) {
            order.push_back(buffer[0]);
            late_ms.push_back(tarn_os_monotonic_ms() - sent_ms[buffer[0]]);
        } else {
            tarn_os_sleep_micros(200);
        }
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(kCount));
    // The bounds are 50 - 20 = 30 and 50 + 20 = 70.
    EXPECT_GE(*std::min_element(late_ms.begin(), late_ms.end()), 30u);
    EXPECT_LE(*std::max_element(late_ms.begin(), late_ms.end()), 70u + 500u) << "500 ms of scheduling slack";
    // The ids were sent in rising order, so a sorted arrival order would mean that nothing was
    // overtaken.
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));

    testing::internal::CaptureStderr();
    tarn_transport_shutdown(&t);
    // A peak of 40 needs the whole batch in the queue at once. That works because sending finishes
    // before the receive loop starts, and the earliest datagram is held for 30 ms.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarn: link simulator released — held=40 dropped=0 overflow=0 peak queue=40\n");
}

}  // namespace
