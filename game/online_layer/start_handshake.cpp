// START: the host sends the start message until the other player acknowledges it, then both
// restart into the match.
#include <vector>

#include "online_layer/launch.h"
#include "online_layer/menu.h"

namespace qel::online {
namespace {

using zorazoriz::RoomClient;

s64 now() { return static_cast<s64>(zorazoriz::now_ms()); }

// Appends the value low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02
// 01.
void put_word(std::vector<u8>& bytes, u32 value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(value >> (8 * i)));
}

}  // namespace

void start_match() {
    Ui& u = ui();
    if (u.client == nullptr) return;
    u.start_acked = false;
    u.match_id = match_id_for(zorazoriz::now_ms(), u.client->room);
    for (const zorazoriz::Member& member : u.client->members)
        if (member.id != u.client->self_id) u.peer = member.id;
    u.screen = Screen::starting;
    // Zero stands for "not sent yet": the host's first start_step then sends at once instead of
    // waiting out the 200 ms gap.
    u.last_start_ms = 0;
    u.start_deadline_ms = now() + 15'000;
}

// One step of the starting screen. The host repeats its message until start_acked is set or the
// deadline passes; the other side acknowledges and restarts within a single call.
void start_step() {
    Ui& u = ui();
    RoomClient& client = *u.client;
    if (local_hosts()) {
        if (u.start_acked) {
            restart_into_match();
            return;
        }
        if (u.last_start_ms == 0 || now() - u.last_start_ms > 200) {
            // Layout: the byte 1, the match id in four bytes, then the settings payload.
            std::vector<u8> message{1};
            put_word(message, u.match_id);
            const std::vector<u8> payload = settings_payload();
            message.insert(message.end(), payload.begin(), payload.end());
            client.send_relay(RoomClient::Channel::control, message.data(), static_cast<int>(message.size()), 0);
            u.last_start_ms = now();
        }
        if (now() > u.start_deadline_ms || client.members.size() < 2)
            show_message("the other player did not answer", Screen::room_screen);
        return;
    }
    std::vector<u8> ack{2};
    put_word(ack, u.match_id);
    // Sent four times because this side restarts right after and has no later step in which to
    // repeat a lost acknowledgement.
    for (int i = 0; i < 4; ++i) client.send_relay(RoomClient::Channel::control, ack.data(), static_cast<int>(ack.size()), 0);
    restart_into_match();
}

}  // namespace qel::online
