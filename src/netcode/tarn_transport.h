/* How a session's datagrams travel: one UDP socket to one peer (direct), or one UDP socket in a
 * star where this side, slot 0, relays between the members of slots 1..7 (hub). Received
 * datagrams may pass through the link simulator. Embedded in the session; one thread. */
#ifndef TARN_TRANSPORT_H
#define TARN_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include "netcode/tarn_netsim.h"
#include "netcode/tarn_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_TRANSPORT_MODE_NONE 0
#define TARN_TRANSPORT_MODE_UDP 1
#define TARN_HUB_SLOTS 8
#define TARN_TRANSPORT_RECV_BUFFER_BYTES 262144

typedef struct TarnTransport {
    int mode;
    TarnSocket socket;
    TarnSockAddr peer;
    TarnSockAddr pending_peer; /* sender of the last datagram received while no peer is set */
    int has_peer;
    int pending;
    int learn_peer; /* direct, started without a peer: adopts the sender the session accepts */
    int hub;
    uint32_t hub_key; /* the hub forwards only datagrams of its session */
    uint32_t hub_session_id;
    int hub_known[TARN_HUB_SLOTS];
    TarnSockAddr hub_address[TARN_HUB_SLOTS]; /* bound once, from the slot's first valid HELLO */
    TarnNetSim* simulator;
    int simulator_tried;
    uint64_t reads;      /* datagrams taken from the socket, the refused and skipped ones too */
    uint64_t read_limit; /* nonzero: receive reports nothing once reads reach it (a pump's budget) */
} TarnTransport;

void tarn_transport_init(TarnTransport* transport);
void tarn_transport_shutdown(TarnTransport* transport);
/* Binds "host:port"; an absent or empty peer text learns the peer, else the peer must resolve with
 * a nonzero port. 0 or -1 (mode 0 after a failure). */
int tarn_transport_start_lan(TarnTransport* transport, const char* bind_text, const char* peer_text);
/* Binds "host:port" as the hub of the session with this key and id. */
int tarn_transport_start_lan_hub(TarnTransport* transport, const char* bind_text, uint32_t key, uint32_t session_id);
/* Bytes sent, or -1 (no peer yet, no socket, bad arguments). A hub returns the last successful
 * send to its members, 0 when none succeeded. */
int tarn_transport_send(TarnTransport* transport, const void* data, size_t length);
/* One datagram: its length, 0 when nothing is waiting, -1 on error. */
int tarn_transport_recv(TarnTransport* transport, void* buffer, size_t capacity);
void tarn_transport_accept_pending_peer(TarnTransport* transport);

#ifdef __cplusplus
}
#endif

#endif
