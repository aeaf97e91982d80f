// The server's sockets: a loopback listener with a backlog of one, one client served at a time,
// requests framed by newlines. `stop` wakes a blocked accept by shutting the listener down
// (closing a socket does not wake accept on Linux) and a blocked receive by shutting the
// client down; `run` alone closes the sockets, so no handle is closed twice or reused while
// it is still being waited on.
#include "debug/tcp_debug_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "debug/tcp_debug_protocol.h"
#include "debug/tcp_peer_uid.h"

namespace vantle::debug {

namespace {

constexpr std::size_t kReceiveBytes = 4096;
constexpr char kLineTooLong[] = "{\"ok\":false,\"error\":\"line too long\"}\n";

int open_listener(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "tcp_debug_server: socket() failed\n");
        return -1;
    }
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u16>(port));
    if (port < 1 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "tcp_debug_server: bind 127.0.0.1:%d failed\n", port);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 1) != 0) {
        std::fprintf(stderr, "tcp_debug_server: listen failed\n");
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Only the user running the server may drive it: the peer's socket must be ours.
bool peer_is_ours(int client) {
    const std::optional<u32> uid = peer_uid(client);
    if (uid && *uid == ::getuid()) return true;
    if (uid) {
        std::fprintf(stderr, "tcp_debug_server: refused a connection from uid %u\n", *uid);
    } else {
        std::fprintf(stderr, "tcp_debug_server: refused a connection from an unknown uid\n");
    }
    return false;
}

}  // namespace

bool TcpDebugServer::run(int port, const Context& context) {
    const int listener = open_listener(port);
    if (listener < 0) return false;
    std::printf("native: tcp_debug_server listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    {
        const std::lock_guard<std::mutex> guard(client_lock_);
        listener_.store(listener);
    }

    while (!stop_.load()) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stop_.load()) break;
            // A failing accept that is not an interruption (descriptor limit, memory) would
            // spin: give the system a moment.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        {
            const std::lock_guard<std::mutex> guard(client_lock_);
            client_.store(client);
        }
        // A stop that came between accept and publication found no client to shut down.
        Served served = Served::next_client;
        if (!stop_.load() && peer_is_ours(client)) served = serve(client, context);
        drop_client();
        if (served == Served::quit) break;
    }

    {
        const std::lock_guard<std::mutex> guard(client_lock_);
        listener_.store(-1);
        ::close(listener);
    }
    return true;
}

void TcpDebugServer::stop() {
    stop_.store(true);
    // Under the lock `run` closes with, so neither handle can be closed (and its number reused)
    // in between. Before `run` has published its listener this finds none; `run` then sees
    // the flag before it first waits in accept.
    const std::lock_guard<std::mutex> guard(client_lock_);
    const int client = client_.load();
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    const int listener = listener_.load();
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
}

void TcpDebugServer::drop_client() {
    const std::lock_guard<std::mutex> guard(client_lock_);
    const int client = client_.exchange(-1);
    if (client >= 0) ::close(client);
}

TcpDebugServer::Served TcpDebugServer::serve(int client, const Context& context) {
    std::string pending;
    std::string reply;
    char buffer[kReceiveBytes];
    for (;;) {
        const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return Served::next_client;
        pending.append(buffer, static_cast<std::size_t>(received));

        std::size_t consumed = 0;
        for (std::size_t newline; (newline = pending.find('\n', consumed)) != std::string::npos;
             consumed = newline + 1) {
            std::size_t length = newline - consumed;
            if (length > 0 && pending[consumed + length - 1] == '\r') --length;
            const std::string line = pending.substr(consumed, length);
            if (looks_like_http(line)) {
                std::fprintf(stderr, "tcp_debug_server: refused an HTTP request\n");
                return Served::next_client;
            }
            reply.clear();
            bool quit = false;
            if (!context.pre_dispatch || !context.pre_dispatch(line, reply)) {
                dispatch(context, line, reply, quit, reply_limit_);
            } else if (reply.size() > reply_limit_) {
                emit_error(reply, "reply too large");
            }
            reply.push_back('\n');
            if (!send_all(client, reply.data(), reply.size())) return Served::next_client;
            if (quit) return Served::quit;
        }
        pending.erase(0, consumed);
        if (pending.size() > kMaxPendingBytes) {
            (void)send_all(client, kLineTooLong, sizeof kLineTooLong - 1);
            return Served::next_client;
        }
    }
}

}  // namespace vantle::debug
