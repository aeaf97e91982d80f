// The room client's connection, timers and outgoing messages. A hello goes out at once and
// every 500 ms while connecting, a keep-alive at once after the welcome and every 2,000 ms
// after; 8,000 ms after connect without a welcome the attempt has failed.
#include "online/room_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "online/room_fields.h"
#include "online/udp_socket.h"

namespace zorazoriz {

namespace {

constexpr u8 kHello = 1;
constexpr u8 kKeepAlive = 3;
constexpr u8 kBye = 5;
constexpr u8 kChat = 53;
constexpr u8 kCreateRoom = 96;
constexpr u8 kJoinRoom = 97;
constexpr u8 kLeaveRoom = 98;
constexpr u8 kListRooms = 99;
constexpr u8 kRelay = 104;

constexpr u64 kKeepAliveEveryMs = 2000;
constexpr u64 kGiveUpMs = 8000;
constexpr int kDatagramsPerPump = 256;
constexpr size_t kSentChatChars = 159;
constexpr u8 kRoomChatKind = 3;

void put_text(u8* out, const std::string& text, size_t max_chars) {
    std::memcpy(out, text.data(), std::min(text.size(), max_chars));
}

}  // namespace

// Whole milliseconds by truncation, so 1,999,999 ns reads as 1. The steady clock keeps the
// deadlines unaffected when the wall clock is set.
u64 now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1'000'000;
}

RoomClient::~RoomClient() {
    disconnect();
    callback = nullptr;
}

// Any earlier session is closed first, while its token and address are still there for the bye.
// The attempt itself is then driven by pump.
bool RoomClient::connect(const std::string& server, const std::string& player_name, const std::string& build_tag,
                         u32 resume) {
    disconnect();
    error.clear();
    resume_id = resume;
    // The last colon splits host from port: "host:5000" gives "host" and "5000", while a plain
    // "host" takes 27889.
    const size_t colon = server.rfind(':');
    const std::string host = colon == std::string::npos ? server : server.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::to_string(kDefaultPort) : server.substr(colon + 1);
    sockaddr_in address{};
    if (!udp_resolve(host, port, address)) {
        error = "cannot find the server " + server;
        state = State::failed;
        return false;
    }
    server_address = address;
    socket = udp_open();
    if (socket < 0) {
        error = "cannot open a socket";
        state = State::failed;
        return false;
    }
    name = player_name.empty() ? "Player" : player_name;
    tag = build_tag;
    room = 0;
    // The token must be zero again before the first hello, because send_message puts it in each
    // header.
    challenge = token = self_id = host_id = 0;
    members.clear();
    rooms.clear();
    state = State::connecting;
    // Zero is already due, so the pump below sends the first hello at once.
    next_hello_ms = 0;
    give_up_ms = now_ms() + kGiveUpMs;
    pump();
    return true;
}

void RoomClient::pump() {
    if (socket < 0) return;
    u8 buffer[2048];
    // The cap of 256 lets the timers run even under a steady stream of datagrams. The socket is
    // tested again each round because a callback run by handle may have closed it.
    for (int i = 0; i < kDatagramsPerPump && socket >= 0; ++i) {
        sockaddr_in from{};
        const long got = udp_receive(socket, buffer, sizeof buffer, from);
        if (got < 0) break;
        if (same_endpoint(from, server_address)) handle(buffer, static_cast<int>(got));
    }
    // Timers come after reading, so a welcome read above gets its keep-alive in this same call,
    // and a challenge just answered has already moved next_hello_ms on and no second hello
    // follows.
    const u64 now = now_ms();
    if (state == State::connecting) {
        if (now >= give_up_ms) {
            error = "the server did not answer";
            state = State::failed;
        } else if (now >= next_hello_ms) {
            send_hello();
            next_hello_ms = now + kHelloEveryMs;
        }
    } else if (state == State::connected && now >= next_keepalive_ms) {
        u8 clock[4];
        write_le(clock, static_cast<u32>(now), 4);
        send_message(kKeepAlive, clock, sizeof clock);
        next_keepalive_ms = now + kKeepAliveEveryMs;
    }
}

void RoomClient::wait_and_pump(int milliseconds) {
    // A time-out is not an error here: pump runs either way, so hellos, keep-alives and the
    // give-up deadline still happen on a silent socket.
    if (milliseconds > 0 && socket >= 0) udp_wait_readable(socket, milliseconds);
    pump();
}

void RoomClient::close_socket() { udp_close(socket); }

void RoomClient::disconnect() {
    // The bye has to go before the socket is closed, as send_message drops everything without one.
    if (state == State::connected) send_message(kBye, nullptr, 0);
    close_socket();
    if (state != State::failed) state = State::idle;
    room = 0;
    members.clear();
}

// Unlike disconnect, this leaves room, members and token as they were; the idle state is what
// makes send_relay and say refuse from here on.
void RoomClient::abandon() {
    close_socket();
    state = State::idle;
}

void RoomClient::create_room(int max_players) {
    // An old notice is dropped first, so that one seen afterwards arrived after this request.
    notice.clear();
    const u8 payload[2] = {static_cast<u8>(max_players), 0};
    send_message(kCreateRoom, payload, sizeof payload);
}

void RoomClient::join_room(u16 code) {
    notice.clear();
    u8 payload[2];
    write_le(payload, code, 2);
    send_message(kJoinRoom, payload, sizeof payload);
}

void RoomClient::leave_room() {
    if (socket >= 0) send_message(kLeaveRoom, nullptr, 0);
    // The local room is emptied at once, without waiting for a roster from the server.
    room = 0;
    members.clear();
}

void RoomClient::request_list() {
    const u8 payload[1] = {0};
    send_message(kListRooms, payload, sizeof payload);
}

void RoomClient::say(const std::string& text, bool in_room) {
    if (text.empty() || state != State::connected) return;
    const std::string cut = text.substr(0, kSentChatChars);
    if (in_room) {
        if (room == 0) return;
        // A room line is one kind byte and at most 159 characters, 160 bytes in all, sent on the
        // control channel. It is added to the local chat here, whatever becomes of the datagram.
        std::string message(1, static_cast<char>(kRoomChatKind));
        message += cut;
        send_relay(Channel::control, reinterpret_cast<const u8*>(message.data()), static_cast<int>(message.size()), 0);
        add_chat(name, cut, true);
        return;
    }
    // The server's chat message brings the line back; it is not stored here.
    u8 payload[164] = {};
    put_text(payload + 4, cut, kSentChatChars);
    send_message(kChat, payload, sizeof payload);
}

// True means only that the message was passed to send_message, not that it arrived. The largest
// data, 1,172 bytes, plus the 16 bytes ahead of it gives exactly kMaxPayloadBytes, 1,188.
bool RoomClient::send_relay(Channel channel, const u8* data, int length, u32 destination) {
    if (state != State::connected || room == 0 || length < 0 || length > kMaxRelayBytes) return false;
    u8 payload[16 + kMaxRelayBytes];
    write_le(payload, destination, 4);
    std::memcpy(payload + 4, "WDX1", 4);
    payload[8] = 1;
    payload[9] = static_cast<u8>(channel);
    write_le(payload + 10, static_cast<u32>(length), 2);
    write_le(payload + 12, 0, 4);
    if (length > 0) std::memcpy(payload + 16, data, static_cast<size_t>(length));
    send_message(kRelay, payload, 16 + length);
    return true;
}

void RoomClient::send_message(u8 type, const u8* payload, int length) {
    // As unsigned, a negative length becomes huge, so the one comparison rejects both negative and
    // oversized payloads before the copy.
    if (socket < 0 || static_cast<unsigned>(length) > static_cast<unsigned>(kMaxPayloadBytes)) return;
    u8 datagram[kHeaderBytes + kMaxPayloadBytes];
    std::memcpy(datagram, "WDX1", 4);
    datagram[4] = 1;
    datagram[5] = type;
    write_le(datagram + 6, static_cast<u32>(length), 2);
    write_le(datagram + 8, token, 4);
    if (length > 0) std::memcpy(datagram + kHeaderBytes, payload, static_cast<size_t>(length));
    udp_send(socket, server_address, datagram, static_cast<size_t>(kHeaderBytes + length));
}

void RoomClient::send_hello() {
    if (socket < 0) return;
    // Zero-filled so that both texts end in a zero: the name takes at most bytes 8 to 30 and the
    // tag 32 to 54. The challenge is 0 until the server has sent one.
    u8 payload[72] = {};
    write_le(payload, 1, 4);
    write_le(payload + 4, resume_id, 4);
    put_text(payload + 8, name, 23);
    put_text(payload + 32, tag, 23);
    write_le(payload + 60, challenge, 4);
    send_message(kHello, payload, sizeof payload);
}

}  // namespace zorazoriz
