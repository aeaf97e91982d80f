// Relay bridges through the test room server: how a session's datagrams are cut into pieces,
// how pieces are joined (any order, duplicates, malformed, changed counts, the pending limit,
// foreign senders), that only the session's own port is heard and answered, and two bridges
// carrying datagrams both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "online/relay_bridge.h"
#include "online/room_client.h"
#include "room_server_process.h"

namespace {

using online_test::LoopbackSocket;
using online_test::pump_until;
using online_test::RoomServerProcess;
using zorazoriz::RelayBridge;
using zorazoriz::RoomClient;
using Bytes = std::vector<u8>;

// One tunnel message as the peer got it, with its four header bytes decoded: sequence low byte
// first, then index, then count. What follows the header is kept as data.
struct Piece { u16 sequence; u8 index; u8 count; Bytes data; };

// A step of 7 alone would repeat every 256 bytes. The i >> 8 term shifts each block by one, so
// misplaced pieces show up: with seed 0, byte 0 is 0, byte 256 is 1 and byte 1168 is 244.
Bytes pattern(size_t length, u8 seed) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
    return out;
}

// Builds a tunnel message by hand, header included. Nothing is checked, so tests can also make
// counts and indexes that no real datagram has.
Bytes piece_bytes(u16 sequence, u8 index, u8 count, const std::string& data) {
    Bytes out(4 + data.size());
    out[0] = static_cast<u8>(sequence);
    out[1] = static_cast<u8>(sequence >> 8);
    out[2] = index;
    out[3] = count;
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
}

std::string text_of(const Bytes& data) { return std::string(data.begin(), data.end()); }

// Players in one room of the test server: the first is bridged with the second as its peer;
// the second and third are plain clients the test speaks through.
struct BridgeRoom {
    // Puts three clients in one room, then hands the first to the bridge. Each wait pumps just one
    // client, so the joins are awaited one by one, and the first is pumped again until its roster
    // shows all three.
    explicit BridgeRoom(const std::vector<std::string>& switches = {}) : server(switches) {
        auto first = std::make_unique<RoomClient>();
        online_test::connect_client(*first, server.address(), "Ann");
        first->create_room(3);
        EXPECT_TRUE(pump_until(*first, 3000, [&] { return first->room != 0; }));
        for (RoomClient* other : {&peer, &third}) {
            online_test::connect_client(*other, server.address(), "Bob");
            other->join_room(first->room);
            EXPECT_TRUE(pump_until(*other, 3000, [&] { return other->room != 0; }));
        }
        EXPECT_TRUE(pump_until(*first, 3000, [&] { return first->members.size() == 3; }));
        // Read now because the client is moved into the bridge below, which leaves first null.
        bridged_id = first->self_id;
        peer.callback = [this](RoomClient::Channel, u32 sender, const u8* data, int length) {
            // Keeps only what the bridged player sent. The length check comes first because data +
            // 4 would lie past the end of a shorter message.
            if (sender == bridged_id && length >= 4)
                pieces.push_back(Piece{static_cast<u16>(data[0] | data[1] << 8), data[2], data[3],
                                       Bytes(data + 4, data + length)});
        };
        bridge = std::make_unique<RelayBridge>(std::move(first));
        EXPECT_TRUE(bridge->start(peer.self_id)) << bridge->error;
        // The test plays the session itself, on the port the bridge names for it.
        session = std::make_unique<LoopbackSocket>(bridge->session_port);
    }
    // Pieces the peer has received, once there are at least that many.
    bool wait_pieces(size_t count) { return pump_until(peer, 10000, [&] { return pieces.size() >= count; }); }
    // Speaks to the bridged player through the room server, from the peer unless a test passes
    // another client. The channel is a parameter so that a piece can also go out on control.
    void send_piece(RoomClient& from, const Bytes& piece, RoomClient::Channel channel = RoomClient::Channel::tunnel) {
        EXPECT_TRUE(from.send_relay(channel, piece.data(), static_cast<int>(piece.size()), bridged_id));
    }
    // The next datagram the bridge hands the session.
    std::string delivered() {
        Bytes data;
        sockaddr_in from{};
        // A timeout gets its own text, so that it can't be mistaken for an empty datagram, which
        // comes back as "".
        if (!session->receive(data, 5000, &from)) return "<nothing>";
        EXPECT_EQ(ntohs(from.sin_port), bridge->bridge_port);
        return text_of(data);
    }
    // Members are destroyed in reverse order, so the session socket, the bridge and both clients
    // go before the server does.
    RoomServerProcess server;
    RoomClient peer;
    RoomClient third;
    u32 bridged_id = 0;
    std::vector<Piece> pieces;
    std::unique_ptr<RelayBridge> bridge;
    std::unique_ptr<LoopbackSocket> session;
};

TEST(RelayBridge, SessionDatagramsGoOutAsPiecesOf1168Bytes) {
    struct Case { size_t length; std::vector<size_t> pieces; };
    const Case cases[] = {
        {1, {1}},
        {1168, {1168}},
        {1169, {1168, 1}},
        {1200, {1168, 32}},
        {65507, [] {
             // 65507 is the largest UDP payload over IPv4. 56 full pieces hold 65408 bytes and the
             // last one the remaining 99, which makes 57 pieces.
             std::vector<size_t> sizes(56, 1168);
             sizes.push_back(65507 - 56 * 1168);
             return sizes;
         }()},
    };
    BridgeRoom room;
    // One room serves all cases, because the bridge numbers session datagrams from 0 and adds one
    // for each; the counter follows it.
    u16 sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        room.pieces.clear();
        const Bytes datagram = pattern(c.length, static_cast<u8>(sequence));
        room.session->send_to(room.bridge->bridge_port, datagram);
        ASSERT_TRUE(room.wait_pieces(c.pieces.size()));
        // Pumps a little longer after the expected count is reached, so that a surplus piece would
        // fail the exact count below.
        room.peer.wait_and_pump(50);
        ASSERT_EQ(room.pieces.size(), c.pieces.size());
        Bytes joined;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            // Pieces are compared in the order they arrived, which works because this server is
            // started without the reorder switch.
            const Piece& p = room.pieces[i];
            EXPECT_EQ(p.sequence, sequence);
            EXPECT_EQ(p.index, i);
            EXPECT_EQ(p.count, c.pieces.size());
            EXPECT_EQ(p.data.size(), c.pieces[i]);
            joined.insert(joined.end(), p.data.begin(), p.data.end());
        }
        EXPECT_EQ(joined, datagram);
        ++sequence;
    }
    // The server sees 'T' relays to the peer only.
    for (const std::string& line : room.server.drain(200))
        if (line.rfind("relay", 0) == 0 && online_test::log_field(line, "from") == std::to_string(room.bridged_id)) {
            // Only relays from the bridged player are looked at, since other lines in the log say
            // nothing about where the bridge sends.
            EXPECT_EQ(online_test::log_field(line, "to"), std::to_string(room.peer.self_id));
            EXPECT_EQ(online_test::log_field(line, "channel"), "T");
        }
    EXPECT_EQ(room.server.complaints(), std::vector<std::string>{});
}

TEST(RelayBridge, PiecesAreJoinedInIndexOrderAndMalformedOnesIgnored) {
    BridgeRoom room;
    RoomClient& peer = room.peer;
    // Any order.
    room.send_piece(peer, piece_bytes(10, 2, 3, "three"));
    // The last piece came first. Nothing may be handed on until indexes 0, 1 and 2 are all held,
    // whatever order they came in.
    room.send_piece(peer, piece_bytes(10, 0, 3, "one-"));
    room.send_piece(peer, piece_bytes(10, 1, 3, "two-"));
    EXPECT_EQ(room.delivered(), "one-two-three");
    // A repeated piece keeps the first copy.
    room.send_piece(peer, piece_bytes(11, 0, 2, "AA"));
    // The repeat must neither replace "AA" nor count as the missing second piece.
    room.send_piece(peer, piece_bytes(11, 0, 2, "BB"));
    room.send_piece(peer, piece_bytes(11, 1, 2, "CC"));
    EXPECT_EQ(room.delivered(), "AACC");
    // Count 0, an index past the count, a piece without its header.
    room.send_piece(peer, piece_bytes(12, 0, 0, "zero"));
    // With a count of 2 the valid indexes are 0 and 1, so 2 is already one too far.
    room.send_piece(peer, piece_bytes(12, 2, 2, "past"));
    room.send_piece(peer, Bytes{12, 0, 0});
    room.send_piece(peer, piece_bytes(12, 5, 1, "past"));
    // delivered() returns the next datagram in line, so getting this marker first shows that
    // nothing came out of sequence 12.
    room.send_piece(peer, piece_bytes(13, 0, 1, "marker 1"));
    EXPECT_EQ(room.delivered(), "marker 1");
    // A changed count starts the datagram again.
    room.send_piece(peer, piece_bytes(14, 0, 2, "stale"));
    // Sequence 14 was begun with a count of 2. The count of 3 discards "stale", so index 0 has to
    // be sent again before x, y and z are joined.
    room.send_piece(peer, piece_bytes(14, 1, 3, "y"));
    room.send_piece(peer, piece_bytes(14, 2, 3, "z"));
    room.send_piece(peer, piece_bytes(14, 0, 3, "x"));
    EXPECT_EQ(room.delivered(), "xyz");
    // An empty single piece is an empty datagram.
    room.send_piece(peer, piece_bytes(15, 0, 1, ""));
    EXPECT_EQ(room.delivered(), "");
}

TEST(RelayBridge, AnEighteenthPendingDatagramDropsTheLowestSequence) {
    BridgeRoom room;
    RoomClient& peer = room.peer;
    // 100 to 116 are 17 unfinished datagrams, which is as many as are kept.
    for (u16 s = 100; s <= 116; ++s) room.send_piece(peer, piece_bytes(s, 0, 2, std::to_string(s) + "a"));
    room.send_piece(peer, piece_bytes(117, 0, 2, "117a"));
    // 100 was dropped: its second piece starts it anew (dropping 101 for room).
    room.send_piece(peer, piece_bytes(100, 1, 2, "100b"));
    // 101 was dropped one line up, so this starts it anew and pushes out 100, now the lowest. 102
    // is untouched and can still be completed.
    room.send_piece(peer, piece_bytes(101, 1, 2, "101b"));
    room.send_piece(peer, piece_bytes(102, 1, 2, "102b"));
    room.send_piece(peer, piece_bytes(117, 1, 2, "117b"));
    room.send_piece(peer, piece_bytes(200, 0, 1, "marker"));
    // 100 and 101 never had both halves held at the same time, so the first datagram out is 102.
    EXPECT_EQ(room.delivered(), "102a102b");
    EXPECT_EQ(room.delivered(), "117a117b");
    EXPECT_EQ(room.delivered(), "marker");
}

TEST(RelayBridge, OtherSendersAndControlMessagesAreIgnored) {
    BridgeRoom room;
    // The third client is in the same room, but its id is not the one given to start().
    room.send_piece(room.third, piece_bytes(1, 0, 1, "from a stranger"));
    room.send_piece(room.peer, piece_bytes(2, 0, 1, "on control"), RoomClient::Channel::control);
    room.send_piece(room.peer, piece_bytes(3, 0, 1, "marker"));
    EXPECT_EQ(room.delivered(), "marker");
}

TEST(RelayBridge, OnlyTheSessionsOwnPortIsHeardAndAnswered) {
    BridgeRoom room;
    LoopbackSocket foreign;
    // Sent before the session's own datagram, so if it were forwarded it would be the first piece
    // to arrive.
    foreign.send_to(room.bridge->bridge_port, Bytes{'e', 'v', 'i', 'l'});
    room.session->send_to(room.bridge->bridge_port, Bytes{'o', 'k'});
    ASSERT_TRUE(room.wait_pieces(1));
    room.peer.wait_and_pump(100);
    ASSERT_EQ(room.pieces.size(), 1u);
    EXPECT_EQ(text_of(room.pieces[0].data), "ok");
    // Still 0: the foreign datagram did not use up a sequence number either.
    EXPECT_EQ(room.pieces[0].sequence, 0);
    room.send_piece(room.peer, piece_bytes(1, 0, 1, "reply"));
    EXPECT_EQ(room.delivered(), "reply");
    Bytes stray;
    // The reply went to the session's port only; a socket that merely wrote to the bridge hears
    // nothing.
    EXPECT_FALSE(foreign.receive(stray, 200));
}

TEST(RelayBridge, EndingLeavesTheRoomAndSaysBye) {
    BridgeRoom room;
    const std::string id = std::to_string(room.bridged_id);
    // Clears the log of the setup, so that the lines awaited below come from the bridge's end.
    room.server.drain(100);
    // Destroying the bridge is the only trigger here; no call to the client is made first.
    room.bridge.reset();
    EXPECT_EQ(online_test::log_field(room.server.wait_line("leave", 3000), "id"), id);
    EXPECT_EQ(online_test::log_field(room.server.wait_line("bye", 3000), "id"), id);
}

// Two bridged players, each session sending to its bridge and hearing the other's datagrams.
void exchange_through_two_bridges(const std::vector<std::string>& switches) {
    RoomServerProcess server(switches);
    auto host = std::make_unique<RoomClient>();
    auto guest = std::make_unique<RoomClient>();
    online_test::connect_client(*host, server.address(), "Ann");
    online_test::connect_client(*guest, server.address(), "Bob");
    host->create_room(2);
    ASSERT_TRUE(pump_until(*host, 3000, [&] { return host->room != 0; }));
    guest->join_room(host->room);
    ASSERT_TRUE(pump_until(*guest, 3000, [&] { return guest->room != 0; }));
    // Both ids are copied before the moves, since each bridge needs the other player's id to
    // start.
    const u32 host_id = host->self_id;
    const u32 guest_id = guest->self_id;
    RelayBridge host_bridge(std::move(host));
    RelayBridge guest_bridge(std::move(guest));
    ASSERT_TRUE(host_bridge.start(guest_id));
    ASSERT_TRUE(guest_bridge.start(host_id));
    LoopbackSocket host_session(host_bridge.session_port);
    LoopbackSocket guest_session(guest_bridge.session_port);
    // One datagram each way at a time: what is checked is the joining, not the socket buffers.
    const size_t sizes[] = {1, 100, 1168, 1169, 1200, 3000, 9000, 65507};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        const Bytes to_guest = pattern(sizes[i], static_cast<u8>(i));
        // The seeds lie 100 apart, so the two directions carry different bytes and a datagram
        // returned to its own sender would not match.
        const Bytes to_host = pattern(sizes[i], static_cast<u8>(i + 100));
        host_session.send_to(host_bridge.bridge_port, to_guest);
        guest_session.send_to(guest_bridge.bridge_port, to_host);
        Bytes at_guest, at_host;
        ASSERT_TRUE(guest_session.receive(at_guest, 5000));
        ASSERT_TRUE(host_session.receive(at_host, 5000));
        EXPECT_EQ(at_guest, to_guest);
        EXPECT_EQ(at_host, to_host);
    }
    EXPECT_EQ(server.complaints(), std::vector<std::string>{});
}

TEST(RelayBridge, TwoBridgesCarryDatagramsBothWays) { exchange_through_two_bridges({}); }

// Sizes up to 1168 travel as one piece; the larger ones depend on the joining, such as 3000 as
// 1168, 1168 and 664 bytes.
TEST(RelayBridge, TwoBridgesJoinPiecesTheServerReorders) {
    exchange_through_two_bridges({"--reorder", "0.5", "--delay", "20", "--seed", "3"});
}

}  // namespace
