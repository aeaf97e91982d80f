// The relay bridge of a match process: gives the netplay session a loopback peer, cuts each
// datagram the session sends into pieces that fit the room server's relay messages, sends them
// on channel 'T' to the other player, and hands joined datagrams back to the session. It owns
// the room client and pumps it on a thread of its own; the session meets it only through
// loopback UDP, and only the session's own port (127.0.0.1:session_port) is heard or answered.
//
// Piece (the data of one 'T' relay message): u16 sequence number of the datagram (one counter
// per bridge, from 0, wrapping), u8 piece index, u8 piece count (1 to 255), then up to 1,168
// bytes: piece i carries bytes i*1,168 up to (i+1)*1,168 of the datagram.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/types.h"
#include "online/room_client.h"

namespace zorazoriz {

class RelayBridge {
public:
    static constexpr int kPieceHeaderBytes = 4;
    static constexpr int kPieceDataBytes = RoomClient::kMaxRelayBytes - kPieceHeaderBytes;  // 1,168
    static constexpr int kMaxPieces = 255;
    static constexpr int kMaxPending = 17;

    explicit RelayBridge(std::unique_ptr<RoomClient> room_client);
    // Stops and joins the thread, then leaves the room and says bye.
    ~RelayBridge();
    RelayBridge(const RelayBridge&) = delete;
    RelayBridge& operator=(const RelayBridge&) = delete;

    // Picks the session's and the bridge's loopback ports and starts the thread; false with
    // error "no free local port" when a loopback socket cannot be had. Called once.
    bool start(u32 peer_id);
    void run();

    std::unique_ptr<RoomClient> client;
    int socket = -1;
    u16 session_port = 0;
    u16 bridge_port = 0;
    u32 peer = 0;
    std::string error;
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace zorazoriz
