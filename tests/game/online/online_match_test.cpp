// The online match set-up: the online options, what needs no network, taking an abandoned
// session over, and match processes (online_match_probe) agreeing on a match through the test
// room server and exchanging datagrams through their bridges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "online/online_match.h"
#include "online/online_options.h"
#include "online/room_client.h"
#include "room_server_process.h"

namespace {

using online_test::ChildProcess;
using online_test::LoopbackSocket;
using online_test::pump_until;
using online_test::RoomServerProcess;
using zorazoriz::RoomClient;
using Args = std::vector<std::string>;

// Each row gives the arguments, what must remain for the rest of the program, and the values read.
// Element 0 is skipped even when it looks like an option. An option that needs a value but stands
// last is not consumed and stays in the kept list.
TEST(OnlineOptions, ReadFromTheSecondArgumentWithOthersKeptInOrder) {
    struct Case {
        const char* what;
        Args arguments;
        Args kept;
        bool host;
        // -1 means that no join was read, which differs from the 0 that a value without leading
        // digits gives: "abc" yields 0, "12ab" yields 12.
        long join;
        u32 resume;
    };
    // 3000000000 lies above the signed 32-bit maximum of 2147483647, so the resume row also checks
    // that tokens are read as unsigned.
    const Case cases[] = {
        {"nothing online", {"qel", "--frames", "600"}, {"qel", "--frames", "600"}, false, -1, 0},
        {"host among others", {"qel", "rom.gba", "--online-host", "--frames", "9"}, {"qel", "rom.gba", "--frames", "9"},
         true, -1, 0},
        {"argument 0 is the program", {"--online-host"}, {"--online-host"}, false, -1, 0},
        {"join", {"qel", "--online-join", "4321"}, {"qel"}, false, 4321, 0},
        {"join, signed", {"qel", "--online-join", "-5"}, {"qel"}, false, -5, 0},
        {"join, digits first", {"qel", "--online-join", "12ab"}, {"qel"}, false, 12, 0},
        {"join without digits", {"qel", "--online-join", "abc"}, {"qel"}, false, 0, 0},
        {"join standing last", {"qel", "--online-join"}, {"qel", "--online-join"}, false, -1, 0},
        {"resume, decimal", {"qel", "--online-resume", "3000000000"}, {"qel"}, false, -1, 3000000000u},
        {"resume, not a number", {"qel", "--online-resume", "x1"}, {"qel"}, false, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args kept;
        // "rooms:1" is the fallback server. No row names a server or a player, so each must come
        // back with this address and the name "Player".
        const zorazoriz::OnlineOptions options = zorazoriz::read_online_options(c.arguments, "rooms:1", kept);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.join, c.join);
        EXPECT_EQ(options.resume, c.resume);
        EXPECT_EQ(options.server, "rooms:1");
        EXPECT_EQ(options.name, "Player");
    }
    Args kept;
    // Both the option and its value are taken out for each of these, so only the program name is
    // kept.
    const zorazoriz::OnlineOptions all = zorazoriz::read_online_options(
        {"qel", "--online-server", "h:2", "--online-name", "Ann", "--online-peer", "7", "--online-match", "99",
         "--online-seat", "1", "--online-room", "4321"},
        "rooms:1", kept);
    EXPECT_EQ(kept, Args{"qel"});
    EXPECT_EQ(all.server, "h:2");
    EXPECT_EQ(all.name, "Ann");
    EXPECT_EQ(all.peer, 7u);
    EXPECT_EQ(all.match, 99u);
    EXPECT_EQ(all.seat, 1u);
    EXPECT_EQ(all.room, 4321u);
}

// The value "env" makes the reader take the token from the environment and delete the variable, so
// later code and child processes don't find it there. An unset variable gives 0, the same as no
// resume.
TEST(OnlineOptions, ResumeEnvReadsTheTokenVariableOnce) {
    struct Case { const char* value; u32 resume; };
    const Case cases[] = {{"4000000001", 4000000001u}, {"12x", 12}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            ::setenv("VANTLE_ONLINE_TOKEN", c.value, 1);
        } else {
            ::unsetenv("VANTLE_ONLINE_TOKEN");
        }
        Args kept;
        EXPECT_EQ(zorazoriz::read_online_options({"qel", "--online-resume", "env"}, "", kept).resume, c.resume);
        EXPECT_EQ(std::getenv("VANTLE_ONLINE_TOKEN"), nullptr);
    }
}

// Success here means that there was nothing to do. The name, server, peer and match options alone
// start no match and are even left in the arguments, although read_online_options would strip
// them. A join without a value and a negative join count as no join.
TEST(OnlineMatch, WithoutHostJoinOrResumeTheArgumentsStayAsTheyAre) {
    const Args cases[] = {
        {"qel"},
        {"qel", "--online-name", "Ann", "--online-server", "127.0.0.1:1"},
        {"qel", "--frames", "60", "--online-join"},
        {"qel", "--online-peer", "5", "--online-match", "9"},
        {"qel", "--online-join", "-1000"},
    };
    for (const Args& c : cases) {
        // prepare_online_match edits its arguments in place, so it gets a copy and the row stays
        // available for the comparison.
        Args arguments = c;
        std::string error;
        EXPECT_TRUE(zorazoriz::prepare_online_match(arguments, "qel-pc-test", error));
        EXPECT_EQ(arguments, c);
        EXPECT_EQ(error, "");
    }
}

// The server address belongs to a socket held by the test, so any datagram sent before the details
// were checked would arrive there. Zero is rejected as a room code, unlike a negative number,
// which counts as no join. A resume needs both the peer and the match.
TEST(OnlineMatch, BadDetailsFailBeforeAnythingIsSent) {
    LoopbackSocket silent;
    const std::string server = "127.0.0.1:" + std::to_string(silent.port);
    struct Case { Args arguments; const char* error; };
    const Case cases[] = {
        {{"qel", "--online-join", "999"}, "a room code has four digits"},
        {{"qel", "--online-join", "10000"}, "a room code has four digits"},
        {{"qel", "--online-join", "0"}, "a room code has four digits"},
        {{"qel", "--online-resume", "77", "--online-match", "5"}, "incomplete match details"},
        {{"qel", "--online-resume", "77", "--online-peer", "5"}, "incomplete match details"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Args arguments = c.arguments;
        arguments.insert(arguments.end(), {"--online-server", server});
        std::string error;
        EXPECT_FALSE(zorazoriz::prepare_online_match(arguments, "qel-pc-test", error));
        EXPECT_EQ(error, c.error);
    }
    // One wait after the loop covers all rows, as a datagram from any of them would still be
    // queued on the socket.
    std::vector<u8> datagram;
    EXPECT_FALSE(silent.receive(datagram, 100));
}

// Standard error written meanwhile, as text.
class StderrCapture {
public:
    // Redirects descriptor 2 itself, so whatever the process writes to standard error is caught.
    // The flush first sends text that is already buffered to the old target. finish() must be
    // called once: it restores descriptor 2 and closes both saved_ and file_.
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), 2);
    }
    std::string finish() {
        // Buffered text has to reach the temporary file before descriptor 2 points back to the
        // real standard error.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::string text;
        // The duplicated descriptor shares its file offset with file_, so after the writes the
        // position is at the end and reading needs a rewind.
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
        std::fclose(file_);
        return text;
    }

private:
    std::FILE* file_;
    int saved_;
};

// The guest client joins a room and is abandoned, then prepare_online_match continues its session
// from the token alone, as a restarted game would. The host client stays connected throughout and
// serves at the end to send data through the new bridge.
TEST(OnlineMatch, ResumeTakesTheAbandonedSessionOverAndStartsTheBridge) {
    RoomServerProcess server;
    RoomClient host;
    RoomClient guest;
    online_test::connect_client(host, server.address(), "Ann");
    online_test::connect_client(guest, server.address(), "Bob");
    host.create_room(2);
    ASSERT_TRUE(pump_until(host, 3000, [&] { return host.room != 0; }));
    guest.join_room(host.room);
    ASSERT_TRUE(pump_until(host, 3000, [&] { return host.members.size() == 2; }));
    // The token and the id are copied while the client still holds its session; they are what the
    // takeover and the checks below need.
    const u32 token = guest.token;
    const std::string id = std::to_string(guest.self_id);
    guest.abandon();
    server.drain(100);

    ::setenv("VANTLE_ONLINE_TOKEN", std::to_string(token).c_str(), 1);
    Args arguments = {"qel", "--online-resume", "env", "--online-peer", std::to_string(host.self_id),
                      "--online-match", "77", "--online-seat", "1", "--online-room", std::to_string(host.room),
                      "--online-server", server.address(), "--frames", "600"};
    std::string error;
    StderrCapture capture;
    const bool ok = zorazoriz::prepare_online_match(arguments, "qel-pc-test", error);
    const std::string printed = capture.finish();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(std::getenv("VANTLE_ONLINE_TOKEN"), nullptr);
    // The server must welcome the newcomer under the abandoned client's id, so the host can go on
    // addressing the same member.
    EXPECT_NE(server.wait_line("welcome", 3000).find("id=" + id + " takeover=1"), std::string::npos);
    EXPECT_NE(printed.find("online: resuming room session at "), std::string::npos);
    // The match id is printed as eight hex digits: 77 is 0x4d.
    EXPECT_NE(printed.find("online: back in the room, match 0000004d (seat 1)"), std::string::npos);
    EXPECT_EQ(printed.find(std::to_string(token)), std::string::npos) << printed;
    // Three arguments are kept (the program, --frames and 600) and four option and value pairs are
    // appended, 3 + 8 = 11. The bind address is therefore at index 4 and the peer address at index
    // 6.
    ASSERT_EQ(arguments.size(), 11u);
    EXPECT_EQ(Args(arguments.begin(), arguments.begin() + 3), (Args{"qel", "--frames", "600"}));
    EXPECT_EQ(arguments[3], "--netplay-bind");
    EXPECT_EQ(arguments[5], "--netplay-peer");
    EXPECT_EQ(Args(arguments.begin() + 7, arguments.end()), (Args{"--netplay-seat", "1", "--netplay-session", "77"}));
    ASSERT_EQ(arguments[4].rfind("127.0.0.1:", 0), 0u);
    ASSERT_EQ(arguments[6].rfind("127.0.0.1:", 0), 0u);

    // The bridge carries what the host sends to the resumed id into the session's port.
    LoopbackSocket session(static_cast<u16>(std::stoi(arguments[4].substr(10))));
    // The bridge removes the first four bytes and delivers only what follows, here "hi".
    const u8 piece[] = {0, 0, 0, 1, 'h', 'i'};
    ASSERT_TRUE(host.send_relay(RoomClient::Channel::tunnel, piece, sizeof piece, guest.self_id));
    std::vector<u8> datagram;
    ASSERT_TRUE(session.receive(datagram, 3000));
    EXPECT_EQ(std::string(datagram.begin(), datagram.end()), "hi");

    // Another token finds no session to take over.
    Args again = {"qel", "--online-resume", std::to_string(token ^ 0x5A5A5A5Au), "--online-peer", "1",
                  "--online-match", "77", "--online-server", server.address()};
    EXPECT_FALSE(zorazoriz::prepare_online_match(again, "qel-pc-test", error));
    EXPECT_EQ(error, "the room was gone when the game restarted");
}

Args probe(const Args& options) {
    Args argv = {VANTLE_ONLINE_PROBE};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// Two probe processes run the whole set-up and then exchange their seat lines over the bridges.
// The probe repeats its line until it hears the other side and for a second more, so the exchange
// can also succeed while the server drops and reorders relays.
TEST(OnlineMatch, HostAndGuestAgreeOnAMatchAndTalkThroughTheirBridges) {
    const std::vector<std::string> impairments[] = {{}, {"--drop", "0.1", "--reorder", "0.3", "--seed", "5"}};
    for (const auto& switches : impairments) {
        SCOPED_TRACE(switches.empty() ? "clean" : "dropping and reordering");
        RoomServerProcess server(switches);
        ChildProcess host(probe({"--online-host", "--online-server", server.address(), "--online-name", "Ann"}), true);
        const std::string in_room = host.wait_line("online: in room ", 10000);
        ASSERT_NE(in_room.find("(host)"), std::string::npos) << in_room;
        // "online: in room " has 16 characters, and the four digits of the code follow it.
        const std::string code = in_room.substr(16, 4);
        ChildProcess guest(probe({"--online-join", code, "--online-server", server.address()}), true);
        const std::string host_start = host.wait_line("online: match ", 10000);
        const std::string guest_start = guest.wait_line("online: match ", 10000);
        ASSERT_FALSE(host_start.empty());
        // 14 characters of "online: match " and 8 hex digits make 22, so this compares the match
        // ids and leaves out the rest of the line, which names each side's own peer.
        EXPECT_EQ(host_start.substr(0, 22), guest_start.substr(0, 22));
        // The log shows the id in hex while --netplay-session carries it in decimal, so it is
        // parsed with base 16 and written again with to_string.
        const u32 match_id = static_cast<u32>(std::stoul(host_start.substr(14, 8), nullptr, 16));
        EXPECT_EQ(match_id & 1, 1u);
        const std::string session = "--netplay-session " + std::to_string(match_id);
        EXPECT_NE(host.wait_line("netplay: ", 5000).find("--netplay-seat 0 " + session), std::string::npos);
        EXPECT_NE(guest.wait_line("netplay: ", 5000).find("--netplay-seat 1 " + session), std::string::npos);
        // The answers are crossed: the host is seat 0 and must hear seat 1, and the other way
        // round. The probe exits with 0 only if it heard something.
        EXPECT_EQ(host.wait_line("probe: got", 10000), "probe: got seat 1");
        EXPECT_EQ(guest.wait_line("probe: got", 10000), "probe: got seat 0");
        EXPECT_EQ(host.wait_exit(10000), 0);
        EXPECT_EQ(guest.wait_exit(10000), 0);
        EXPECT_EQ(server.complaints(), std::vector<std::string>{});
    }
}

// A third member sends match starts before the real host does. The guest must ignore them and
// acknowledge only the host's id.
TEST(OnlineMatch, GuestAnswersOnlyTheRoomsHost) {
    RoomServerProcess server;
    RoomClient host;
    RoomClient stranger;
    online_test::connect_client(host, server.address(), "Ann");
    host.create_room(3);
    ASSERT_TRUE(pump_until(host, 3000, [&] { return host.room != 0; }));
    online_test::connect_client(stranger, server.address(), "Eve");
    stranger.join_room(host.room);
    ChildProcess guest(probe({"--online-join", std::to_string(host.room), "--online-server", server.address()}), true);
    ASSERT_FALSE(guest.wait_line("online: in room ", 10000).empty());
    ASSERT_TRUE(pump_until(host, 3000, [&] { return host.members.size() == 3; }));
    u32 acknowledged = 0;
    // A control message is five bytes: a kind, 1 for a start and 2 for an acknowledgement, then
    // the match id in little-endian order. The bytes 0x23, 0x01, 0, 0 below thus give 0x123. The
    // stranger's starts may reach this callback too and are passed over by their kind.
    host.callback = [&](RoomClient::Channel channel, u32, const u8* data, int length) {
        if (channel == RoomClient::Channel::control && length == 5 && data[0] == 2)
            acknowledged = data[1] | data[2] << 8 | data[3] << 16 | static_cast<u32>(data[4]) << 24;
    };
    const u8 from_stranger[] = {1, 0x11, 0, 0, 0};
    const u8 from_host[] = {1, 0x23, 0x01, 0, 0};
    // The stranger's start goes out five times, and all before the host's. Had the guest accepted
    // id 0x11, the acknowledgement or the printed match line would show it.
    for (int i = 0; i < 5; ++i) {
        stranger.send_relay(RoomClient::Channel::control, from_stranger, 5, 0);
        stranger.wait_and_pump(30);
    }
    host.send_relay(RoomClient::Channel::control, from_host, 5, 0);
    ASSERT_TRUE(pump_until(host, 5000, [&] { return acknowledged != 0; }));
    EXPECT_EQ(acknowledged, 0x123u);
    EXPECT_EQ(guest.wait_line("online: match ", 5000),
              "online: match 00000123 starts (peer " + std::to_string(host.self_id) + ")");
}

// The client joins the room but never acknowledges, so the host process keeps repeating its start
// until it gives up with status 1. The callback checks that each relay it gets is such a start
// from the room's host.
TEST(OnlineMatch, HostGivesUpTwentySecondsAfterAGuestThatNeverAnswers) {
    RoomServerProcess server;
    ChildProcess host(probe({"--online-host", "--online-server", server.address()}), true);
    const std::string in_room = host.wait_line("online: in room ", 10000);
    ASSERT_FALSE(in_room.empty());
    RoomClient silent_guest;
    int starts = 0;
    silent_guest.callback = [&](RoomClient::Channel channel, u32 sender, const u8* data, int length) {
        EXPECT_EQ(channel, RoomClient::Channel::control);
        EXPECT_EQ(length, 5);
        EXPECT_EQ(data[0], 1);
        EXPECT_EQ(sender, silent_guest.host_id);
        ++starts;
    };
    online_test::connect_client(silent_guest, server.address(), "Bob");
    // Taken before the join is sent, so the measured time can't come out shorter than the host's
    // own wait.
    const u64 joined = zorazoriz::now_ms();
    silent_guest.join_room(static_cast<u16>(std::stoi(in_room.substr(16, 4))));
    // wait_exit(0) is negative while the process runs. The result of the pump isn't checked,
    // because the next line fails anyway if the host is still running.
    pump_until(silent_guest, 30000, [&] { return host.wait_exit(0) >= 0; });
    EXPECT_EQ(host.wait_exit(1000), 1);
    EXPECT_GE(zorazoriz::now_ms() - joined, 20000u);
    EXPECT_GT(starts, 10);
    bool said = false;
    // The message may have been read already during the earlier waits or still be in the pipe, so
    // both the seen lines and the newly drained ones are searched.
    for (const std::string& line : host.seen()) said = said || line == "online: the other player did not answer";
    for (const std::string& line : host.drain(100)) said = said || line == "online: the other player did not answer";
    EXPECT_TRUE(said);
}

// Covers a code refused at once, a name that can't resolve, since .invalid is a reserved top-level
// domain, and a server that stays quiet. The silent socket stays open for the whole test, so its
// port remains taken and nothing answers from it.
TEST(OnlineMatch, ProcessesWithoutAServerEndWithStatusOne) {
    LoopbackSocket silent;
    struct Case { Args options; const char* line; };
    const Case cases[] = {
        {{"--online-join", "999"}, "online: a room code has four digits"},
        {{"--online-host", "--online-server", "nosuch.invalid"}, "online: cannot find the server nosuch.invalid"},
        {{"--online-host", "--online-server", "127.0.0.1:" + std::to_string(silent.port)},
         "online: the server did not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ChildProcess process(probe(c.options), true);
        EXPECT_EQ(process.wait_exit(15000), 1);
        EXPECT_FALSE(process.wait_line(c.line, 1000).empty());
    }
}

}  // namespace
