// The UDP socket calls of the platform layer over POSIX sockets. Linux needs no library start;
// the start-up call stays so that callers keep one sequence on every platform.
#include "netcode/tarn_os.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int s_started = 0;

int fd_of(TarnSocket socket) { return static_cast<int>(socket); }

int set_flag_option(TarnSocket socket, int option, int flag) {
    if (!tarn_os_socket_valid(socket)) return -1;
    int value = flag ? 1 : 0;
    return setsockopt(fd_of(socket), SOL_SOCKET, option, &value, sizeof value) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int tarn_os_startup(void) {
    s_started = 1;
    return 0;
}

int tarn_os_socket_valid(TarnSocket socket) {
    // A descriptor is a non-negative int; anything else in the handle is not a socket of ours.
    return socket != TARN_INVALID_SOCKET && socket <= 0x7FFFFFFFu ? 1 : 0;
}

TarnSocket tarn_os_socket_create_dgram(void) {
    if (tarn_os_startup() != 0) return TARN_INVALID_SOCKET;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return fd < 0 ? TARN_INVALID_SOCKET : static_cast<TarnSocket>(fd);
}

void tarn_os_socket_destroy(TarnSocket* socket) {
    if (socket == nullptr || !tarn_os_socket_valid(*socket)) return;
    ::close(fd_of(*socket));
    *socket = TARN_INVALID_SOCKET;
}

int tarn_os_setsockopt_reuseaddr(TarnSocket socket, int flag) { return set_flag_option(socket, SO_REUSEADDR, flag); }

int tarn_os_setsockopt_broadcast(TarnSocket socket, int flag) { return set_flag_option(socket, SO_BROADCAST, flag); }

int tarn_os_setsockopt_recvbuf(TarnSocket socket, int bytes) {
    if (!tarn_os_socket_valid(socket)) return -1;
    return setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 0 : -1;
}

int tarn_os_bind(TarnSocket socket, const TarnSockAddr* address) {
    if (!tarn_os_socket_valid(socket) || address == nullptr) return -1;
    return ::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0 ? 0 : -1;
}

int tarn_os_set_nonblocking(TarnSocket socket) {
    if (!tarn_os_socket_valid(socket)) return -1;
    int flags = fcntl(fd_of(socket), F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd_of(socket), F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int tarn_os_recvfrom(TarnSocket socket, void* buffer, size_t capacity, TarnSockAddr* from, int* would_block) {
    if (would_block != nullptr) *would_block = 0;
    if (!tarn_os_socket_valid(socket) || (buffer == nullptr && capacity > 0)) return -1;
    TarnSockAddr sender{};
    socklen_t sender_size = sizeof sender;
    // MSG_TRUNC makes the call report the datagram's real length, so that an over-long one is an
    // error as on Winsock rather than a silently cut datagram.
    ssize_t got;
    do {
        got = ::recvfrom(fd_of(socket), buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender),
                         &sender_size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (would_block != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) *would_block = 1;
        return -1;
    }
    if (static_cast<size_t>(got) > capacity) {
        errno = EMSGSIZE;
        return -1;
    }
    if (from != nullptr) *from = sender;
    return static_cast<int>(got);
}

int tarn_os_sendto(TarnSocket socket, const void* data, size_t length, const TarnSockAddr* to) {
    if (!tarn_os_socket_valid(socket) || to == nullptr || (data == nullptr && length > 0)) return -1;
    ssize_t sent;
    do {
        sent = ::sendto(fd_of(socket), data, length, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int tarn_os_poll_recv(TarnSocket socket, int timeout_ms) {
    if (!tarn_os_socket_valid(socket)) return -1;
    pollfd entry{};
    entry.fd = fd_of(socket);
    entry.events = POLLIN;
    int ready = ::poll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    return (entry.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 ? 1 : 0;
}

int tarn_os_last_error(void) { return errno; }

}  // extern "C"
