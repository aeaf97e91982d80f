// The room server's client: one non-blocking UDP socket speaking "WDX1" to the room server.
// It connects and identifies the player, keeps the connection alive, enters and lists rooms,
// keeps chat and the roster, and relays opaque messages to other members on two channels.
// It does nothing on its own: the owner calls pump or wait_and_pump, and every message, timer
// and callback runs inside those calls, on the one thread that uses the client at a time.
//
// Datagram, both ways (little-endian): "WDX1", u8 version 1, u8 type, u16 payload length n,
// u32 token (from the welcome, 0 before), n payload bytes. Relay payload (type 104): u32
// destination id (sent) or sender id (received), "WDX1", u8 1, u8 channel, u16 data length m,
// 4 zero bytes, m data bytes.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "common/types.h"

namespace zorazoriz {

// The online layer's monotonic clock in whole milliseconds.
u64 now_ms();

struct Member {
    u32 id = 0;
    std::string name;
    bool flag = false;  // the server's, kept without meaning
};

struct RoomInfo {
    u16 code = 0;
    u32 players = 0;
    u32 capacity = 0;
    std::string name;
};

struct ChatLine {
    std::string name;
    std::string text;
    bool room = false;  // false: lobby chat from the server
    u64 ms = 0;
};

class RoomClient {
public:
    enum class Channel : u8 { tunnel = 'T', control = '^' };
    enum class State : u8 { idle = 0, connecting = 1, connected = 2, failed = 3 };

    static constexpr int kHeaderBytes = 12;
    static constexpr int kMaxPayloadBytes = 1188;
    static constexpr int kMaxRelayBytes = 1172;
    static constexpr u16 kDefaultPort = 27889;
    static constexpr u64 kHelloEveryMs = 500;
    static constexpr size_t kMaxRooms = 1024;
    static constexpr size_t kMaxChatLines = 50;
    static constexpr size_t kChatNameChars = 24;
    static constexpr size_t kChatTextChars = 160;

    RoomClient() = default;
    ~RoomClient();
    RoomClient(const RoomClient&) = delete;
    RoomClient& operator=(const RoomClient&) = delete;

    // True when the attempt has begun (state connecting); false with state failed and error set.
    bool connect(const std::string& server, const std::string& player_name, const std::string& build_tag,
                 u32 resume);
    void pump();
    void wait_and_pump(int milliseconds);
    // Says bye when connected; a failure's error and state stay visible.
    void disconnect();
    // Closes the socket without a word, so that a process resuming this token takes the session.
    void abandon();
    void create_room(int max_players);
    void join_room(u16 code);
    void leave_room();
    void request_list();
    void say(const std::string& text, bool in_room);
    bool send_relay(Channel channel, const u8* data, int length, u32 destination);
    void send_message(u8 type, const u8* payload, int length);
    // Names are cut to 24 and texts to 160 characters, bytes outside 0x20..0x7E becoming '?'.
    void add_chat(const std::string& speaker, const std::string& text, bool in_room);

    void send_hello();
    void handle(const u8* datagram, int length);
    void read_roster(const u8* payload, int length, bool with_own_id);

    std::function<void(Channel channel, u32 sender, const u8* data, int length)> callback;
    int socket = -1;
    sockaddr_in server_address{};
    State state = State::idle;
    std::string error;
    std::string name;
    std::string tag;
    std::string notice;
    u32 challenge = 0;
    u32 token = 0;
    u32 self_id = 0;
    u32 host_id = 0;
    u16 room = 0;
    std::vector<Member> members;
    std::vector<RoomInfo> rooms;
    int rooms_version = 0;
    std::vector<ChatLine> chat;
    int chat_version = 0;
    u32 resume_id = 0;
    u64 next_hello_ms = 0;
    u64 next_keepalive_ms = 0;
    u64 give_up_ms = 0;

private:
    void close_socket();
    void read_room_list(const u8* payload, int length);
    void read_chat(const u8* payload, int length);
    void read_relay(const u8* payload, int length);
};

}  // namespace zorazoriz
