/*
 * Wraps the POSIX socket calls so that callers see plain descriptors, lengths and IPv4 endpoints.
 * Sockets never block on receive; a caller that wants to sleep polls first and then reads.
 * Addresses and ports inside sockaddr_in stay in network byte order throughout.
 */
#include "online/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zorazoriz {

int udp_open() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Resetting the caller's descriptor to -1 makes a second call harmless and lets "socket < 0" mean
// closed.
void udp_close(int& socket) {
    if (socket >= 0) ::close(socket);
    socket = -1;
}

// The lookup may block while the name is resolved. The result is copied out before the list is
// freed.
bool udp_resolve(const std::string& host, const std::string& port, sockaddr_in& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    bool ok = found->ai_addrlen >= sizeof address && found->ai_addr->sa_family == AF_INET;
    if (ok) std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    return ok;
}

bool udp_wait_readable(int socket, int milliseconds) {
    pollfd entry{socket, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

void udp_send(int socket, const sockaddr_in& to, const u8* data, size_t length) {
    // Send errors are the loss a datagram protocol expects.
    (void)::sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Zero is a valid result, an empty datagram; only a negative one means nothing was read. Bytes
// beyond capacity are lost.
long udp_receive(int socket, u8* buffer, size_t capacity, sockaddr_in& from) {
    socklen_t from_length = sizeof from;
    std::memset(&from, 0, sizeof from);
    const ssize_t got = ::recvfrom(socket, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0 || from_length != sizeof from || from.sin_family != AF_INET) return -1;
    return static_cast<long>(got);
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

sockaddr_in loopback_endpoint(u16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace zorazoriz
