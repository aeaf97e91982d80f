// Direct and hub transports over one non-blocking UDP socket. The direct side keeps to its peer;
// the hub decodes before it learns or forwards: a member's address is bound once, from its first
// valid HELLO, slot 0 (this side) is never learnt, and a datagram passes only from the address
// bound to its sender slot (START and DELAY_SYNC, which name no sender, from any bound address).
// Address reuse stays off, so that a second socket cannot share the port and take the datagrams.
#include "netcode/tarn_transport.h"

#include "netcode/tarn_proto.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kHostBytes = 128;

void clear_fields(TarnTransport* t) {
    tarn_netsim_destroy(t->simulator);
    std::memset(t, 0, sizeof *t);
    t->socket = TARN_INVALID_SOCKET;
}

void close_and_clear(TarnTransport* t) {
    if (t->mode == TARN_TRANSPORT_MODE_UDP) tarn_os_socket_destroy(&t->socket);
    clear_fields(t);
}

bool resolve_text(const char* text, TarnSockAddr* out, uint16_t* port) {
    char host[kHostBytes];
    return tarn_os_parse_hostport(text, host, sizeof host, port) == 0 && tarn_os_resolve_sockaddr(host, *port, out) == 0;
}

int bind_socket(TarnTransport* t, const char* bind_text) {
    close_and_clear(t);
    tarn_os_startup();
    TarnSockAddr local{};
    uint16_t port = 0;
    if (bind_text == nullptr || !resolve_text(bind_text, &local, &port)) return -1;
    TarnSocket s = tarn_os_socket_create_dgram();
    if (!tarn_os_socket_valid(s)) return -1;
    tarn_os_setsockopt_recvbuf(s, TARN_TRANSPORT_RECV_BUFFER_BYTES);
    if (tarn_os_bind(s, &local) != 0 || tarn_os_set_nonblocking(s) != 0) {
        tarn_os_socket_destroy(&s);
        return -1;
    }
    t->socket = s;
    t->mode = TARN_TRANSPORT_MODE_UDP;
    return 0;
}

// The hub slot bound to this address, or -1.
int bound_slot_of(const TarnTransport* t, const TarnSockAddr* from) {
    for (int slot = 1; slot < TARN_HUB_SLOTS; ++slot)
        if (t->hub_known[slot] && tarn_os_same_addr(&t->hub_address[slot], from)) return slot;
    return -1;
}

// Whether the hub lets this datagram through, binding the sender's slot on its first HELLO.
bool hub_admits(TarnTransport* t, const uint8_t* data, size_t length, const TarnSockAddr* from) {
    TarnMessage message;
    if (tarn_proto_decode(data, length, t->hub_key, &message) != 0) return false;
    if (message.session_id != t->hub_session_id) return false;
    if (message.tag == TARN_MSG_START || message.tag == TARN_MSG_DELAY_SYNC) return bound_slot_of(t, from) >= 0;
    const int slot = message.sender_slot;
    if (slot < 1 || slot >= TARN_HUB_SLOTS) return false;
    if (t->hub_known[slot]) return tarn_os_same_addr(&t->hub_address[slot], from) != 0;
    if (message.tag != TARN_MSG_HELLO || bound_slot_of(t, from) >= 0) return false;
    t->hub_address[slot] = *from;
    t->hub_known[slot] = 1;
    t->has_peer = 1;
    return true;
}

void hub_forward(const TarnTransport* t, const void* data, size_t length, const TarnSockAddr* from) {
    for (int slot = 1; slot < TARN_HUB_SLOTS; ++slot) {
        if (t->hub_known[slot] && !tarn_os_same_addr(&t->hub_address[slot], from))
            tarn_os_sendto(t->socket, data, length, &t->hub_address[slot]);
    }
}

// One datagram from the socket that this transport keeps: its length, 0 when none is waiting,
// -1 on a socket error. Strangers, refused hub traffic and over-long datagrams are read past.
int recv_raw(TarnTransport* t, void* buffer, size_t capacity, TarnSockAddr* from) {
    if (t->mode != TARN_TRANSPORT_MODE_UDP || !tarn_os_socket_valid(t->socket)) return -1;
    for (;;) {
        // Strangers read past count against the budget too, so that a flood cannot hold a pump.
        if (t->read_limit != 0 && t->reads >= t->read_limit) return 0;
        int would_block = 0;
        int n = tarn_os_recvfrom(t->socket, buffer, capacity, from, &would_block);
        if (n >= 0 || !would_block) ++t->reads;
        if (n < 0) {
            if (would_block) return 0;
            if (tarn_os_last_error() == EMSGSIZE) continue;  // longer than any message: not ours
            return -1;
        }
        if (!t->hub) {
            if (t->has_peer && !tarn_os_same_addr(from, &t->peer)) continue;
            return n;
        }
        if (!hub_admits(t, static_cast<const uint8_t*>(buffer), static_cast<size_t>(n), from)) continue;
        hub_forward(t, buffer, static_cast<size_t>(n), from);
        return n;
    }
}

void note_pending(TarnTransport* t, const TarnSockAddr* from) {
    if (t->hub || !t->learn_peer || t->has_peer) return;
    t->pending_peer = *from;
    t->pending = 1;
}

// With the simulator: every waiting datagram is offered to it; one it does not take is handed out
// at once, else the next due one.
int recv_simulated(TarnTransport* t, void* buffer, size_t capacity) {
    uint8_t scratch[TARN_NETSIM_MAX_DATAGRAM];
    TarnSockAddr from{};
    uint64_t now = tarn_os_monotonic_ms();
    tarn_netsim_heartbeat(t->simulator, now);
    int socket_result = 0;
    for (;;) {
        int n = recv_raw(t, scratch, sizeof scratch, &from);
        if (n <= 0) {
            socket_result = n;
            break;
        }
        if (tarn_netsim_hold(t->simulator, scratch, static_cast<size_t>(n), &from, now)) continue;
        if (static_cast<size_t>(n) <= capacity) {
            std::memcpy(buffer, scratch, static_cast<size_t>(n));
            note_pending(t, &from);
            return n;
        }
        break;
    }
    int due = tarn_netsim_due(t->simulator, buffer, capacity, &from, now);
    if (due > 0) {
        note_pending(t, &from);
        return due;
    }
    return socket_result < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

void tarn_transport_init(TarnTransport* transport) {
    if (transport == nullptr) return;
    std::memset(transport, 0, sizeof *transport);
    transport->socket = TARN_INVALID_SOCKET;
}

void tarn_transport_shutdown(TarnTransport* transport) {
    if (transport != nullptr) close_and_clear(transport);
}

int tarn_transport_start_lan(TarnTransport* transport, const char* bind_text, const char* peer_text) {
    if (transport == nullptr || bind_socket(transport, bind_text) != 0) return -1;
    if (peer_text == nullptr || peer_text[0] == '\0') {
        transport->learn_peer = 1;
        return 0;
    }
    uint16_t port = 0;
    if (!resolve_text(peer_text, &transport->peer, &port) || port == 0) {
        close_and_clear(transport);
        return -1;
    }
    transport->has_peer = 1;
    return 0;
}

int tarn_transport_start_lan_hub(TarnTransport* transport, const char* bind_text, uint32_t key, uint32_t session_id) {
    if (transport == nullptr || bind_socket(transport, bind_text) != 0) return -1;
    transport->hub = 1;
    transport->hub_key = key;
    transport->hub_session_id = session_id;
    return 0;
}

int tarn_transport_send(TarnTransport* transport, const void* data, size_t length) {
    if (transport == nullptr || data == nullptr || length == 0) return -1;
    if (transport->mode != TARN_TRANSPORT_MODE_UDP || !tarn_os_socket_valid(transport->socket)) return -1;
    if (!transport->hub) {
        if (!transport->has_peer) return -1;
        return tarn_os_sendto(transport->socket, data, length, &transport->peer);
    }
    int last = 0;
    for (int slot = 1; slot < TARN_HUB_SLOTS; ++slot) {
        if (!transport->hub_known[slot]) continue;
        int sent = tarn_os_sendto(transport->socket, data, length, &transport->hub_address[slot]);
        if (sent >= 0) last = sent;
    }
    return last;
}

int tarn_transport_recv(TarnTransport* transport, void* buffer, size_t capacity) {
    if (transport == nullptr || buffer == nullptr || transport->mode != TARN_TRANSPORT_MODE_UDP) return -1;
    if (!transport->simulator_tried) {
        transport->simulator_tried = 1;
        transport->simulator = tarn_netsim_create();
    }
    if (transport->simulator != nullptr) return recv_simulated(transport, buffer, capacity);
    TarnSockAddr from{};
    int n = recv_raw(transport, buffer, capacity, &from);
    if (n > 0) note_pending(transport, &from);
    return n;
}

void tarn_transport_accept_pending_peer(TarnTransport* transport) {
    if (transport == nullptr || transport->hub || !transport->learn_peer || transport->has_peer ||
        !transport->pending)
        return;
    transport->peer = transport->pending_peer;
    transport->has_peer = 1;
    transport->pending = 0;
}

}  // extern "C"
