// Who is on the other end of a loopback connection: the owner of the peer's socket, read from
// the kernel's table of IPv4 TCP sockets. The debug server refuses every other user.
#pragma once

#include <optional>
#include <string_view>

#include "common/types.h"

namespace vantle::debug {

// The uid of the socket whose local end is `address`:`port` (address in network byte order as
// the socket API holds it, port in host order) in a /proc/net/tcp text; none when absent.
std::optional<u32> socket_owner_in_table(std::string_view table, u32 address, u16 port);
// The uid of the peer of a connected IPv4 socket, none when it cannot be told.
std::optional<u32> peer_uid(int connected_socket);

}  // namespace vantle::debug
