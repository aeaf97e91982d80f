// The POSIX platform layer: host:port text, the resolver's short cuts, receive flags, poll, the
// sleep and the two clocks.
#include "netcode/rbe_snap_ring.h"
#include "netcode/tarn_os.h"

#include "udp_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using netcode_test::UdpSocket;

// Each row gives the text, the host buffer size, the expected return value, and the host and port.
// The split falls at the last colon, so "a:b:7" gives host "a:b" and port 7. The port must be
// plain digits from 0 to 65535: a sign, a space or a trailing letter fails the whole parse.
TEST(tarn_os, ParseHostPort) {
    struct Case {
        const char* text;
        size_t host_size;
        int result;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {":5000", 128, 0, "0.0.0.0", 5000},
        {"a:b:7", 128, 0, "a:b", 7},
        {"x:", 128, -1, nullptr, 0},
        {"x", 128, -1, nullptr, 0},
        {"x:65535", 128, 0, "x", 65535},
        {"x:65536", 128, -1, nullptr, 0},
        {"x:12x", 128, -1, nullptr, 0},
        {"x:0", 128, 0, "x", 0},
        {"x:+5", 128, -1, nullptr, 0},
        {"x: 5", 128, -1, nullptr, 0},
        {"x:-1", 128, -1, nullptr, 0},
        {"x:99999999999999999999", 128, -1, nullptr, 0},
        {"abcd:1", 4, -1, nullptr, 0},  // the host exactly fills the buffer: no room for its end
        {"abc:1", 4, 0, "abc", 1},
        {"127.0.0.1:9", 0, 0, nullptr, 9},  // no host buffer: only the port is read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char host[128] = "untouched";
        uint16_t port = 4321;
        // A size of 0 goes in as a null host pointer, which is the port-only form of the call.
        EXPECT_EQ(tarn_os_parse_hostport(c.text, c.host_size ? host : nullptr, c.host_size, &port), c.result);
        // After a failure the outputs are not checked, so callers must not rely on what they hold.
        if (c.result != 0) continue;
        EXPECT_EQ(port, c.port);
        if (c.host != nullptr) {
            EXPECT_STREQ(host, c.host);
        }
    }
    uint16_t port = 0;
    EXPECT_EQ(tarn_os_parse_hostport(nullptr, nullptr, 0, &port), -1);
    EXPECT_EQ(tarn_os_parse_hostport("x:1", nullptr, 0, nullptr), -1);
}

TEST(tarn_os, ResolveTakesShortCutsBeforeTheResolver) {
    // Only the change in this counter matters, so lookups made earlier in the process do no harm.
    const uint64_t lookups = tarn_os_name_lookups();
    for (const char* host : {"", "0.0.0.0"}) {
        TarnSockAddr a;
        // The struct starts full of 0x77, so a field the resolver forgets to write, the sin_zero
        // padding included, shows up below.
        std::memset(&a, 0x77, sizeof a);
        ASSERT_EQ(tarn_os_resolve_sockaddr(host, 4000, &a), 0) << host;
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(ntohs(a.sin_port), 4000);
        EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
        EXPECT_EQ(std::memcmp(a.sin_zero, "\0\0\0\0\0\0\0\0", 8), 0);
    }
    TarnSockAddr a{};
    ASSERT_EQ(tarn_os_resolve_sockaddr(nullptr, 1, &a), 0);
    ASSERT_EQ(tarn_os_resolve_sockaddr("127.0.0.2", 1, &a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(0x7F000002));
    EXPECT_EQ(tarn_os_name_lookups(), lookups) << "no name resolution for any-address or dotted text";
    EXPECT_EQ(tarn_os_resolve_sockaddr("localhost", 7, &a), 0);
    EXPECT_EQ(tarn_os_name_lookups(), lookups + 1);
    EXPECT_EQ(ntohs(a.sin_port), 7);
    EXPECT_EQ(tarn_os_resolve_sockaddr("", 1, nullptr), -1);
}

TEST(tarn_os, SocketHandles) {
    TarnSocket s = tarn_os_socket_create_dgram();
    ASSERT_EQ(tarn_os_socket_valid(s), 1);
    // Destroy takes a pointer and writes the invalid value back, so a second destroy of the same
    // variable, like a null pointer, has nothing to close.
    tarn_os_socket_destroy(&s);
    EXPECT_EQ(s, TARN_INVALID_SOCKET);
    EXPECT_EQ(tarn_os_socket_valid(s), 0);
    tarn_os_socket_destroy(&s);
    tarn_os_socket_destroy(nullptr);
    EXPECT_EQ(tarn_os_startup(), 0);
    EXPECT_EQ(tarn_os_poll_recv(TARN_INVALID_SOCKET, 0), -1);
    // The flag starts at 7, so the 0 below proves that the call wrote it: a bad handle is an
    // error, not an empty socket.
    int flag = 7;
    char byte = 0;
    EXPECT_EQ(tarn_os_recvfrom(TARN_INVALID_SOCKET, &byte, 1, nullptr, &flag), -1);
    EXPECT_EQ(flag, 0);
}

TEST(tarn_os, ReceiveFlagsAndLengths) {
    UdpSocket a, b;
    ASSERT_TRUE(tarn_os_socket_valid(a.fd) && tarn_os_socket_valid(b.fd));
    std::vector<uint8_t> buffer(1200);
    int would_block = 0;
    EXPECT_EQ(tarn_os_recvfrom(b.fd, buffer.data(), buffer.size(), nullptr, &would_block), -1);
    EXPECT_EQ(would_block, 1);

    // One byte more than the 1200 the reader offers, so the datagram cannot fit.
    std::vector<uint8_t> big(1201, 0xAB);
    ASSERT_EQ(a.send_to(b.address, big.data(), big.size()), 1201);
    ASSERT_EQ(tarn_os_poll_recv(b.fd, 500), 1);
    would_block = 7;
    EXPECT_EQ(tarn_os_recvfrom(b.fd, buffer.data(), 1200, nullptr, &would_block), -1);
    EXPECT_EQ(would_block, 0) << "an over-long datagram is an error, not an empty socket";

    ASSERT_EQ(a.send_to(b.address, big.data(), 1200), 1200);
    TarnSockAddr from{};
    EXPECT_EQ(b.receive(buffer.data(), 1200, &from), 1200) << "the over-long one is gone, the next one reads";
    EXPECT_EQ(tarn_os_same_addr(&from, &a.address), 1);
    EXPECT_EQ(tarn_os_same_addr(&from, &b.address), 0);
}

TEST(tarn_os, PollWithNegativeTimeoutDoesNotWait) {
    UdpSocket a, b;
    // POSIX poll waits forever on a negative timeout; if -5 were passed straight through, this
    // call would hang, since nothing has been sent to b.
    EXPECT_EQ(tarn_os_poll_recv(b.fd, -5), 0);
    const char byte = 1;
    ASSERT_EQ(a.send_to(b.address, &byte, 1), 1);
    EXPECT_EQ(tarn_os_poll_recv(b.fd, 500), 1);
}

TEST(tarn_os, SleepLastsAtLeastTheRequest) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    // 2500 is not a whole number of milliseconds and 999 is less than one, so a sleep rounded down
    // to milliseconds would end early. Only the lower bound is checked, because a busy machine can
    // oversleep.
    tarn_os_sleep_micros(2500);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(2500));
    start = Clock::now();
    tarn_os_sleep_micros(999);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(999));
    tarn_os_sleep_micros(0);
}

TEST(tarn_os, BothMonotonicClocksShareOneTimeBase) {
    // A preemption between the reads can stretch one bracket; some bracket of a few is tight.
    uint64_t before = 0, after = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        before = tarn_os_monotonic_ms();
        int64_t engine = rbe_mono_ms();
        after = tarn_os_monotonic_ms();
        EXPECT_LE(before, static_cast<uint64_t>(engine));
        EXPECT_LE(static_cast<uint64_t>(engine), after);
        if (after - before <= 1) break;
    }
    EXPECT_LE(after - before, 1u);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Dropping tv_nsec loses up to 999 ms, hence the tolerance of 1000: a clock at 12.9 s gives
    // 12000 here against about 12900.
    EXPECT_NEAR(static_cast<double>(now.tv_sec) * 1000.0, static_cast<double>(after), 1000.0);
    uint64_t wall = tarn_os_wall_ms();
    EXPECT_GT(wall, 1600000000000u);  // after September 2020
}

TEST(tarn_os, RandomBytes) {
    EXPECT_EQ(tarn_os_random_bytes(nullptr, 0), 0);
    EXPECT_EQ(tarn_os_random_bytes(nullptr, 4), -1);
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(tarn_os_random_bytes(a, sizeof a), 0);
    ASSERT_EQ(tarn_os_random_bytes(b, sizeof b), 0);
    // Both buffers start as zeros, so a call that returned 0 without writing would leave them
    // equal. Two real 64-byte draws match with a chance of one in 2^512.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
