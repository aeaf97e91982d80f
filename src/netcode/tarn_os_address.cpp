// host:port text and IPv4 socket addresses of the platform layer.
#include "netcode/tarn_os.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// Counts resolver calls, including those that fail, because the increment comes before
// getaddrinfo.
uint64_t s_name_lookups = 0;

// Digits only: "+5", " 5" and "-1" are not ports, though strtoul would take them.
bool parse_port(const char* text, uint16_t* port) {
    if (*text == '\0') return false;
    unsigned value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10u + static_cast<unsigned>(*p - '0');
        // Checking after every digit keeps the value at 65535 or less before the next
        // multiplication, so a long digit string cannot wrap: "65536" reaches 6553, then 65536,
        // and is refused.
        if (value > 65535u) return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

extern "C" {

// "a:b:80" gives host "a:b" and port 80. A null host or zero host_size skips the host copy and
// still parses the port. On a bad port *port is untouched, but host may already be written.
int tarn_os_parse_hostport(const char* text, char* host, size_t host_size, uint16_t* port) {
    if (text == nullptr || port == nullptr) return -1;
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return -1;
    size_t host_length = static_cast<size_t>(colon - text);
    if (host != nullptr && host_size > 0) {
        if (host_length >= host_size) return -1;
        if (host_length == 0) {
            if (host_size < sizeof "0.0.0.0") return -1;
            std::memcpy(host, "0.0.0.0", sizeof "0.0.0.0");
        } else {
            std::memcpy(host, text, host_length);
            host[host_length] = '\0';
        }
    }
    uint16_t value = 0;
    if (!parse_port(colon + 1, &value)) return -1;
    *port = value;
    return 0;
}

// On failure out is still overwritten, holding the family and port with no resolved address.
int tarn_os_resolve_sockaddr(const char* host, uint16_t port, TarnSockAddr* out) {
    if (out == nullptr) return -1;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (host == nullptr || host[0] == '\0' || std::strcmp(host, "0.0.0.0") == 0) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;

    tarn_os_startup();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    char service[8];
    // The port goes in as the service so that the results carry it; the copy below replaces all of
    // out, sin_port included.
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* found = nullptr;
    ++s_name_lookups;
    if (getaddrinfo(host, service, &hints, &found) != 0) return -1;
    int result = -1;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // The first IPv4 entry wins, and the length check keeps the copy inside the entry's
        // address.
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr && entry->ai_addrlen >= sizeof *out) {
            std::memcpy(out, entry->ai_addr, sizeof *out);
            result = 0;
            break;
        }
    }
    freeaddrinfo(found);
    return result;
}

uint64_t tarn_os_name_lookups(void) { return s_name_lookups; }

// Compares field by field, so the structure's padding bytes cannot make equal peers differ. Null
// matches nothing, not even another null.
int tarn_os_same_addr(const TarnSockAddr* a, const TarnSockAddr* b) {
    if (a == nullptr || b == nullptr) return 0;
    return a->sin_family == b->sin_family && a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr
               ? 1
               : 0;
}

}  // extern "C"
