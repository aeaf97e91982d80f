// Loopback sockets for the netcode tests: bound to port 0 and read back, so that tests running
// side by side never share a port.
#pragma once

#include "netcode/tarn_os.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace netcode_test {

inline TarnSockAddr loopback(const char* ip, uint16_t port) {
    TarnSockAddr a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline uint16_t bound_port(TarnSocket s) {
    TarnSockAddr a{};
    socklen_t size = sizeof a;
    getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// A non-blocking UDP socket bound to ip:0.
struct UdpSocket {
    TarnSocket fd = TARN_INVALID_SOCKET;
    TarnSockAddr address{};

    explicit UdpSocket(const char* ip = "127.0.0.1") {
        fd = tarn_os_socket_create_dgram();
        TarnSockAddr bind_to = loopback(ip, 0);
        if (tarn_os_bind(fd, &bind_to) != 0 || tarn_os_set_nonblocking(fd) != 0) tarn_os_socket_destroy(&fd);
        address = loopback(ip, bound_port(fd));
    }
    ~UdpSocket() { tarn_os_socket_destroy(&fd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::string text() const { return std::string(inet_ntoa(address.sin_addr)) + ":" + std::to_string(ntohs(address.sin_port)); }
    int send_to(const TarnSockAddr& to, const void* data, size_t length) const {
        return tarn_os_sendto(fd, data, length, &to);
    }
    // Waits up to 500 ms for one datagram; -1 when none came.
    int receive(void* buffer, size_t capacity, TarnSockAddr* from = nullptr) const {
        if (tarn_os_poll_recv(fd, 500) != 1) return -1;
        int would_block = 0;
        return tarn_os_recvfrom(fd, buffer, capacity, from, &would_block);
    }
};

}  // namespace netcode_test
