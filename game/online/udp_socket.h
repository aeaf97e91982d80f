// The POSIX UDP calls of the room client and the relay bridge: IPv4 datagram sockets that are
// non-blocking and closed on exec, name resolution, and waiting for a datagram.
#pragma once

#include <netinet/in.h>

#include <string>

#include "common/types.h"

namespace zorazoriz {

// An IPv4 UDP socket, or -1.
int udp_open();
void udp_close(int& socket);
// The first IPv4 address of host and port (a number or a service name).
bool udp_resolve(const std::string& host, const std::string& port, sockaddr_in& address);
// Waits up to the time for a datagram; false on time-out or error.
bool udp_wait_readable(int socket, int milliseconds);
void udp_send(int socket, const sockaddr_in& to, const u8* data, size_t length);
// One pending datagram and its source, or -1 when none is pending or on an error.
long udp_receive(int socket, u8* buffer, size_t capacity, sockaddr_in& from);
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);
sockaddr_in loopback_endpoint(u16 port);

}  // namespace zorazoriz
