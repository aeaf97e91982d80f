// Control messages of the match start (channel '^', to every other member, 5 bytes): kind 1
// from the host with the u32 match id (little-endian), kind 2 from the guest with the same id
// once it has it. The match id is never 0: the host sets bit 0.
#include "online/online_match.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "online/online_options.h"
#include "online/relay_bridge.h"
#include "online/room_client.h"
#include "online/room_fields.h"

namespace zorazoriz {

namespace {

constexpr u8 kMatchStarts = 1;
constexpr u8 kMatchAcknowledged = 2;
// One byte of kind and four of match id.
constexpr int kMatchMessageBytes = 5;
constexpr u64 kRoomDeadlineMs = 8000;
constexpr u64 kAnswerDeadlineMs = 20000;

// Owns the room client once a match is set up, and keeps relaying after prepare_online_match has
// returned.
std::unique_ptr<RelayBridge> g_bridge;

// Each line goes out at once: the online menu's process and the tests read them as they come.
__attribute__((format(printf, 1, 2))) void say_line(const char* format, ...) {
    va_list values;
    va_start(values, format);
    std::vfprintf(stderr, format, values);
    va_end(values);
    std::fflush(stderr);
}

// Takes over the client and adds the netplay arguments only when the bridge runs; on failure they
// stay as they were.
bool start_bridge(std::unique_ptr<RoomClient> client, u32 peer, bool host, u32 match_id,
                  std::vector<std::string>& arguments, std::string* error) {
    // The callback set in direct_match refers to that function's locals, so it must be gone before
    // they are.
    client->callback = nullptr;
    // Destroys an earlier bridge first, which ends its thread and leaves its room before the new
    // one is built.
    g_bridge.reset();
    g_bridge = std::make_unique<RelayBridge>(std::move(client));
    if (!g_bridge->start(peer)) {
        *error = g_bridge->error;
        g_bridge.reset();
        return false;
    }
    // The session binds one local port and sees the bridge's port as its peer, so its traffic
    // passes through the tunnel. The host takes seat 0.
    arguments.insert(arguments.end(), {"--netplay-bind", "127.0.0.1:" + std::to_string(g_bridge->session_port),
                                       "--netplay-peer", "127.0.0.1:" + std::to_string(g_bridge->bridge_port),
                                       "--netplay-seat", host ? "0" : "1", "--netplay-session",
                                       std::to_string(match_id)});
    return true;
}

// Connects and pumps until the welcome or the failure; false with the client's error.
bool connect_client(RoomClient& client, const OnlineOptions& options, const char* tag, u32 resume,
                    std::string* error) {
    if (!client.connect(options.server, options.name, tag, resume)) {
        *error = client.error;
        return false;
    }
    if (resume == 0) say_line("online: connecting to %s\n", options.server.c_str());
    while (client.state == RoomClient::State::connecting) client.wait_and_pump(20);
    if (client.state != RoomClient::State::connected) {
        *error = client.error;
        return false;
    }
    return true;
}

bool resume_match(const OnlineOptions& options, const char* tag, std::vector<std::string>& arguments,
                  std::string* error) {
    // The session is a credential for the server session: it is never printed.
    say_line("online: resuming room session at %llu\n", static_cast<unsigned long long>(now_ms()));
    // Zero is what a missing or unreadable number becomes, so it cannot stand for a real peer or
    // match.
    if (options.peer == 0 || options.match == 0) {
        *error = "incomplete match details";
        return false;
    }
    auto client = std::make_unique<RoomClient>();
    if (!connect_client(*client, options, tag, options.resume, error)) return false;
    // Another token than the one asked for means that the server opened a new session, which is
    // not in the old room.
    if (client->token != options.resume) {
        *error = "the room was gone when the game restarted";
        return false;
    }
    // The client relays only while it is in a room; the roster need not come first.
    client->host_id = options.seat != 0 ? options.peer : client->self_id;
    // Room 0 means not in a room, so 1 stands in when no number was given.
    client->room = static_cast<u16>(options.room != 0 ? options.room : 1);
    say_line("online: back in the room, match %08lx (seat %lu)\n", static_cast<unsigned long>(options.match),
             static_cast<unsigned long>(options.seat));
    return start_bridge(std::move(client), options.peer, options.seat == 0, options.match, arguments, error);
}

// Waits until the client is in a room after create_room or join_room.
bool enter_room(RoomClient& client, std::string* error) {
    // Pumps until the room number is no longer 0. A notice from the server counts as a refusal and
    // becomes the error.
    const u64 deadline = now_ms() + kRoomDeadlineMs;
    while (client.room == 0) {
        client.wait_and_pump(20);
        if (!client.notice.empty()) {
            *error = client.notice;
            return false;
        }
        if (client.state != RoomClient::State::connected) {
            *error = client.error;
            return false;
        }
        if (now_ms() > deadline) {
            *error = "the server did not open the room";
            return false;
        }
    }
    return true;
}

// Shared between the callback in direct_match, which fills it in, and the host_agrees or
// guest_agrees loop, which pumps the client and watches it. A match id of 0 means none yet.
struct MatchStart {
    bool host = false;
    u32 match_id = 0;
    u32 peer = 0;
    bool acknowledged = false;
};

void send_match_message(RoomClient& client, u8 kind, u32 match_id) {
    u8 message[kMatchMessageBytes] = {kind};
    // The id goes low byte first: 0x12345679 with kind 1 is sent as 01 79 56 34 12.
    write_le(message + 1, match_id, 4);
    client.send_relay(RoomClient::Channel::control, message, kMatchMessageBytes, 0);
}

bool host_agrees(RoomClient& client, MatchStart& start, std::string* error) {
    // Waiting for a second player has no time limit; the answer deadline below starts only once
    // someone has joined.
    while (client.members.size() < 2) {
        client.wait_and_pump(50);
        if (client.state != RoomClient::State::connected) {
            *error = client.error;
            return false;
        }
    }
    // The clock product is cut to 32 bits and the room number mixed into the upper half. Setting
    // bit 0 keeps the id from being 0, which both sides read as no match.
    start.match_id = (static_cast<u32>(now_ms() * 0x9E3779B1u) ^ (static_cast<u32>(client.room) << 16)) | 1u;
    const u64 deadline = now_ms() + kAnswerDeadlineMs;
    while (!start.acknowledged) {
        // Sent again after every ten pumps without an answer, so one lost message or a guest that
        // is not yet listening does not end the attempt.
        send_match_message(client, kMatchStarts, start.match_id);
        for (int i = 0; i < 10 && !start.acknowledged; ++i) client.wait_and_pump(20);
        // Tested before the deadline, so an answer that came in the last round still counts.
        if (start.acknowledged) break;
        if (now_ms() > deadline || client.members.size() < 2) {
            *error = "the other player did not answer";
            return false;
        }
    }
    return true;
}

bool guest_agrees(RoomClient& client, MatchStart& start, std::string* error) {
    while (start.match_id == 0) {
        client.wait_and_pump(50);
        // Tested before the connection state, so a closed room gets its own message even if the
        // connection went with it.
        if (client.room == 0) {
            *error = "the room closed";
            return false;
        }
        if (client.state != RoomClient::State::connected) {
            *error = client.error;
            return false;
        }
    }
    // The answer is repeated because the guest stops listening afterwards: start_bridge removes
    // the callback, and a later repeat from the host would get no reply.
    for (int i = 0; i < 5; ++i) {
        send_match_message(client, kMatchAcknowledged, start.match_id);
        client.wait_and_pump(30);
    }
    return true;
}

bool direct_match(const OnlineOptions& options, const char* tag, std::vector<std::string>& arguments,
                  std::string* error) {
    if (!options.host && (options.join < 1000 || options.join > 9999)) {
        *error = "a room code has four digits";
        return false;
    }
    MatchStart start;
    start.host = options.host;
    auto client = std::make_unique<RoomClient>();
    // The callback needs the client's host_id. The reference stays good when the pointer is moved,
    // since the object itself does not move.
    RoomClient& room_client = *client;
    // Set before connecting, so that no control message can arrive unheard.
    client->callback = [&start, &room_client](RoomClient::Channel channel, u32 sender, const u8* data, int length) {
        if (channel != RoomClient::Channel::control || length < kMatchMessageBytes) return;
        const u32 match_id = read_field(data, length, 1, 4);
        // The host takes only an answer that carries its current id; an answer before it has
        // chosen one is ignored.
        if (start.host && data[0] == kMatchAcknowledged && start.match_id != 0 && match_id == start.match_id) {
            start.acknowledged = true;
            start.peer = sender;
        } else if (!start.host && data[0] == kMatchStarts && sender == room_client.host_id && match_id != 0) {
            // Only the room's host can set the guest's id, so another member cannot start a match.
            start.match_id = match_id;
            start.peer = sender;
        }
    };
    if (!connect_client(*client, options, tag, 0, error)) return false;
    if (options.host) {
        client->create_room(2);
    } else {
        client->join_room(static_cast<u16>(options.join));
    }
    if (!enter_room(*client, error)) return false;
    say_line("online: in room %u (%s)\n", static_cast<unsigned>(client->room), options.host ? "host" : "guest");
    if (!(options.host ? host_agrees(*client, start, error) : guest_agrees(*client, start, error))) return false;
    say_line("online: match %08x starts (peer %u)\n", start.match_id, start.peer);
    return start_bridge(std::move(client), start.peer, options.host, start.match_id, arguments, error);
}

}  // namespace

bool prepare_online_match(std::vector<std::string>& arguments, const char* online_tag, std::string& error) {
    std::vector<std::string> kept;
    const OnlineOptions options = read_online_options(arguments, QEL_ONLINE_SERVER, kept);
    // Leaves before the arguments are replaced, so without a match request even other online
    // options stay in them.
    if (options.resume == 0 && !options.host && options.join < 0) return true;
    arguments = std::move(kept);
    const std::string tag = online_tag != nullptr ? online_tag : "";
    // Resuming wins when host or join options are given as well.
    if (options.resume != 0) return resume_match(options, tag.c_str(), arguments, &error);
    return direct_match(options, tag.c_str(), arguments, &error);
}

}  // namespace zorazoriz
