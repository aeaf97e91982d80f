// The room client's handling of what the server sends. A datagram counts only with the magic,
// version 1 and at least its stated payload; fields are read as room_fields.h says, so a short
// payload reads as zeros and empty texts rather than past its end.
//   2 welcome   u32 token, u32 own id (connecting only; 8 bytes make the connection)
//   6 refused   4 bytes, reason text (96) at 4
//   7 challenge u32 challenge (connecting only; a hello goes out at once)
//  54 chat      4 bytes, u32 sender id, name (24) at 8, text (160) at 32: 192 bytes at least
// 100 roster    u32 own id, then a roster as in 101
// 101 roster    u16 room, u32 host id, u8 count k, k entries of u32 id, name (24), u8 flag;
//               entries are (length - 7) / k bytes apart and must be longer than 28
// 102 notice    1 byte, text (96) at 1
// 103 rooms     u8 count r, r records of u16 code, u8 players, u8 capacity, name (25 bytes,
//               24 characters); 2 more bytes, a nonzero first one appending to the last list
// 104 relayed   sender id and the relay header, then the data
#include <cstring>

#include "online/room_client.h"
#include "online/room_fields.h"

namespace zorazoriz {

namespace {

constexpr u8 kWelcome = 2;
constexpr u8 kRefused = 6;
constexpr u8 kChallenge = 7;
constexpr u8 kServerChat = 54;
constexpr u8 kRosterWithId = 100;
constexpr u8 kRoster = 101;
constexpr u8 kNotice = 102;
constexpr u8 kRoomList = 103;
constexpr u8 kRelayed = 104;

constexpr int kReasonChars = 96;
constexpr int kNameChars = 24;
constexpr int kChatBytes = 192;
constexpr int kRoomRecordBytes = 29;
constexpr int kMemberBytes = 29;

std::string printable_cut(const std::string& text, size_t max_chars) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < max_chars; ++i) out += printable(static_cast<u8>(text[i]));
    return out;
}

}  // namespace

void RoomClient::handle(const u8* datagram, int length) {
    if (length < kHeaderBytes || std::memcmp(datagram, "WDX1", 4) != 0 || datagram[4] != 1) return;
    const int n = static_cast<int>(read_field(datagram, length, 6, 2));
    if (length < n + kHeaderBytes) return;
    const u8* payload = datagram + kHeaderBytes;
    switch (datagram[5]) {
    case kWelcome:
        if (state != State::connecting) return;
        token = read_field(payload, n, 0, 4);
        self_id = read_field(payload, n, 4, 4);
        if (n >= 8) {
            state = State::connected;
            next_keepalive_ms = 0;
        }
        return;
    case kRefused: {
        const std::string reason = read_text(payload, n, 4, kReasonChars);
        error = reason.empty() ? "the server refused the connection" : reason;
        state = State::failed;
        return;
    }
    case kChallenge:
        if (state != State::connecting) return;
        challenge = read_field(payload, n, 0, 4);
        send_hello();
        next_hello_ms = now_ms() + kHelloEveryMs;
        return;
    case kServerChat: read_chat(payload, n); return;
    case kRosterWithId: read_roster(payload, n, true); return;
    case kRoster: read_roster(payload, n, false); return;
    case kNotice: notice = read_text(payload, n, 1, kReasonChars); return;
    case kRoomList: read_room_list(payload, n); return;
    case kRelayed: read_relay(payload, n); return;
    default: return;
    }
}

void RoomClient::read_roster(const u8* payload, int length, bool with_own_id) {
    const int s = with_own_id ? 4 : 0;
    if (with_own_id) self_id = read_field(payload, length, 0, 4);
    room = static_cast<u16>(read_field(payload, length, s, 2));
    host_id = read_field(payload, length, s + 2, 4);
    const int count = static_cast<int>(read_field(payload, length, s + 6, 1));
    const int entries = s + 7;
    members.clear();
    if (room == 0 || host_id == 0) {
        room = 0;
        return;
    }
    if (count == 0) return;
    const int stride = (length - entries) / count;
    if (stride < kMemberBytes) return;
    for (int i = 0; i < count; ++i) {
        const int at = entries + i * stride;
        members.push_back(Member{read_field(payload, length, at, 4), read_text(payload, length, at + 4, kNameChars),
                                 read_field(payload, length, at + 28, 1) != 0});
    }
}

void RoomClient::read_room_list(const u8* payload, int length) {
    const int count = static_cast<int>(read_field(payload, length, 0, 1));
    const int records = 1 + kRoomRecordBytes * count;
    if (length != records && length != records + 2) return;
    if (length != records + 2 || payload[records] == 0) rooms.clear();
    for (int i = 0; i < count && rooms.size() < kMaxRooms; ++i) {
        const int at = 1 + i * kRoomRecordBytes;
        rooms.push_back(RoomInfo{static_cast<u16>(read_field(payload, length, at, 2)),
                                 read_field(payload, length, at + 2, 1), read_field(payload, length, at + 3, 1),
                                 read_text(payload, length, at + 4, kNameChars)});
    }
    ++rooms_version;
}

void RoomClient::read_chat(const u8* payload, int length) {
    if (length < kChatBytes) return;
    const u32 sender = read_field(payload, length, 4, 4);
    std::string speaker = read_text(payload, length, 8, kNameChars);
    const std::string text = read_text(payload, length, 32, static_cast<int>(kChatTextChars));
    if (text.empty()) return;
    if (sender == 0 && speaker.empty()) speaker = "SERVER";
    add_chat(speaker, text, false);
}

void RoomClient::read_relay(const u8* payload, int length) {
    if (length < 16 || std::memcmp(payload + 4, "WDX1", 4) != 0 || payload[8] != 1) return;
    const u8 channel = payload[9];
    if (channel != static_cast<u8>(Channel::tunnel) && channel != static_cast<u8>(Channel::control)) return;
    const int data_length = static_cast<int>(read_field(payload, length, 10, 2));
    if (length < 16 + data_length || !callback) return;
    callback(static_cast<Channel>(channel), read_field(payload, length, 0, 4), payload + 16, data_length);
}

void RoomClient::add_chat(const std::string& speaker, const std::string& text, bool in_room) {
    chat.push_back(ChatLine{printable_cut(speaker, kChatNameChars), printable_cut(text, kChatTextChars), in_room,
                            now_ms()});
    if (chat.size() > kMaxChatLines) chat.erase(chat.begin());
    ++chat_version;
}

}  // namespace zorazoriz
