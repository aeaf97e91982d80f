// Fuzz target over RoomClient::handle. Input: a state byte, then records of u8 type selector,
// u8 shape, u8 length; each record becomes one datagram of exactly its own size, so a read
// past it is caught. Shape bits: 0 bad magic, 1 bad version, 2-3 the stated length off by
// 0, +1, -1 or +200, 4 a payload length of 8 times the length byte, 5-7 unused. A type selector
// below 0x80 picks one of the server's message types; above, it is the type itself.
#include <cstdint>
#include <cstring>
#include <vector>

#include "online/room_client.h"
#include "room_client_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zorazoriz::RoomClient;
    static constexpr u8 kTypes[] = {2, 6, 7, 54, 100, 101, 102, 103, 104, 1};
    if (size == 0) return 0;
    RoomClient client;
    client.state = static_cast<RoomClient::State>(data[0] & 3);
    unsigned sink = 0;
    client.callback = [&](RoomClient::Channel, u32, const u8* bytes, int length) {
        for (int i = 0; i < length; ++i) sink += bytes[i];
    };
    size_t at = 1;
    while (at + 3 <= size) {
        const u8 selector = data[at];
        const u8 shape = data[at + 1];
        const size_t wanted = (shape & 0x10) ? data[at + 2] * 8u : data[at + 2];
        at += 3;
        const size_t take = std::min(wanted, size - at);
        int stated = static_cast<int>(take);
        static constexpr int kOff[] = {0, 1, -1, 200};
        stated = std::max(0, stated + kOff[(shape >> 2) & 3]);
        std::vector<u8> datagram(12 + take);
        std::memcpy(datagram.data(), (shape & 1) ? "WDX0" : "WDX1", 4);
        datagram[4] = (shape & 2) ? 2 : 1;
        datagram[5] = selector < 0x80 ? kTypes[selector % std::size(kTypes)] : selector;
        datagram[6] = static_cast<u8>(stated);
        datagram[7] = static_cast<u8>(stated >> 8);
        if (take > 0) std::memcpy(datagram.data() + 12, data + at, take);
        at += take;
        client.handle(datagram.data(), static_cast<int>(datagram.size()));
        online_test::require_room_client_invariants(client);
    }
    client.say("after the fuzz", true);
    return static_cast<int>(sink & 0);
}
