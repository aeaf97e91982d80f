// What a room client holds whatever the server sent: bounded lists and printable texts within
// their limits. Fatal on a breach, for the fuzz targets and the malformed server's run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "online/room_client.h"

namespace online_test {

inline void require_text(const std::string& text, size_t limit, const char* what) {
    bool ok = text.size() <= limit;
    for (char c : text) ok = ok && c >= 0x20 && c <= 0x7E;
    if (!ok) {
        std::fprintf(stderr, "room client invariant broken: %s\n", what);
        std::abort();
    }
}

inline void require_room_client_invariants(const zorazoriz::RoomClient& client) {
    using zorazoriz::RoomClient;
    if (client.rooms.size() > RoomClient::kMaxRooms || client.chat.size() > RoomClient::kMaxChatLines ||
        client.members.size() > 255) {
        std::fprintf(stderr, "room client invariant broken: list sizes\n");
        std::abort();
    }
    require_text(client.notice, 96, "notice");
    require_text(client.error, 96, "error");
    for (const auto& member : client.members) require_text(member.name, 24, "member name");
    for (const auto& room : client.rooms) require_text(room.name, 24, "room name");
    for (const auto& line : client.chat) {
        require_text(line.name, RoomClient::kChatNameChars, "chat name");
        require_text(line.text, RoomClient::kChatTextChars, "chat text");
    }
}

}  // namespace online_test
