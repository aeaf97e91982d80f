// qel_link end to end through the test room server: a host and a guest started with
// "--online-host" and "--online-join" agree on a match and play 600 frames of the link program
// through their relay bridges (also with the server dropping and reordering relays); a guest
// process that takes over a session another client abandoned plays the match too; and the
// online failures end the program with status 1. SDL's dummy drivers, SRAM saves.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "online/room_client.h"
#include "room_server_process.h"

namespace {

namespace fs = std::filesystem;
using online_test::ChildProcess;
using online_test::RoomServerProcess;
using zorazoriz::RoomClient;
using Args = std::vector<std::string>;

constexpr int kFrames = 600;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A fresh folder of the test's own.
fs::path work_folder(const std::string& name) {
    const fs::path folder = fs::path(VANTLE_ONLINE_WORK) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// One qel_link seat in the folder: its save, its key script and its paired file are named by the
// seat's letter and given relative to the folder, where the program runs. Everything it prints
// goes to "<letter>.log": nothing has to be read while the match runs.
class LinkPlayer {
public:
    LinkPlayer(const fs::path& folder, char letter, const Args& online, const Args& environment = {})
        : log_(folder / (std::string(1, letter) + ".log")),
          paired_(folder / (std::string(1, letter) + ".paired")),
          process_(command(folder, letter, online), false, with_defaults(folder, letter, environment)) {}

    std::string log() const { return read_text(log_); }
    std::string paired() const { return read_text(paired_); }
    int wait_exit(int timeout_ms) { return process_.wait_exit(timeout_ms); }
    bool running() { return process_.wait_exit(0) < 0; }

    // The first printed line that begins with the prefix, empty while there is none.
    std::string line(const std::string& prefix) const {
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) return line;
        return "";
    }

private:
    static Args command(const fs::path& folder, char letter, const Args& online) {
        const std::string name(1, letter);
        // A different press pattern per seat, so that the paired states depend on both.
        std::string script;
        for (int start = 0, step = letter == 'a' ? 97 : 110; start < kFrames; start += step)
            script += std::to_string(start) + " " + std::to_string(start + 20) + " " +
                      std::to_string(1 << ((start / 97 + (letter - 'a')) % 10)) + "\n";
        write_text(folder / (name + ".script"), script);
        write_text(folder / (name + ".sav"), std::string(32768, static_cast<char>(letter - 'a' + 1)));
        Args argv = {"/bin/sh", "-c", "cd \"$1\" && log=\"$2\" && shift 2 && exec \"$@\" >\"$log\" 2>&1", "sh",
                     folder.string(), name + ".log", VANTLE_QEL_LINK, "--rom", VANTLE_LINK_ROM, "--bios",
                     VANTLE_OPEN_BIOS, "--save", name + ".sav", "--frames", std::to_string(kFrames),
                     "--netplay-checkpoint", name + ".paired"};
        argv.insert(argv.end(), online.begin(), online.end());
        return argv;
    }
    static Args with_defaults(const fs::path& folder, char letter, Args environment) {
        environment.insert(environment.end(),
                           {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "VANTLE_SAVE_TYPE=sram",
                            "VANTLE_NETPLAY_SCRIPT=" + (folder / (std::string(1, letter) + ".script")).string()});
        return environment;
    }

    fs::path log_;
    fs::path paired_;
    ChildProcess process_;
};

// Waits for the condition while reading the server's log, which would otherwise fill its pipe
// and stall the relays.
template <typename Condition>
bool serve_until(RoomServerProcess& server, int timeout_ms, Condition condition) {
    const u64 end = zorazoriz::now_ms() + static_cast<u64>(timeout_ms);
    while (!condition()) {
        if (zorazoriz::now_ms() >= end) return false;
        server.drain(5);
    }
    return true;
}

// The UDP sockets of each process as "local address" entries, from `ss -uanp`.
std::map<int, std::vector<std::string>> udp_sockets() {
    std::map<int, std::vector<std::string>> found;
    std::FILE* pipe = ::popen("ss -uanp 2>/dev/null", "r");
    if (pipe == nullptr) return found;
    const std::regex entry(R"(^\S+\s+\d+\s+\d+\s+(\S+)\s+\S+\s+.*pid=(\d+),)");
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::cmatch match;
        if (std::regex_search(buffer, match, entry)) found[std::stoi(match[2].str())].push_back(match[1].str());
    }
    ::pclose(pipe);
    return found;
}

// Pids of the qel_link processes that run in the folder (each sh exec'd into the program).
std::vector<int> link_pids(const fs::path& folder) {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec).filename() == "qel_link" &&
            fs::equivalent(fs::read_symlink(entry.path() / "cwd", ec), folder, ec))
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// While a match runs: the bridge's and the netplay session's sockets are bound to 127.0.0.1; the
// room client's socket, which talks to the server, is the one other.
void expect_loopback_sockets(const std::vector<int>& pids) {
    std::map<int, std::vector<std::string>> sockets;
    const u64 end = zorazoriz::now_ms() + 20000;
    for (;;) {
        sockets = udp_sockets();
        bool all = true;
        for (int pid : pids) all = all && sockets[pid].size() >= 3;
        if (all || zorazoriz::now_ms() >= end) break;
        ::usleep(100000);
    }
    for (int pid : pids) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        int loopback = 0;
        int other = 0;
        for (const std::string& local : sockets[pid]) (local.rfind("127.0.0.1:", 0) == 0 ? loopback : other)++;
        EXPECT_EQ(loopback, 2);
        EXPECT_EQ(other, 1);
    }
}

const std::regex kBrokenEpisode("FORK|LOST|NOT restored|chain stall|OVERFLOW");

// Both seats ended the match at the frame limit with equal paired files, and their netplay
// datagrams went through the server.
void expect_match_played(RoomServerProcess& server, LinkPlayer& host, LinkPlayer& guest) {
    ASSERT_TRUE(serve_until(server, 240000, [&] { return !host.running() && !guest.running(); }))
        << host.log() << guest.log();
    for (LinkPlayer* player : {&host, &guest}) {
        const std::string log = player->log();
        EXPECT_EQ(player->wait_exit(0), 0) << log;
        EXPECT_NE(log.find("netplay agreed tick=" + std::to_string(kFrames) + " "), std::string::npos) << log;
        std::smatch broken;
        EXPECT_FALSE(std::regex_search(log, broken, kBrokenEpisode)) << broken.str(0);
    }
    const std::string paired = host.paired();
    EXPECT_FALSE(paired.empty());
    EXPECT_TRUE(paired == guest.paired()) << "the paired files differ";
    server.drain(100);
    int tunnelled = 0;
    for (const std::string& line : server.seen())
        tunnelled += line.rfind("relay ", 0) == 0 && online_test::log_field(line, "channel") == "T";
    EXPECT_GT(tunnelled, kFrames);
    EXPECT_EQ(server.complaints(), std::vector<std::string>{});
}

TEST(OnlineLink, HostAndGuestPlayAMatchThroughTheServer) {
    struct Case {
        const char* name;
        Args switches;
    };
    const Case cases[] = {
        {"clean", {}},
        {"lossy", {"--drop", "0.1", "--reorder", "0.3", "--seed", "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = work_folder(std::string("pair_") + c.name);
        RoomServerProcess server(c.switches);
        LinkPlayer host(folder, 'a', {"--online-host", "--online-server", server.address(), "--online-name", "Ann"});
        std::string in_room;
        ASSERT_TRUE(serve_until(server, 30000, [&] { return !(in_room = host.line("online: in room ")).empty(); }))
            << host.log();
        ASSERT_NE(in_room.find(" (host)"), std::string::npos) << in_room;
        LinkPlayer guest(folder, 'b', {"--online-join", in_room.substr(16, 4), "--online-server", server.address()});
        std::string host_start;
        std::string guest_start;
        ASSERT_TRUE(serve_until(server, 30000, [&] {
            host_start = host.line("online: match ");
            guest_start = guest.line("online: match ");
            return !host_start.empty() && !guest_start.empty();
        })) << host.log() << guest.log();
        // "online: match %08x starts": the same id on both sides.
        EXPECT_EQ(host_start.substr(0, 29), guest_start.substr(0, 29));
        EXPECT_EQ(host_start.substr(22, 8), " starts ");
        const std::vector<int> pids = link_pids(folder);
        EXPECT_EQ(pids.size(), 2u);
        expect_loopback_sockets(pids);
        expect_match_played(server, host, guest);
    }
}

TEST(OnlineLink, AGuestTakingAnAbandonedSessionOverPlaysTheMatch) {
    const fs::path folder = work_folder("resume");
    RoomServerProcess server;
    LinkPlayer host(folder, 'a', {"--online-host", "--online-server", server.address()});
    std::string in_room;
    ASSERT_TRUE(serve_until(server, 30000, [&] { return !(in_room = host.line("online: in room ")).empty(); }))
        << host.log();

    // The menu's process: joins, acknowledges the host's match start and leaves its session behind.
    RoomClient menu;
    u32 match_id = 0;
    u32 host_id = 0;
    menu.callback = [&](RoomClient::Channel channel, u32 sender, const u8* data, int length) {
        if (channel != RoomClient::Channel::control || length != 5 || data[0] != 1 || sender != menu.host_id) return;
        match_id = data[1] | data[2] << 8 | data[3] << 16 | static_cast<u32>(data[4]) << 24;
        host_id = sender;
    };
    online_test::connect_client(menu, server.address(), "Bob");
    const u16 code = static_cast<u16>(std::stoi(in_room.substr(16, 4)));
    menu.join_room(code);
    ASSERT_TRUE(online_test::pump_until(menu, 10000, [&] { return match_id != 0; }));
    const u8 acknowledge[] = {2, static_cast<u8>(match_id), static_cast<u8>(match_id >> 8),
                              static_cast<u8>(match_id >> 16), static_cast<u8>(match_id >> 24)};
    for (int i = 0; i < 5; ++i) {
        menu.send_relay(RoomClient::Channel::control, acknowledge, sizeof acknowledge, 0);
        menu.wait_and_pump(30);
    }
    ASSERT_TRUE(serve_until(server, 10000, [&] { return !host.line("online: match ").empty(); })) << host.log();
    const u32 token = menu.token;
    const std::string id = std::to_string(menu.self_id);
    menu.abandon();

    LinkPlayer guest(folder, 'b',
                     {"--online-resume", "env", "--online-peer", std::to_string(host_id), "--online-match",
                      std::to_string(match_id), "--online-seat", "1", "--online-room", std::to_string(code),
                      "--online-server", server.address()},
                     {"VANTLE_ONLINE_TOKEN=" + std::to_string(token)});
    std::string welcome;
    ASSERT_TRUE(serve_until(server, 30000, [&] {
        for (const std::string& line : server.seen())
            if (line.rfind("welcome id=" + id + " ", 0) == 0 && line.find("takeover=1") != std::string::npos)
                welcome = line;
        return !welcome.empty();
    })) << guest.log();
    expect_match_played(server, host, guest);
    char back[64];
    std::snprintf(back, sizeof back, "online: back in the room, match %08x (seat 1)", match_id);
    EXPECT_NE(guest.line(back), "") << guest.log();
    for (LinkPlayer* player : {&host, &guest})
        EXPECT_EQ(player->log().find(std::to_string(token)), std::string::npos) << "the token was printed";
}

TEST(OnlineLink, OnlineFailuresEndTheProgramWithStatusOne) {
    const fs::path folder = work_folder("failures");
    online_test::LoopbackSocket silent;
    struct Case {
        char letter;
        Args online;
        const char* line;
    };
    const Case cases[] = {
        {'a', {"--online-join", "999"}, "online: a room code has four digits"},
        {'b', {"--online-host", "--online-server", "127.0.0.1:" + std::to_string(silent.port)},
         "online: the server did not answer"},
        {'c', {"--online-join", "1234", "--online-server", "nosuch.invalid"},
         "online: cannot find the server nosuch.invalid"},
    };
    std::vector<std::unique_ptr<LinkPlayer>> players;
    for (const Case& c : cases) players.push_back(std::make_unique<LinkPlayer>(folder, c.letter, c.online));
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(players[i]->wait_exit(30000), 1);
        EXPECT_EQ(players[i]->line(cases[i].line), cases[i].line) << players[i]->log();
    }
}

}  // namespace
