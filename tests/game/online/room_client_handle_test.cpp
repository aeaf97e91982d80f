// The room client's handling of what arrives, by datagrams injected from a test socket that
// plays the server: foreign sources and short datagrams, rosters, room lists, chat, relays and
// the sending limits, and what disconnect and abandon keep.
#include <gtest/gtest.h>

#include <cstring>

#include "online/room_client.h"
#include "room_server_process.h"

namespace {

using online_test::LoopbackSocket;
using online_test::pump_until;
using zorazoriz::RoomClient;
using State = RoomClient::State;
using Bytes = std::vector<u8>;

// Writes the low width bytes of value, lowest first: 1234 in two bytes becomes D2 04. Higher bytes
// are dropped.
void put(Bytes& out, u32 value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

// Fills a field of fixed width: short text is padded with zeros, and text as long as the field or
// longer is cut without a closing zero.
void put_text(Bytes& out, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<u8>(text[i]) : 0);
}

// A 12-byte header and the payload: magic, version 1, type, two length bytes and the token that
// FakeServer's welcome hands out. A length_field of 0 or more replaces the true length, to state
// one the payload doesn't have. Tests also use it to build what the client is expected to send.
Bytes datagram(u8 type, const Bytes& payload, int length_field = -1) {
    Bytes out = {'W', 'D', 'X', '1', 1, type};
    put(out, length_field < 0 ? static_cast<u32>(payload.size()) : static_cast<u32>(length_field), 2);
    put(out, 0x0BADCAFE, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct MemberEntry { u32 id; std::string name; bool flag; };

// Seven bytes of code, host id and count, then the entries, stride bytes apart. A natural entry
// takes 4 + 24 + 1 = 29 bytes. A count of 0 or more overrides the real number of entries.
Bytes roster(u16 code, u32 host, const std::vector<MemberEntry>& entries, size_t stride = 29, int count = -1) {
    Bytes out;
    put(out, code, 2);
    put(out, host, 4);
    put(out, count < 0 ? static_cast<u32>(entries.size()) : static_cast<u32>(count), 1);
    for (const MemberEntry& e : entries) {
        Bytes entry;
        put(entry, e.id, 4);
        put_text(entry, e.name, 24);
        entry.push_back(e.flag);
        // A stride above 29 pads the entry with 0xEE, and one of 28 cuts off its flag byte.
        entry.resize(stride, 0xEE);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// One count byte, then 29 bytes a record: code, players 1, capacity 2 and a 25-byte name. Codes
// run upward from first_code, so the last code shows which page was stored.
Bytes room_list(int records, int first_code, int trailer = -1, int extra = 0) {
    Bytes out = {static_cast<u8>(records)};
    for (int i = 0; i < records; ++i) {
        put(out, static_cast<u32>(first_code + i), 2);
        out.push_back(1);
        out.push_back(2);
        put_text(out, "room " + std::to_string(first_code + i), 25);
    }
    // A trailer of -1 leaves the two closing bytes out altogether, which is a different page from
    // one whose flag is 0.
    if (trailer >= 0) {
        out.push_back(static_cast<u8>(trailer));
        out.push_back(0);
    }
    // A single extra byte gives 2 + 29 * records bytes, a length between the forms without and
    // with a trailer.
    out.resize(out.size() + static_cast<size_t>(extra), 0);
    return out;
}

// Four zero bytes, the sender, a 24-byte name and 160 bytes of text make 192. Another length cuts
// the message short or pads it with zeros.
Bytes chat(u32 sender, const std::string& name, const std::string& text, size_t length = 192) {
    Bytes out;
    put(out, 0, 4);
    put(out, sender, 4);
    put_text(out, name, 24);
    put_text(out, text, 160);
    out.resize(length, 0);
    return out;
}

// The text starts after one leading zero byte and has no closing zero.
Bytes notice(const std::string& text) {
    Bytes out(1 + text.size(), 0);
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
}

// A client welcomed by a test socket that then plays the server.
struct FakeServer {
    // Goes through the whole handshake: the client's hello is awaited, then a welcome is injected
    // with the token and id 7. The final drain empties the server's socket, so tests count only
    // what they cause themselves.
    FakeServer() {
        EXPECT_TRUE(client.connect("127.0.0.1:" + std::to_string(server.port), "Ann", "qel-pc-test", 0));
        Bytes hello;
        EXPECT_TRUE(server.receive(hello, 2000));
        // Injected datagrams go straight to the port of the client's own socket.
        client_port = online_test::local_port(client.socket);
        Bytes welcome;
        put(welcome, 0x0BADCAFE, 4);
        put(welcome, 7, 4);
        inject(2, welcome);
        EXPECT_TRUE(pump_until(client, 2000, [&] { return client.state == State::connected; }));
        drain();
    }
    void inject(u8 type, const Bytes& payload, int length_field = -1) {
        server.send_to(client_port, datagram(type, payload, length_field));
    }
    // Pumps until a marker notice sent after everything before it has been handled.
    void settle() {
        // The number makes each marker unique, so a notice left from an earlier settle can't end
        // the wait early. The marker replaces client.notice, so tests about notices wait for their
        // own text instead.
        const std::string marker = "settled " + std::to_string(++settles);
        inject(102, notice(marker));
        EXPECT_TRUE(pump_until(client, 2000, [&] { return client.notice == marker; }));
    }
    // What the client sent, dropping keep-alives.
    std::vector<Bytes> drain(int timeout_ms = 0) {
        std::vector<Bytes> sent;
        Bytes d;
        // The timeout holds for each receive, and the loop ends at the first one that finds
        // nothing. With 0, only what has already arrived is taken.
        while (server.receive(d, timeout_ms))
            if (d.size() < 6 || d[5] != 3) sent.push_back(d);
        return sent;
    }
    // Sends a type 100 message, which is a roster with the client's own id in front. The id stays
    // 7 as in the welcome, and the room then has two members.
    void enter_room(u16 code = 4321) {
        inject(100, [&] {
            Bytes p;
            put(p, 7, 4);
            Bytes r = roster(code, 7, {{7, "Ann", true}, {9, "Bob", false}});
            p.insert(p.end(), r.begin(), r.end());
            return p;
        }());
        settle();
        ASSERT_EQ(client.room, code);
    }
    // Declared before the client, so the socket has its port before connect needs it and is still
    // open when the client is destroyed.
    LoopbackSocket server;
    RoomClient client;
    u16 client_port = 0;
    int settles = 0;
};

TEST(RoomClientHandle, DatagramsFromAnotherPortOrShortOfTheirLengthAreDropped) {
    FakeServer f;
    LoopbackSocket foreign;
    // Every roster in this test has a room code of its own, so client.room would tell which one
    // got through.
    foreign.send_to(f.client_port, datagram(101, roster(1234, 9, {{9, "Eve", true}})));
    // The roster takes 7 + 29 = 36 bytes and the header states 37, one more than arrives.
    f.inject(101, roster(2345, 9, {{9, "Eve", true}}), static_cast<int>(roster(2345, 9, {{9, "Eve", true}}).size()) + 1);
    Bytes bad_magic = datagram(101, roster(3456, 9, {{9, "Eve", true}}));
    bad_magic[3] = '2';
    f.server.send_to(f.client_port, bad_magic);
    Bytes bad_version = datagram(101, roster(4567, 9, {{9, "Eve", true}}));
    bad_version[4] = 2;
    f.server.send_to(f.client_port, bad_version);
    f.settle();
    EXPECT_EQ(f.client.room, 0);
    // The same roster with its exact length, and bytes beyond it, is taken.
    Bytes longer = datagram(101, roster(5678, 9, {{9, "Eve", true}}));
    longer.push_back(0x55);
    f.server.send_to(f.client_port, longer);
    f.settle();
    EXPECT_EQ(f.client.room, 5678);
}

TEST(RoomClientHandle, RostersEnterRefreshAndLeaveRooms) {
    struct Case {
        const char* what;
        Bytes payload;
        u16 room;
        size_t members;
    };
    // Too few bytes for the stated count empties the member list but keeps the room: two entries
    // 28 bytes apart give 56 bytes where 58 are needed. A roster cut off after its code still
    // counts as room 1234.
    const Case cases[] = {
        {"29-byte entries", roster(1234, 9, {{9, "Eve", true}, {7, "Ann", false}}), 1234, 2},
        {"longer entries: the rest ignored", roster(1234, 9, {{9, "Eve", true}, {7, "Ann", false}}, 40), 1234, 2},
        {"entries 28 bytes apart: no members, room kept", roster(1234, 9, {{9, "Eve", true}, {7, "Ann", false}}, 28),
         1234, 0},
        {"no members listed", roster(1234, 9, {}), 1234, 0},
        {"room code 0: out", roster(0, 9, {{9, "Eve", true}}), 0, 0},
        {"host 0: out", roster(1234, 0, {{9, "Eve", true}}), 0, 0},
        {"count past the entries", roster(1234, 9, {{9, "Eve", true}}, 29, 2), 1234, 0},
        {"cut inside the host id", Bytes{0xD2, 0x04, 9}, 1234, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer f;
        // Starting in room 4000 with two members tells the outcomes apart: 1234 means the roster
        // was taken and 0 that the client left, while 4000 would mean it was ignored.
        f.enter_room(4000);
        f.inject(101, c.payload);
        f.settle();
        EXPECT_EQ(f.client.room, c.room);
        ASSERT_EQ(f.client.members.size(), c.members);
        // The cases that expect members all list two, so members[1] exists here.
        if (c.members > 0) {
            EXPECT_EQ(f.client.host_id, 9u);
            EXPECT_EQ(f.client.members[0].id, 9u);
            EXPECT_EQ(f.client.members[0].name, "Eve");
            EXPECT_TRUE(f.client.members[0].flag);
            EXPECT_FALSE(f.client.members[1].flag);
        }
    }
}

TEST(RoomClientHandle, RosterWithOwnIdStoresIt) {
    FakeServer f;
    Bytes p;
    // The id in front differs from the 7 given by the welcome, so self_id must come from this
    // message.
    put(p, 12, 4);
    Bytes r = roster(1234, 12, {{12, "Ann", true}});
    p.insert(p.end(), r.begin(), r.end());
    f.inject(100, p);
    f.settle();
    EXPECT_EQ(f.client.self_id, 12u);
    EXPECT_EQ(f.client.room, 1234);
    ASSERT_EQ(f.client.members.size(), 1u);
}

TEST(RoomClientHandle, RoomListPagesReplaceAppendOrAreIgnored) {
    // The values are those expected after the page is handled. An ignored page leaves version as
    // it was, while an empty list raises it.
    struct Page { Bytes payload; size_t rooms; u16 last_code; int version; };
    // One sequence on one client: each page's effect depends on the list before it.
    const Page pages[] = {
        {room_list(2, 1000), 2, 1001, 1},
        {room_list(2, 2000, 1), 4, 2001, 2},      // continuation: appended
        {room_list(1, 3000, 0), 1, 3000, 3},      // flag 0: replaces
        {room_list(1, 4000, -1, 1), 1, 3000, 3},  // 2 + 29r bytes: ignored
        {room_list(0, 0), 0, 0, 4},               // empty list
        {room_list(3, 5000, 7), 3, 5002, 5},      // any nonzero flag appends
    };
    FakeServer f;
    for (const Page& page : pages) {
        SCOPED_TRACE(page.version);
        f.inject(103, page.payload);
        f.settle();
        // Stops the test on a wrong size, since back() below must not be called on an empty list.
        ASSERT_EQ(f.client.rooms.size(), page.rooms);
        EXPECT_EQ(f.client.rooms_version, page.version);
        if (page.rooms > 0) {
            EXPECT_EQ(f.client.rooms.back().code, page.last_code);
        }
    }
    // The empty page cleared the list, so the appended page 5000 to 5002 starts at index 0.
    EXPECT_EQ(f.client.rooms[0].players, 1u);
    EXPECT_EQ(f.client.rooms[0].capacity, 2u);
    EXPECT_EQ(f.client.rooms[0].name, "room 5000");
}

TEST(RoomClientHandle, RoomListStopsAt1024Entries) {
    FakeServer f;
    // The first page has flag 0 and replaces; the others append. 40 pages of 29 make 1160 rooms,
    // more than the list holds.
    for (int page = 0; page < 40; ++page) f.inject(103, room_list(29, 1000 + page * 29, page > 0));
    f.settle();
    EXPECT_EQ(f.client.rooms.size(), RoomClient::kMaxRooms);
    // Pages that arrive once the list is full still raise the version.
    EXPECT_EQ(f.client.rooms_version, 40);
}

TEST(RoomClientHandle, ChatNeedsAFullMessageAndATextAndNamesTheServer) {
    struct Case { const char* what; Bytes payload; const char* name; const char* text; };
    // A null text marks a message that must leave no line and no version change. 191 bytes is one
    // short of the full 192, and 0x7F is the first value above the printable range.
    const Case cases[] = {
        {"a line", chat(9, "Eve", "hello all"), "Eve", "hello all"},
        {"191 bytes: ignored", chat(9, "Eve", "short", 191), nullptr, nullptr},
        {"empty text: ignored", chat(9, "Eve", ""), nullptr, nullptr},
        {"sender 0 unnamed", chat(0, "", "maintenance at noon"), "SERVER", "maintenance at noon"},
        {"another sender unnamed", chat(5, "", "hi"), "", "hi"},
        {"bytes outside 0x20..0x7E", chat(9, "E\tve", "a\x01z\x7f"), "E?ve", "a?z?"},
        {"longer payloads", chat(9, "Eve", "padded", 300), "Eve", "padded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer f;
        f.inject(54, c.payload);
        f.settle();
        if (c.text == nullptr) {
            EXPECT_TRUE(f.client.chat.empty());
            EXPECT_EQ(f.client.chat_version, 0);
            continue;
        }
        ASSERT_EQ(f.client.chat.size(), 1u);
        EXPECT_EQ(f.client.chat[0].name, c.name);
        EXPECT_EQ(f.client.chat[0].text, c.text);
        // Lines of type 54 are not marked as room chat; those added by say() in a room are.
        EXPECT_FALSE(f.client.chat[0].room);
    }
}

TEST(RoomClientHandle, TheFiftyFirstLineEvictsTheOldestAndStoredLinesAreCut) {
    RoomClient client;
    for (int i = 0; i < 51; ++i) client.add_chat("p" + std::to_string(i), "line " + std::to_string(i), i % 2 == 0);
    ASSERT_EQ(client.chat.size(), 50u);
    EXPECT_EQ(client.chat.front().text, "line 1");
    EXPECT_EQ(client.chat.back().text, "line 50");
    // The version counts lines added, not lines held, so it goes on past 50.
    EXPECT_EQ(client.chat_version, 51);
    // Room chat arrives raw from the other player's program.
    client.add_chat(std::string(40, 'N') + "\n", std::string(1000, 'x') + "\x80", true);
    // The newline and the 0x80 lie beyond the cuts at 24 and 160, so no '?' appears here; the next
    // call checks the replacement.
    EXPECT_EQ(client.chat.back().name, std::string(24, 'N'));
    EXPECT_EQ(client.chat.back().text, std::string(160, 'x'));
    // 0x1F is just below the printable range, and 0xFF is a negative value where char is signed.
    client.add_chat("a\x1f", "b\xff", true);
    EXPECT_EQ(client.chat.back().name, "a?");
    EXPECT_EQ(client.chat.back().text, "b?");
}

TEST(RoomClientHandle, NoticesTheirTextAndAnEmptyOne) {
    FakeServer f;
    f.inject(102, notice("the room is full"));
    ASSERT_TRUE(pump_until(f.client, 2000, [&] { return f.client.notice == "the room is full"; }));
    f.inject(102, notice(std::string(120, 'n')));
    ASSERT_TRUE(pump_until(f.client, 2000, [&] { return f.client.notice.size() == 96; }));
    // Only the leading byte, with no text after it, clears the notice.
    f.inject(102, Bytes{0});
    ASSERT_TRUE(pump_until(f.client, 2000, [&] { return f.client.notice.empty(); }));
}

TEST(RoomClientHandle, WelcomeAndChallengeCountOnlyWhileConnectingRefusedAlways) {
    FakeServer f;
    Bytes welcome;
    // Token and id differ from those of the first welcome, so taking either of them would show
    // below.
    put(welcome, 0x11111111, 4);
    put(welcome, 99, 4);
    f.inject(2, welcome);
    f.inject(7, Bytes{5, 0, 0, 0});
    f.settle();
    EXPECT_EQ(f.client.token, 0x0BADCAFEu);
    EXPECT_EQ(f.client.self_id, 7u);
    EXPECT_EQ(f.client.challenge, 0u);
    // Neither message may draw an answer; keep-alives are already left out by drain().
    EXPECT_TRUE(f.drain(50).empty());
    // The reason follows four leading bytes.
    Bytes refused = {0, 0, 0, 0};
    for (char ch : std::string("go away")) refused.push_back(static_cast<u8>(ch));
    f.inject(6, refused);
    ASSERT_TRUE(pump_until(f.client, 2000, [&] { return f.client.state == State::failed; }));
    EXPECT_EQ(f.client.error, "go away");
    // A failure stays visible through disconnect.
    f.client.disconnect();
    EXPECT_EQ(f.client.state, State::failed);
    EXPECT_EQ(f.client.error, "go away");
    EXPECT_EQ(f.client.socket, -1);
    EXPECT_TRUE(f.drain(50).empty());
}

TEST(RoomClientHandle, RelayedMessagesReachTheCallbackOnlyWhole) {
    // data is the number of bytes really present and stated the length written in the inner
    // header; the case with 10 and 11 makes them disagree.
    struct Case { const char* what; u8 channel; int data; int stated; bool callback; bool delivered; };
    const Case cases[] = {
        {"tunnel", 'T', 10, 10, true, true},
        {"control", '^', 5, 5, true, true},
        {"empty data", 'T', 0, 0, true, true},
        {"other channel", 'X', 10, 10, true, false},
        {"data length past the payload", 'T', 10, 11, true, false},
        {"no callback", 'T', 10, 10, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer f;
        int calls = 0;
        Bytes got;
        u32 from = 0;
        if (c.callback)
            f.client.callback = [&](RoomClient::Channel channel, u32 sender, const u8* data, int length) {
                ++calls;
                from = sender;
                got.assign(data, data + length);
                EXPECT_EQ(static_cast<u8>(channel), c.channel);
            };
        Bytes p;
        put(p, 9, 4);
        p.insert(p.end(), {'W', 'D', 'X', '1', 1, c.channel});
        put(p, static_cast<u32>(c.stated), 2);
        // This field holds zeros in what send_relay makes. Here it is all ones and the message is
        // still delivered, so its value is not checked.
        put(p, 0xFFFFFFFF, 4);
        for (int i = 0; i < c.data; ++i) p.push_back(static_cast<u8>(i + 1));
        f.inject(104, p);
        f.settle();
        EXPECT_EQ(calls, c.delivered ? 1 : 0);
        if (c.delivered) {
            EXPECT_EQ(from, 9u);
            EXPECT_EQ(got.size(), static_cast<size_t>(c.data));
        }
    }
}

TEST(RoomClientHandle, SendRelayLimitsAndTheDatagramItMakes) {
    FakeServer f;
    // 1172 is what remains of a 1200-byte datagram after the 12-byte header and 16 bytes of relay
    // header. It is also a full bridge piece: 4 header bytes and 1168 of data.
    const Bytes data(1173, 0x5A);
    EXPECT_FALSE(f.client.send_relay(RoomClient::Channel::tunnel, data.data(), 1172, 9)) << "outside a room";
    f.enter_room();
    f.drain();
    EXPECT_FALSE(f.client.send_relay(RoomClient::Channel::tunnel, data.data(), 1173, 9));
    EXPECT_TRUE(f.drain(100).empty());
    EXPECT_TRUE(f.client.send_relay(RoomClient::Channel::tunnel, data.data(), 1172, 9));
    const std::vector<Bytes> sent = f.drain(200);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1200u);
    // The stated length covers the relay header as well: 16 + 1172 = 1188.
    const Bytes header = datagram(104, {}, 1188);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), sent[0].begin()));
    // The receiver's id, a second magic and version, the channel, the data length 0x0494 = 1172
    // low byte first, and four zero bytes.
    const u8 inner[] = {9, 0, 0, 0, 'W', 'D', 'X', '1', 1, 'T', 0x94, 0x04, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(sent[0].data() + 12, inner, sizeof inner), 0);
    EXPECT_EQ(sent[0][1199], 0x5A);
}

TEST(RoomClientHandle, SayCutsTo159AndRoomChatNeedsARoom) {
    FakeServer f;
    f.client.say(std::string(200, 'c'), false);
    std::vector<Bytes> sent = f.drain(200);
    ASSERT_EQ(sent.size(), 1u);
    // The payload is four bytes and a 160-byte text field. Cutting at 159 leaves room for the
    // closing zero checked below.
    ASSERT_EQ(sent[0].size(), 12u + 164u);
    EXPECT_EQ(sent[0][5], 53);
    EXPECT_EQ(std::string(sent[0].begin() + 16, sent[0].begin() + 16 + 159), std::string(159, 'c'));
    EXPECT_EQ(sent[0].back(), 0);
    // A line said to everyone is not added locally, unlike room chat further down.
    EXPECT_TRUE(f.client.chat.empty());

    f.client.say("anyone?", true);
    EXPECT_TRUE(f.drain(100).empty());
    EXPECT_TRUE(f.client.chat.empty());

    f.enter_room();
    f.drain();
    f.client.say("ready", true);
    sent = f.drain(200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][5], 104);
    // The channel byte comes after the receiver's id, the magic and the version: 4 + 4 + 1 = 9
    // bytes into the payload.
    EXPECT_EQ(sent[0][12 + 9], '^');
    // The data begins at 12 + 16 = 28. A byte of 3 stands before the text, which is sent without a
    // closing zero.
    EXPECT_EQ(std::string(sent[0].begin() + 28, sent[0].end()), "\x03ready");
    // Room chat shows up in the sender's own list at once, with no answer from the server.
    ASSERT_EQ(f.client.chat.size(), 1u);
    EXPECT_EQ(f.client.chat[0].name, "Ann");
    EXPECT_TRUE(f.client.chat[0].room);
}

TEST(RoomClientHandle, DisconnectSaysByeAbandonKeepsRoomAndToken) {
    {
        FakeServer f;
        f.enter_room();
        f.client.abandon();
        EXPECT_EQ(f.client.state, State::idle);
        EXPECT_EQ(f.client.room, 4321);
        EXPECT_EQ(f.client.members.size(), 2u);
        EXPECT_EQ(f.client.token, 0x0BADCAFEu);
        EXPECT_EQ(f.client.socket, -1);
        // No bye goes out, so the server is not told that this client stopped, and the room and
        // token are still there afterwards.
        EXPECT_TRUE(f.drain(100).empty());
    }
    FakeServer f;
    f.enter_room();
    f.client.disconnect();
    const std::vector<Bytes> sent = f.drain(200);
    ASSERT_EQ(sent.size(), 1u);
    // The bye is a bare 12-byte header with the token, and it is the only datagram sent although
    // the client was in a room.
    EXPECT_EQ(sent[0], datagram(5, {}));
    EXPECT_EQ(f.client.state, State::idle);
    EXPECT_EQ(f.client.room, 0);
    EXPECT_TRUE(f.client.members.empty());
}

}  // namespace
