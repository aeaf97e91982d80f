// The link simulator's queue with times given by the test: delays, jitter, loss, overflow, the
// seed's repeatability and its log lines.
#include "netcode/tarn_netsim.h"

#include "udp_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ties destruction to scope, so a simulator is released even when a failed ASSERT returns early
// from a test. Destroying one also logs a line to stderr, which LogLines checks through reset().
struct SimDeleter {
    void operator()(TarnNetSim* s) const { tarn_netsim_destroy(s); }
};
using Sim = std::unique_ptr<TarnNetSim, SimDeleter>;

// Creating a simulator logs its settings, so stderr is captured and discarded here. googletest
// allows one stderr capture at a time, so a test must not call this while its own capture is open.
Sim make(uint32_t latency, uint32_t jitter, uint32_t loss, uint32_t seed = 0, uint64_t now = 0) {
    TarnNetSimSettings s{latency, jitter, loss, seed};
    testing::internal::CaptureStderr();
    Sim sim(tarn_netsim_create_with(&s, now));
    testing::internal::GetCapturedStderr();
    return sim;
}

// Puts the id in the first four of eight bytes. False covers every result of hold other than 1, so
// a caller that needs the cause has to read the stats.
bool hold_id(TarnNetSim* sim, uint32_t id, uint64_t now) {
    uint8_t d[8] = {};
    std::memcpy(d, &id, 4);
    return tarn_netsim_hold(sim, d, sizeof d, nullptr, now) == 1;
}

// Ids of the datagrams due at this time, in delivery order.
std::vector<uint32_t> due_ids(TarnNetSim* sim, uint64_t now) {
    std::vector<uint32_t> ids;
    uint8_t d[64];
    // Each call takes one datagram, and the loop ends on the first result that isn't 8. It
    // therefore suits only queues filled by hold_id: a datagram of another length would be taken
    // out and end the drain early.
    while (tarn_netsim_due(sim, d, sizeof d, nullptr, now) == 8) {
        uint32_t id;
        std::memcpy(&id, d, 4);
        ids.push_back(id);
    }
    return ids;
}

TEST(tarn_netsim, DelaysByTheLatencyAndKeepsTheSender) {
    Sim sim = make(50, 0, 0);
    const TarnSockAddr from = netcode_test::loopback("127.0.0.9", 4242);
    const uint8_t d[3] = {1, 2, 3};
    ASSERT_EQ(tarn_netsim_hold(sim.get(), d, 3, &from, 1000), 1);
    uint8_t out[16];
    TarnSockAddr got{};
    // Held at 1000 with 50 ms latency and no jitter, it falls due at exactly 1050, so 1049 must
    // still give nothing.
    EXPECT_EQ(tarn_netsim_due(sim.get(), out, sizeof out, &got, 1049), 0);
    ASSERT_EQ(tarn_netsim_due(sim.get(), out, sizeof out, &got, 1050), 3);
    EXPECT_EQ(std::memcmp(out, d, 3), 0);
    EXPECT_EQ(tarn_os_same_addr(&got, &from), 1);
    EXPECT_EQ(tarn_netsim_due(sim.get(), out, sizeof out, &got, 5000), 0) << "delivered once";

    // 1200 bytes is the largest datagram accepted. One byte more, a zero length, a null buffer or
    // a null simulator each return 0.
    const uint8_t big[1201] = {};
    EXPECT_EQ(tarn_netsim_hold(sim.get(), big, 1201, nullptr, 0), 0);
    EXPECT_EQ(tarn_netsim_hold(sim.get(), big, 0, nullptr, 0), 0);
    EXPECT_EQ(tarn_netsim_hold(sim.get(), nullptr, 4, nullptr, 0), 0);
    EXPECT_EQ(tarn_netsim_hold(nullptr, big, 4, nullptr, 0), 0);
    EXPECT_EQ(tarn_netsim_hold(sim.get(), big, 1200, nullptr, 0), 1);
}

TEST(tarn_netsim, JitterSpreadsAndReorders) {
    Sim sim = make(50, 20, 0);
    // Holding everything at time 0 leaves jitter as the only difference between due times, which
    // run from 50 - 20 = 30 to 50 + 20 = 70.
    for (uint32_t id = 0; id < TARN_NETSIM_QUEUE; ++id) ASSERT_TRUE(hold_id(sim.get(), id, 0));
    std::vector<uint32_t> order;
    for (uint64_t now = 0; now <= 70; ++now) {
        std::vector<uint32_t> ids = due_ids(sim.get(), now);
        EXPECT_TRUE(now >= 30 || ids.empty()) << "nothing before 30 ms";
        order.insert(order.end(), ids.begin(), ids.end());
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(TARN_NETSIM_QUEUE)) << "everything by 70 ms";
    bool reordered = false;
    // Ids were held in ascending order, so a single descent proves a later datagram overtook an
    // earlier one.
    for (size_t i = 1; i < order.size(); ++i) reordered |= order[i] < order[i - 1];
    EXPECT_TRUE(reordered);
}

TEST(tarn_netsim, FullQueueDeliversAtOnceAsOverflow) {
    Sim sim = make(1000, 0, 0);
    // Nothing is drained, so these entries fill all the slots before the next hold.
    for (uint32_t id = 0; id < TARN_NETSIM_QUEUE; ++id) ASSERT_TRUE(hold_id(sim.get(), id, 0));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(hold_id(sim.get(), 256, 0)) << "the 257th is the caller's to deliver now";
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line,
              "tarn: LINK SIMULATOR OVERFLOW — hold queue full at 256, delivering undelayed (total 1). Timings in "
              "this run are NOT the configured ones.\n");
    TarnNetSimStats stats;
    tarn_netsim_get_stats(sim.get(), &stats);
    EXPECT_EQ(stats.overflow, 1u);
    // The overflowing datagram counts only in overflow; held and queued stay at 256.
    EXPECT_EQ(stats.held, 256u);
    EXPECT_EQ(stats.queued, 256u);
    EXPECT_EQ(stats.peak, 256u);
}

// Delivery order and drops of 1,000 datagrams, one a millisecond, drained as they fall due.
std::vector<uint32_t> run_link(uint32_t seed, uint64_t* dropped) {
    Sim sim = make(50, 20, 20, seed);
    std::vector<uint32_t> order;
    // The last datagram goes in at 999 and is due by 999 + 70 = 1069, so running to 1099 empties
    // the queue. About 71 can wait at once, well under 256, so overflow doesn't disturb the
    // counts.
    for (uint64_t now = 0; now < 1100; ++now) {
        if (now < 1000) hold_id(sim.get(), static_cast<uint32_t>(now), now);
        std::vector<uint32_t> ids = due_ids(sim.get(), now);
        order.insert(order.end(), ids.begin(), ids.end());
    }
    TarnNetSimStats stats;
    tarn_netsim_get_stats(sim.get(), &stats);
    *dropped = stats.dropped;
    return order;
}

TEST(tarn_netsim, ASeedRepeatsItsDropsAndOrder) {
    uint64_t dropped_a = 0, dropped_b = 0, dropped_c = 0;
    std::vector<uint32_t> a = run_link(7, &dropped_a);
    std::vector<uint32_t> b = run_link(7, &dropped_b);
    std::vector<uint32_t> c = run_link(8, &dropped_c);
    EXPECT_EQ(a, b);
    EXPECT_EQ(dropped_a, dropped_b);
    // Every datagram is either delivered or dropped, with none left queued.
    EXPECT_EQ(a.size() + dropped_a, 1000u);
    // 20% of 1,000 is 200 expected drops; the wide bounds check the rate without depending on the
    // generator's exact sequence.
    EXPECT_GT(dropped_a, 100u);
    EXPECT_LT(dropped_a, 300u);
    EXPECT_NE(a, c);
}

TEST(tarn_netsim, LogLines) {
    TarnNetSimSettings settings{40, 10, 0, 0};
    testing::internal::CaptureStderr();
    Sim sim(tarn_netsim_create_with(&settings, 100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarn: *** LINK SIMULATOR ENGAGED *** +40ms recv delay, +/-10ms jitter, 0% loss (this side only; peer "
              "adds its own). held=0 dropped=0 overflow=0 queue=0/256\n");
    TarnNetSimStats stats;
    tarn_netsim_get_stats(sim.get(), &stats);
    EXPECT_EQ(stats.settings.seed, TARN_NETSIM_DEFAULT_SEED) << "seed 0 takes the default";

    testing::internal::CaptureStderr();
    // Created at 100, the simulator stays silent 9,999 ms later and logs again at 10,000 ms.
    tarn_netsim_heartbeat(sim.get(), 10099);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    tarn_netsim_heartbeat(sim.get(), 10100);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("*** LINK SIMULATOR ENGAGED ***"), std::string::npos);

    const uint8_t d[100] = {};
    ASSERT_EQ(tarn_netsim_hold(sim.get(), d, sizeof d, nullptr, 0), 1);
    uint8_t small[10];
    testing::internal::CaptureStderr();
    // Due by 50 at the latest, the datagram is ready at 1000 but doesn't fit. The result is 0, as
    // when nothing is due, so the log line and the queued count tell the cases apart.
    EXPECT_EQ(tarn_netsim_due(sim.get(), small, sizeof small, nullptr, 1000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarn: link simulator dropping a 100-byte datagram into a 10-byte buffer — this is a caller bug, not "
              "simulated loss\n");
    tarn_netsim_get_stats(sim.get(), &stats);
    EXPECT_EQ(stats.queued, 0u) << "the entry is freed either way";

    testing::internal::CaptureStderr();
    // The datagram that didn't fit still counts as held and not as dropped, and the peak stays 1
    // although the queue is now empty.
    sim.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarn: link simulator released — held=1 dropped=0 overflow=0 peak queue=1\n");
}

}  // namespace
