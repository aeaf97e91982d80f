// The room client against the test room server: the challenge and the hello that echoes it,
// the welcome, keep-alives, refusals, a silent server, name resolution and the hello's texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "online/room_client.h"
#include "room_server_process.h"

namespace {

using online_test::log_field;
using online_test::pump_until;
using online_test::RoomServerProcess;
using zorazoriz::RoomClient;
using State = RoomClient::State;

// The log waits follow the order the server writes its lines, because wait_line discards whatever
// it skips: asking for the welcome before the second hello would lose that hello. The first hello
// is awaited before any pumping, so connect itself must have sent it, with challenge 0.
TEST(RoomClientServer, ChallengeEchoedThenWelcomeThenKeepAlivesEveryTwoSeconds) {
    RoomServerProcess server({"--challenge"});
    RoomClient client;
    ASSERT_TRUE(client.connect(server.address(), "Ann", "qel-pc-test", 0));
    EXPECT_EQ(log_field(server.wait_line("hello", 5000), "challenge"), "0");
    const std::string value = log_field(server.wait_line("challenge", 5000), "value");
    ASSERT_TRUE(pump_until(client, 5000, [&] { return client.state != State::connecting; }));
    ASSERT_EQ(client.state, State::connected) << client.error;
    EXPECT_EQ(std::to_string(client.challenge), value);
    EXPECT_EQ(log_field(server.wait_line("hello", 5000), "challenge"), value);
    EXPECT_NE(client.token, 0u);
    EXPECT_EQ(log_field(server.wait_line("welcome", 5000), "id"), std::to_string(client.self_id));

    // The server logs a keep-alive only under the session's token, so each line also shows it.
    pump_until(client, 4500, [] { return false; });
    // The pump above runs its full 4500 ms because its condition never holds. Keep-alives 2000 ms
    // apart fit two or three times into that window, depending on where the first one falls.
    std::vector<long long> clocks;
    for (const std::string& line : server.drain(300))
        if (line.rfind("keepalive", 0) == 0) clocks.push_back(std::stoll(log_field(line, "clock")));
    ASSERT_GE(clocks.size(), 2u);
    ASSERT_LE(clocks.size(), 3u);
    for (size_t i = 1; i < clocks.size(); ++i) {
        // The gap may exceed the 2000 ms period by less than 500 ms, which leaves room for pump
        // and scheduling delay, but it may not fall short of it.
        EXPECT_GE(clocks[i] - clocks[i - 1], 2000);
        EXPECT_LT(clocks[i] - clocks[i - 1], 2500);
    }
    // Every hello and keep-alive had its exact size.
    EXPECT_EQ(server.complaints(), std::vector<std::string>{});
}

TEST(RoomClientServer, RefusedWithAndWithoutReason) {
    struct Case { std::vector<std::string> switches; const char* error; };
    const Case cases[] = {
        {{"--refuse", "this build is too old"}, "this build is too old"},
        {{"--refuse-bare"}, "the server refused the connection"},
    };
    // Switches are fixed when the server process starts, so each case gets a server of its own.
    // The first expects the server's reason word for word, the second the text used when the
    // refusal carries none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        RoomServerProcess server(c.switches);
        RoomClient client;
        ASSERT_TRUE(client.connect(server.address(), "Ann", "qel-pc-test", 0));
        ASSERT_TRUE(pump_until(client, 5000, [&] { return client.state != State::connecting; }));
        EXPECT_EQ(client.state, State::failed);
        EXPECT_EQ(client.error, c.error);
    }
}

TEST(RoomClientServer, SilentServerGivesUpAfterEightSecondsHelloingMeanwhile) {
    // Bound but never answering: the hellos queue in this socket until the loop at the end counts
    // them.
    online_test::LoopbackSocket silent;
    RoomClient client;
    // Taken before connect, so the measured time cannot come out shorter than the client's own
    // wait. The 12000 ms limit below leaves four seconds of slack over the expected eight.
    const u64 began = zorazoriz::now_ms();
    ASSERT_TRUE(client.connect("127.0.0.1:" + std::to_string(silent.port), "Ann", "qel-pc-test", 0));
    EXPECT_EQ(client.state, State::connecting);
    ASSERT_TRUE(pump_until(client, 12000, [&] { return client.state != State::connecting; }));
    EXPECT_GE(zorazoriz::now_ms() - began, 8000u);
    EXPECT_EQ(client.state, State::failed);
    EXPECT_EQ(client.error, "the server did not answer");
    // A datagram counts as a hello when it is 84 bytes long and its byte 5 is 1; others are read
    // but add nothing.
    int hellos = 0;
    std::vector<u8> datagram;
    while (silent.receive(datagram, 0)) hellos += datagram.size() == 84 && datagram[5] == 1;
    // One at once and one every 500 ms after.
    EXPECT_GE(hellos, 8);
    // One at once plus 8000 / 500 = 16 repeats makes 17 at most. The floor of 8 tolerates late or
    // missed repeats.
    EXPECT_LE(hellos, 17);
}

TEST(RoomClientServer, ServerTextSplitsAtItsLastColon) {
    struct Case { const char* server; bool found; u16 port; };
    const Case cases[] = {
        {"127.0.0.1", true, 27889},
        {"127.0.0.1:4242", true, 4242},
        {"localhost:4243", true, 4243},
        {"127.0.0.1:99:4244", false, 0},
        {"nosuch.invalid", false, 0},
        {"nosuch.invalid:4245", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        RoomClient client;
        EXPECT_EQ(client.connect(c.server, "Ann", "qel-pc-test", 0), c.found);
        if (c.found) {
            EXPECT_EQ(client.state, State::connecting);
            EXPECT_EQ(ntohs(client.server_address.sin_port), c.port);
            EXPECT_EQ(client.server_address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        } else {
            EXPECT_EQ(client.state, State::failed);
            // The error quotes the text as given, port included, as in "cannot find the server
            // nosuch.invalid:4245".
            EXPECT_EQ(client.error, std::string("cannot find the server ") + c.server);
        }
    }
}

TEST(RoomClientServer, HelloCarriesPlayerForAnEmptyNameAndCutsTextsTo23) {
    struct Case { const char* name; const char* tag; const char* sent_name; const char* sent_tag; };
    // The first tag is exactly 23 characters and must arrive whole. The second name has 30 and its
    // tag 26, so both are cut after the 23rd letter, w and W.
    const Case cases[] = {
        {"", "qel-pc-0123456789abcdef", "Player", "qel-pc-0123456789abcdef"},
        {"abcdefghijklmnopqrstuvwxyz0123", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvw",
         "ABCDEFGHIJKLMNOPQRSTUVW"},
    };
    RoomServerProcess server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoomClient client;
        ASSERT_TRUE(client.connect(server.address(), c.name, c.tag, 0));
        ASSERT_TRUE(pump_until(client, 5000, [&] { return client.state == State::connected; }));
        const std::string hello = server.wait_line("hello", 5000);
        EXPECT_EQ(log_field(hello, "name"), c.sent_name);
        EXPECT_EQ(log_field(hello, "tag"), c.sent_tag);
        // Only the sent text is cut: the client keeps all 30 characters of the long name. The
        // replacement for an empty name, however, is stored in the client too.
        EXPECT_EQ(client.name, std::string(*c.name ? c.name : "Player"));
    }
    EXPECT_EQ(server.complaints(), std::vector<std::string>{});
}

}  // namespace
