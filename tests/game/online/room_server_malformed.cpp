// Two room clients against the test server in its malformed mode, which mixes malformed
// datagrams (bad headers, short and long payloads, random rosters, room lists, relays, refusals)
// into its answers: the clients reconnect, enter rooms, list, chat and relay for the given time,
// their state stays bounded and printable throughout, and the server finds nothing they send
// malformed.
//   room_server_malformed [seconds=30] [seed=7]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "online/room_client.h"
#include "room_client_invariants.h"
#include "room_server_process.h"

namespace {

using zorazoriz::RoomClient;

void keep_going(RoomClient& client, const RoomClient& host, const std::string& server, int round) {
    if (client.state == RoomClient::State::failed || client.state == RoomClient::State::idle)
        client.connect(server, round % 2 ? "Ann" : "", "qel-pc-fuzz", 0);
    if (client.state != RoomClient::State::connected) return;
    if (client.room == 0) {
        if (&client == &host || host.room == 0) {
            client.create_room(2);
        } else {
            client.join_room(host.room);
        }
    }
    const u8 data[1172] = {static_cast<u8>(round)};
    client.send_relay(round % 3 ? RoomClient::Channel::tunnel : RoomClient::Channel::control, data,
                      (round * 97) % 1173, 0);
    if (round % 10 == 0) client.request_list();
    if (round % 7 == 0) client.say("round " + std::to_string(round), round % 14 == 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::string seed = argc > 2 ? argv[2] : "7";
    online_test::RoomServerProcess server({"--malformed", "0.5", "--seed", seed, "--idle-ms", "3000"});
    RoomClient host;
    RoomClient guest;
    int relayed = 0;
    for (RoomClient* client : {&host, &guest})
        client->callback = [&](RoomClient::Channel, u32, const u8*, int length) { relayed += length >= 0; };
    const u64 end = zorazoriz::now_ms() + static_cast<u64>(seconds) * 1000;
    int rounds = 0;
    for (; zorazoriz::now_ms() < end; ++rounds) {
        for (RoomClient* client : {&host, &guest}) {
            keep_going(*client, host, server.address(), rounds);
            client->wait_and_pump(5);
            online_test::require_room_client_invariants(*client);
        }
        server.drain(0);
    }
    // Whatever the clients went through, what they sent was well formed.
    const std::vector<std::string> complaints = server.complaints();
    for (const std::string& line : complaints) std::printf("server: %s\n", line.c_str());
    std::printf("%d rounds, %d relayed messages taken, %s\n", rounds, relayed, complaints.empty() ? "clean" : "not clean");
    return complaints.empty() ? 0 : 1;
}
