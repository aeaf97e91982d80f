// A match process without the game: runs the online match set-up on its arguments as the
// program's entry point does ("online: %s" and exit 1 on failure), prints the arguments it
// left ("netplay: ..."), then plays a netplay session's part on loopback: from the bind address
// it sends "seat N" to the peer address until the other side's line has arrived ("probe: got
// ...") and for one second more, so that the other side hears it too.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "online/online_match.h"
#include "online/room_client.h"

namespace {

std::string value_after(const std::vector<std::string>& arguments, const std::string& option) {
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == option) return arguments[i + 1];
    return "";
}

sockaddr_in loopback(const std::string& address) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.sin_port = htons(static_cast<u16>(std::stoi(address.substr(address.rfind(':') + 1))));
    return out;
}

int play_session(const std::vector<std::string>& arguments) {
    const sockaddr_in bind_address = loopback(value_after(arguments, "--netplay-bind"));
    const sockaddr_in peer = loopback(value_after(arguments, "--netplay-peer"));
    const std::string line = "seat " + value_after(arguments, "--netplay-seat");
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&bind_address), sizeof bind_address) != 0) {
        std::fprintf(stderr, "probe: cannot bind\n");
        return 2;
    }
    u64 heard_at = 0;
    const u64 end = zorazoriz::now_ms() + 20000;
    while (zorazoriz::now_ms() < end && (heard_at == 0 || zorazoriz::now_ms() < heard_at + 1000)) {
        ::sendto(s, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        pollfd entry{s, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
        if (got > 0 && heard_at == 0) {
            std::fprintf(stderr, "probe: got %.*s\n", static_cast<int>(got), buffer);
            std::fflush(stderr);
            heard_at = zorazoriz::now_ms();
        }
    }
    ::close(s);
    return heard_at != 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    std::string error;
    if (!zorazoriz::prepare_online_match(arguments, "qel-pc-probe", error)) {
        std::fprintf(stderr, "online: %s\n", error.c_str());
        return 1;
    }
    std::string joined;
    for (size_t i = 1; i < arguments.size(); ++i) joined += (i > 1 ? " " : "") + arguments[i];
    std::fprintf(stderr, "netplay: %s\n", joined.c_str());
    std::fflush(stderr);
    return value_after(arguments, "--netplay-bind").empty() ? 0 : play_session(arguments);
}
