// A line client of qel's debug port (--tcp, or --tcp-observe beside a windowed run), and the
// start of a qel child process in a sandbox folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/types.h"

namespace qeltest {

class DebugClient {
public:
    bool connect_to(int port) {
        for (int attempt = 0; attempt < 600; ++attempt) {
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<u16>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A connect to a port nobody listens on yet can meet itself (the kernel picks the same
            // local port): such a socket is no server.
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_port != address.sin_port)
                return true;
            ::close(fd_);
            fd_ = -1;
            ::usleep(100'000);
        }
        return false;
    }
    DebugClient() = default;
    DebugClient(const DebugClient&) = delete;
    DebugClient& operator=(const DebugClient&) = delete;
    ~DebugClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string ask(const std::string& request) {
        const std::string line = request + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
        std::string reply;
        char c = 0;
        while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') reply += c;
        return reply;
    }
    // A little-endian word of IWRAM or EWRAM; all ones when the read fails.
    u32 iwram_word(u32 address) { return word("read_iwram", address - 0x0300'0000u); }
    u32 ewram_word(u32 address) { return word("read_ewram", address - 0x0200'0000u); }
    void run_frames(int n) { ask(R"({"cmd":"run_frames","n":)" + std::to_string(n) + "}"); }

private:
    u32 word(const char* command, u32 offset) {
        const std::string reply =
            ask(std::string(R"({"cmd":")") + command + R"(","addr":)" + std::to_string(offset) + R"(,"len":4})");
        const std::size_t at = reply.find("\"data\":\"");
        if (at == std::string::npos || reply.size() < at + 16) return ~0u;
        const std::string hex = reply.substr(at + 8, 8);
        u32 value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<u32>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        return value;
    }

    int fd_ = -1;
};

// Starts `command` through sh in folder (stdout and stderr to out.txt and err.txt there);
// returns the child's pid, which is qel's own: the shell execs it.
inline pid_t start_in(const std::string& folder_quoted, const std::string& command) {
    const std::string line = "cd " + folder_quoted + " && exec " + command + " >out.txt 2>err.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

// Below the ephemeral range, one port per test process and use.
inline int test_port(int use) { return 20000 + static_cast<int>((::getpid() * 4 + use) % 10000); }

}  // namespace qeltest
