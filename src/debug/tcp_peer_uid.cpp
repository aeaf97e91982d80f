/*
 * Finds which user owns the far end of a loopback connection. `peer_uid` gets the peer's address
 * and port from the connected socket, reads the kernel's TCP table into a string and passes both
 * to `socket_owner_in_table`. That search looks for the peer's endpoint in the local column,
 * because a loopback peer's socket has a row of its own in the same table. A peer that is not
 * IPv4, a table that cannot be opened or an endpoint without a row gives no uid.
 */
#include "debug/tcp_peer_uid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

namespace vantle::debug {

namespace {

// Runs of blanks count as one separator, so padding adds no empty fields and column numbers hold.
// The views point into `row`.
std::vector<std::string_view> fields_of(std::string_view row) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < row.size()) {
        while (i < row.size() && (row[i] == ' ' || row[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < row.size() && row[i] != ' ' && row[i] != '\t') ++i;
        if (i > start) fields.push_back(row.substr(start, i - start));
    }
    return fields;
}

// The whole text must be a number that fits T: "12x", an empty text and an overflow all fail.
template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel prints the network-order word, then the port.
bool endpoint_matches(std::string_view field, u32 address, u16 port) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    // The port is hexadecimal, so 1F90 is 8080.
    u32 table_address = 0;
    u16 table_port = 0;
    return parse_number(field.substr(0, colon), table_address, 16) &&
           parse_number(field.substr(colon + 1), table_port, 16) && table_address == address && table_port == port;
}

std::string read_proc_file(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both stop here, keeping what was read so far.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<u32> socket_owner_in_table(std::string_view table, u32 address, u16 port) {
    std::size_t start = table.find('\n');  // the first row names the columns
    // `start` sits on the newline before the row. A last row without a newline is still examined,
    // then `end` is npos and the loop stops.
    while (start != std::string_view::npos && start < table.size()) {
        const std::size_t end = table.find('\n', start + 1);
        const std::string_view row =
            table.substr(start + 1, (end == std::string_view::npos ? table.size() : end) - start - 1);
        const std::vector<std::string_view> fields = fields_of(row);
        u32 uid = 0;
        // Counting from zero, column 1 is the local endpoint and column 7 the uid. Rows too short
        // to have a uid are skipped.
        if (fields.size() > 7 && endpoint_matches(fields[1], address, port) && parse_number(fields[7], uid, 10)) {
            return uid;
        }
        start = end;
    }
    return std::nullopt;
}

std::optional<u32> peer_uid(int connected_socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(connected_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    // The temporary string lives until the call returns, and the result is a number, so no view
    // outlives the text.
    return socket_owner_in_table(read_proc_file("/proc/net/tcp"), peer.sin_addr.s_addr, ntohs(peer.sin_port));
}

}  // namespace vantle::debug
