/*
 * Carries UDP datagrams between a game session on this machine and one peer in the room. start
 * picks the local ports and launches a thread; its loop cuts the session's datagrams into pieces
 * for the relay, while the client's callback joins arriving pieces and passes them to the session.
 * That thread uses the client and socket until the destructor has joined it. Lost pieces are not
 * asked for again.
 */
#include "online/relay_bridge.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "online/room_fields.h"
#include "online/udp_socket.h"

namespace zorazoriz {

namespace {

constexpr int kDatagramsPerPass = 256;
constexpr int kReceiveBytes = 65536;
// Every datagram UDP can carry fits into the pieces a count byte can number.
static_assert(kReceiveBytes <= RelayBridge::kMaxPieces * RelayBridge::kPieceDataBytes);

// A datagram whose pieces are arriving: one buffer per piece, filled when it arrives.
struct Pending {
    // 0 marks a fresh entry, since the pieces filed here belong to a count of at least 2.
    u32 count = 0;
    u32 received = 0;
    std::vector<std::vector<u8>> pieces;
    std::vector<bool> arrived;
};

// A socket bound to 127.0.0.1 on a port the system picks, and that port; -1 when none.
int bind_loopback(u16* port) {
    int s = udp_open();
    if (s < 0) return -1;
    sockaddr_in address = loopback_endpoint(0);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length != sizeof address) {
        udp_close(s);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return s;
}

void send_pieces(RoomClient& client, u32 peer, u16 sequence, const u8* data, int length) {
    u8 piece[RoomClient::kMaxRelayBytes];
    // Rounds up: one byte more than a full piece makes two pieces, the second with a single byte.
    const int count = (length + RelayBridge::kPieceDataBytes - 1) / RelayBridge::kPieceDataBytes;
    for (int i = 0; i < count; ++i) {
        const int at = i * RelayBridge::kPieceDataBytes;
        const int bytes = std::min(RelayBridge::kPieceDataBytes, length - at);
        // The header is the sequence number, low byte first, then the index and the count, as the
        // callback in run reads it.
        write_le(piece, sequence, 2);
        piece[2] = static_cast<u8>(i);
        piece[3] = static_cast<u8>(count);
        std::memcpy(piece + RelayBridge::kPieceHeaderBytes, data + at, static_cast<size_t>(bytes));
        client.send_relay(RoomClient::Channel::tunnel, piece, RelayBridge::kPieceHeaderBytes + bytes, peer);
    }
}

// Files one piece of a datagram of several; true with the joined datagram once all are in.
bool join_piece(std::map<u16, Pending>& pending, u16 sequence, u32 index, u32 count, const u8* data, int length,
                std::vector<u8>& joined) {
    // Makes room before the entry is looked up, so the reference below cannot be to an erased one.
    // The lowest sequence number goes.
    if (pending.size() >= RelayBridge::kMaxPending) pending.erase(pending.begin());
    Pending& entry = pending[sequence];
    // A new entry, or a sequence number used again with another count, starts empty.
    if (entry.count != count) entry = Pending{count, 0, std::vector<std::vector<u8>>(count), std::vector<bool>(count)};
    // A repeated piece must not raise received, or the datagram would be joined with a gap.
    if (entry.arrived[index]) return false;
    entry.arrived[index] = true;
    entry.pieces[index].assign(data, data + length);
    if (++entry.received < count) return false;
    joined.clear();
    for (const std::vector<u8>& piece : entry.pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    pending.erase(sequence);
    return true;
}

}  // namespace

RelayBridge::RelayBridge(std::unique_ptr<RoomClient> room_client) : client(std::move(room_client)) {}

RelayBridge::~RelayBridge() {
    stop.exchange(true);
    // The thread uses both the socket and the client, so it must have ended before either is
    // closed.
    if (thread.joinable()) thread.join();
    udp_close(socket);
    if (client) {
        client->leave_room();
        client->disconnect();
        client.reset();
    }
}

bool RelayBridge::start(u32 peer_id) {
    peer = peer_id;
    // The session's port is free now; the session binds it itself.
    int probe = bind_loopback(&session_port);
    const bool probed = probe >= 0;
    udp_close(probe);
    if (probed) socket = bind_loopback(&bridge_port);
    if (socket < 0) {
        error = "no free local port";
        return false;
    }
    // Started last, because run reads the peer, the ports and the socket.
    thread = std::thread(&RelayBridge::run, this);
    return true;
}

void RelayBridge::run() {
    const sockaddr_in session = loopback_endpoint(session_port);
    std::map<u16, Pending> pending;
    std::vector<u8> joined;
    client->callback = [&](RoomClient::Channel channel, u32 sender, const u8* data, int length) {
        if (channel != RoomClient::Channel::tunnel || sender != peer || length < kPieceHeaderBytes) return;
        const u16 sequence = static_cast<u16>(read_field(data, length, 0, 2));
        const u32 index = data[2];
        const u32 count = data[3];
        // Keeps the index inside the vectors that join_piece sizes by count.
        if (count == 0 || index >= count) return;
        const u8* bytes = data + kPieceHeaderBytes;
        const int size = length - kPieceHeaderBytes;
        if (count == 1) {
            udp_send(socket, session, bytes, static_cast<size_t>(size));
        } else if (join_piece(pending, sequence, index, count, bytes, size, joined)) {
            udp_send(socket, session, joined.data(), joined.size());
        }
    };
    std::vector<u8> buffer(kReceiveBytes);
    u16 sequence = 0;
    while (!stop.load()) {
        // The limit makes sure that the room client is pumped even when the session sends without
        // a pause.
        for (int i = 0; i < kDatagramsPerPass; ++i) {
            sockaddr_in from{};
            const long got = udp_receive(socket, buffer.data(), buffer.size(), from);
            if (got <= 0) break;
            // Only the session's own port may feed the tunnel.
            if (!same_endpoint(from, session)) continue;
            send_pieces(*client, peer, sequence++, buffer.data(), static_cast<int>(got));
        }
        // Without a client socket the wait moves to the local one, so the loop does not spin.
        if (client->socket >= 0) {
            client->wait_and_pump(1);
        } else {
            udp_wait_readable(socket, 1);
        }
    }
    // The callback refers to locals of this function, so it must not outlive them.
    client->callback = nullptr;
}

}  // namespace zorazoriz
