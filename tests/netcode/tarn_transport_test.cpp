// Direct and hub transports over loopback, with a stranger on 127.0.0.2.
#include "netcode/tarn_proto.h"
#include "netcode/tarn_transport.h"

#include "udp_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using netcode_test::bound_port;
using netcode_test::UdpSocket;
using Bytes = std::vector<uint8_t>;

// Exercises one transport at a time against plain UDP sockets and checks what it passes on, what
// it drops and whom it sends to. The direct tests follow a side from having no peer, through a
// pending one, to an accepted one. The hub tests bind members to slots by HELLO, then check
// relaying and refusals. The hub does its work inside tarn_transport_recv, so a test must receive
// on the hub before it looks at the members' sockets.
constexpr uint32_t kKey = 0x5441524E;
constexpr uint32_t kSession = 77;

// Owns one transport from init to shutdown. Copying is deleted because two copies would shut down
// the same socket.
struct Transport {
    TarnTransport t;
    Transport() { tarn_transport_init(&t); }
    ~Transport() { tarn_transport_shutdown(&t); }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    std::string text() const { return "127.0.0.1:" + std::to_string(bound_port(t.socket)); }
    TarnSockAddr address() const { return netcode_test::loopback("127.0.0.1", bound_port(t.socket)); }
    // Reads until a datagram comes or 500 ms pass: its bytes, or empty.
    Bytes receive() {
        uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
        // 50 polls of 10 ms make up the 500 ms. A datagram that the transport drops yields 0 and
        // uses up a try, while an error ends the wait at once, also with an empty result.
        for (int i = 0; i < 50; ++i) {
            int n = tarn_transport_recv(&t, buffer, sizeof buffer);
            if (n > 0) return Bytes(buffer, buffer + n);
            if (n < 0) return {};
            tarn_os_poll_recv(t.socket, 10);
        }
        return {};
    }
};

// Key and session can be overridden so that a test can spoil one of them. The slot count stays 4
// whatever the slot, and the hub still binds hello(5).
Bytes hello(uint8_t slot, uint32_t key = kKey, uint32_t session = kSession) {
    Bytes d(TARN_PROTO_MAX_DATAGRAM);
    d.resize(static_cast<size_t>(tarn_proto_encode_hello(d.data(), d.size(), key, session, slot, 4, 2)));
    return d;
}

Bytes ready(uint8_t slot, uint32_t session = kSession) {
    Bytes d(TARN_PROTO_MAX_DATAGRAM);
    d.resize(static_cast<size_t>(tarn_proto_encode_ready(d.data(), d.size(), kKey, session, slot)));
    return d;
}

Bytes start_message(uint32_t tick) {
    Bytes d(TARN_PROTO_MAX_DATAGRAM);
    d.resize(static_cast<size_t>(tarn_proto_encode_start(d.data(), d.size(), kKey, kSession, tick)));
    return d;
}

Bytes delay_sync(uint8_t delay) {
    Bytes d(TARN_PROTO_MAX_DATAGRAM);
    d.resize(static_cast<size_t>(tarn_proto_encode_delay_sync(d.data(), d.size(), kKey, kSession, delay, 9)));
    return d;
}

// Polls without waiting or consuming, which suits checks that nothing came; take() would spend 500
// ms on an empty socket.
bool has_waiting(const UdpSocket& s) { return tarn_os_poll_recv(s.fd, 0) == 1; }

Bytes take(const UdpSocket& s) {
    uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
    int n = s.receive(buffer, sizeof buffer);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
}

TEST(tarn_transport, DirectSideLearnsItsPeerThenDropsStrangers) {
    Transport side;
    ASSERT_EQ(tarn_transport_start_lan(&side.t, "127.0.0.1:0", nullptr), 0);
    UdpSocket peer, stranger("127.0.0.2");
    const Bytes ping = ready(1);
    EXPECT_EQ(tarn_transport_send(&side.t, ping.data(), ping.size()), -1) << "no peer to send to yet";

    ASSERT_EQ(peer.send_to(side.address(), ping.data(), ping.size()), static_cast<int>(ping.size()));
    EXPECT_EQ(side.receive(), ping);
    // Receiving from an unknown address makes it pending and no more; sending stays refused until
    // the explicit accept.
    EXPECT_EQ(side.t.pending, 1);
    EXPECT_EQ(tarn_transport_send(&side.t, ping.data(), ping.size()), -1) << "pending is not yet accepted";
    tarn_transport_accept_pending_peer(&side.t);
    EXPECT_EQ(side.t.has_peer, 1);
    EXPECT_EQ(tarn_transport_send(&side.t, ping.data(), ping.size()), static_cast<int>(ping.size()));
    EXPECT_EQ(take(peer), ping);

    const Bytes other = ready(2);
    // The stranger sends first, so getting the peer's datagram from one receive() proves that the
    // other was read past and not just still queued.
    ASSERT_GT(stranger.send_to(side.address(), other.data(), other.size()), 0);
    ASSERT_GT(peer.send_to(side.address(), ping.data(), ping.size()), 0);
    EXPECT_EQ(side.receive(), ping) << "the stranger's datagram was dropped, the peer's read";
    uint8_t buffer[64];
    EXPECT_EQ(tarn_transport_recv(&side.t, buffer, sizeof buffer), 0);
}

TEST(tarn_transport, DirectSideWithAPeerSendsToItAndSkipsOverlongDatagrams) {
    UdpSocket peer;
    Transport side;
    ASSERT_EQ(tarn_transport_start_lan(&side.t, "127.0.0.1:0", peer.text().c_str()), 0);
    const Bytes ping = ready(1);
    EXPECT_EQ(tarn_transport_send(&side.t, ping.data(), ping.size()), static_cast<int>(ping.size()));
    EXPECT_EQ(take(peer), ping);
    // Were the long datagram cut to the buffer size and returned, receive() would give bytes of
    // 0x11 instead of the ping that follows it.
    const Bytes huge(1300, 0x11);
    ASSERT_EQ(peer.send_to(side.address(), huge.data(), huge.size()), 1300);
    ASSERT_GT(peer.send_to(side.address(), ping.data(), ping.size()), 0);
    EXPECT_EQ(side.receive(), ping);
    EXPECT_EQ(tarn_transport_send(&side.t, nullptr, 4), -1);
    EXPECT_EQ(tarn_transport_send(&side.t, ping.data(), 0), -1);
}

TEST(tarn_transport, StartFailures) {
    Transport side;
    EXPECT_EQ(tarn_transport_start_lan(&side.t, "127.0.0.1:0", "127.0.0.1:0"), -1) << "peer port 0";
    // A failed start must leave the transport as if never started, since the same object is used
    // for the next attempts.
    EXPECT_EQ(side.t.mode, TARN_TRANSPORT_MODE_NONE);
    EXPECT_EQ(side.t.socket, TARN_INVALID_SOCKET);
    EXPECT_EQ(tarn_transport_start_lan(&side.t, "127.0.0.1:0", "nocolon"), -1);
    EXPECT_EQ(side.t.mode, TARN_TRANSPORT_MODE_NONE);
    EXPECT_EQ(tarn_transport_start_lan(&side.t, "127.0.0.1", nullptr), -1) << "bind text without a port";

    UdpSocket holder;
    EXPECT_EQ(tarn_transport_start_lan(&side.t, holder.text().c_str(), nullptr), -1) << "port in use";
    EXPECT_EQ(tarn_transport_start_lan_hub(&side.t, holder.text().c_str(), kKey, kSession), -1);
    EXPECT_EQ(side.t.mode, TARN_TRANSPORT_MODE_NONE);
    uint8_t buffer[64];
    // Without a socket, recv gives -1, unlike the 0 of an open transport with nothing to read.
    EXPECT_EQ(tarn_transport_recv(&side.t, buffer, sizeof buffer), -1);
    EXPECT_EQ(tarn_transport_send(&side.t, buffer, 4), -1);

    ASSERT_EQ(tarn_transport_start_lan(&side.t, "127.0.0.1:0", nullptr), 0);
    const uint16_t first = bound_port(side.t.socket);
    ASSERT_EQ(tarn_transport_start_lan(&side.t, "127.0.0.1:0", nullptr), 0) << "a restart closes the old socket";
    Transport again;
    // Binding the first port again succeeds just if the restart released it.
    EXPECT_EQ(tarn_transport_start_lan(&again.t, ("127.0.0.1:" + std::to_string(first)).c_str(), nullptr), 0);
}

// A hub with members in slots 1..3 that have said HELLO.
struct HubFixture {
    Transport hub;
    UdpSocket member[4];  // index 0 unused
    UdpSocket stranger{"127.0.0.2"};

    HubFixture() {
        // EXPECT is used because the ASSERT macros return a value-less result and cannot stand in
        // a constructor.
        EXPECT_EQ(tarn_transport_start_lan_hub(&hub.t, "127.0.0.1:0", kKey, kSession), 0);
        for (uint8_t slot = 1; slot <= 3; ++slot) {
            send(member[slot], hello(slot));
            EXPECT_EQ(hub.receive(), hello(slot));
        }
        // Later HELLOs were relayed to earlier members: slot 1 holds those of 2 and 3, slot 2 that
        // of 3. They are drained so that tests start with empty queues.
        for (int slot = 1; slot <= 3; ++slot)
            while (has_waiting(member[slot])) take(member[slot]);
    }
    void send(const UdpSocket& from, const Bytes& d) { from.send_to(hub.address(), d.data(), d.size()); }
    // Sends and expects the hub to read past it: nothing for the hub's session, nothing relayed.
    void expect_dropped(const UdpSocket& from, const Bytes& d, const char* what) {
        SCOPED_TRACE(what);
        send(from, d);
        // Waits for the datagram to arrive first; otherwise the 0 below could mean that it had not
        // come yet.
        ASSERT_EQ(tarn_os_poll_recv(hub.t.socket, 500), 1);
        uint8_t buffer[TARN_PROTO_MAX_DATAGRAM];
        EXPECT_EQ(tarn_transport_recv(&hub.t, buffer, sizeof buffer), 0);
        for (int slot = 1; slot <= 3; ++slot) EXPECT_FALSE(has_waiting(member[slot])) << "relayed to " << slot;
        // Expects exactly slots 1 to 3 to be bound, so this helper no longer fits once a test has
        // bound another slot.
        for (int slot = 0; slot < TARN_HUB_SLOTS; ++slot)
            EXPECT_EQ(hub.t.hub_known[slot], slot >= 1 && slot <= 3 ? 1 : 0) << "slot " << slot;
    }
};

TEST(tarn_transport, HubRelaysToTheOtherMembers) {
    HubFixture f;
    const Bytes from_two = ready(2);
    f.send(f.member[2], from_two);
    EXPECT_EQ(f.hub.receive(), from_two) << "the hub's own session reads it too";
    EXPECT_EQ(take(f.member[1]), from_two);
    EXPECT_EQ(take(f.member[3]), from_two);
    EXPECT_FALSE(has_waiting(f.member[2])) << "never back to the sender";

    // START carries a tick and no sender slot, so the hub has to judge it by the address it comes
    // from.
    const Bytes start = start_message(0);
    f.send(f.member[1], start);
    EXPECT_EQ(f.hub.receive(), start) << "START from a bound address passes";
    EXPECT_EQ(take(f.member[2]), start);
    EXPECT_EQ(take(f.member[3]), start);

    const Bytes own = ready(0);
    // The result is the length of one datagram, not the sum of the three copies sent.
    EXPECT_EQ(tarn_transport_send(&f.hub.t, own.data(), own.size()), static_cast<int>(own.size()));
    for (int slot = 1; slot <= 3; ++slot) EXPECT_EQ(take(f.member[slot]), own);
}

TEST(tarn_transport, HubRefusesWhatWouldTeachOrRelayWrongly) {
    HubFixture f;
    UdpSocket newcomer;
    Bytes bad_checksum = ready(1);
    bad_checksum.back() ^= 1;
    Bytes short_one = ready(2);
    short_one.resize(13);

    f.expect_dropped(f.member[1], short_one, "a 13-byte datagram");
    // Thirteen bytes of value 5, so the byte at offset 10 reads as a free slot; the hub must not
    // learn an address from it.
    f.expect_dropped(newcomer, Bytes(13, 5), "13 bytes naming slot 5 at offset 10");
    f.expect_dropped(newcomer, start_message(5), "START whose tick byte reads as slot 5");
    f.expect_dropped(newcomer, delay_sync(6), "DELAY_SYNC from an address bound to no slot");
    f.expect_dropped(f.stranger, start_message(0), "START from a stranger");
    f.expect_dropped(f.member[1], bad_checksum, "an undecodable datagram");
    f.expect_dropped(f.member[1], ready(1, kSession + 1), "another session's datagram");
    f.expect_dropped(f.member[1], hello(1, kKey + 1), "another key");
    f.expect_dropped(f.stranger, hello(2), "a second address claiming slot 2");
    f.expect_dropped(f.stranger, ready(2), "a stranger speaking for slot 2");
    f.expect_dropped(f.stranger, hello(0), "a claim of slot 0");
    f.expect_dropped(f.member[1], ready(0), "a member speaking for slot 0");
    // Slot 4 is free, so the refusal rests on the address being bound to slot 1 already.
    f.expect_dropped(f.member[1], hello(4), "a bound address claiming a second slot");
    f.expect_dropped(newcomer, ready(5), "a first datagram other than HELLO");
    f.expect_dropped(newcomer, hello(8), "a slot beyond the hub");

    // The newcomer's HELLO for a free slot binds it, and then it is relayed.
    f.send(newcomer, hello(5));
    EXPECT_EQ(f.hub.receive(), hello(5));
    EXPECT_EQ(f.hub.t.hub_known[5], 1);
    for (int slot = 1; slot <= 3; ++slot) EXPECT_EQ(take(f.member[slot]), hello(5));
    // The same kind of message was refused from this socket above; the binding to slot 5 is what
    // lets it through now.
    const Bytes sync = delay_sync(4);
    f.send(newcomer, sync);
    EXPECT_EQ(f.hub.receive(), sync);
}

}  // namespace
