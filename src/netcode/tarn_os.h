/* The netcode's only door to the operating system: one IPv4 UDP socket API, the clocks, a sleep,
 * a readiness poll, the random source and host:port text. Everything above it is plain code over
 * records. Used from the one thread that pumps the sessions; the once-only set-ups are unlocked. */
#ifndef TARN_OS_H
#define TARN_OS_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A socket as a 64-bit handle; all ones is the invalid handle. */
typedef uint64_t TarnSocket;
#define TARN_INVALID_SOCKET UINT64_MAX

/* The platform's 16-byte IPv4 socket address (family, port and address in network order). */
typedef struct sockaddr_in TarnSockAddr;

int tarn_os_startup(void);
int tarn_os_socket_valid(TarnSocket socket);
TarnSocket tarn_os_socket_create_dgram(void);
void tarn_os_socket_destroy(TarnSocket* socket);
int tarn_os_setsockopt_reuseaddr(TarnSocket socket, int flag);
int tarn_os_setsockopt_broadcast(TarnSocket socket, int flag);
int tarn_os_setsockopt_recvbuf(TarnSocket socket, int bytes);
int tarn_os_bind(TarnSocket socket, const TarnSockAddr* address);
int tarn_os_set_nonblocking(TarnSocket socket);

/* One datagram: its length, or -1. *would_block is 0 unless nothing was waiting. A datagram longer
 * than the capacity is an error (-1, flag 0), never a silently cut one. */
int tarn_os_recvfrom(TarnSocket socket, void* buffer, size_t capacity, TarnSockAddr* from, int* would_block);
int tarn_os_sendto(TarnSocket socket, const void* data, size_t length, const TarnSockAddr* to);

uint64_t tarn_os_wall_ms(void);
uint64_t tarn_os_monotonic_ms(void); /* the same time base as rbe_mono_ms */
/* Test seam: moves the monotonic clock (and so every liveness age) by delta ms from now on. */
void tarn_os_test_shift_monotonic_ms(int64_t delta_ms);
void tarn_os_sleep_micros(uint32_t micros);
/* 1 when readable (or hang-up/error), 0 on time-out, -1 for the invalid handle or a failed poll. */
int tarn_os_poll_recv(TarnSocket socket, int timeout_ms);
int tarn_os_last_error(void);
int tarn_os_random_bytes(void* buffer, size_t length);

/* "host:port", split at the last colon; an empty host becomes "0.0.0.0"; the port is decimal
 * digits only, 0..65535. */
int tarn_os_parse_hostport(const char* text, char* host, size_t host_size, uint16_t* port);
/* "", "0.0.0.0" and dotted IPv4 text resolve directly; other names go through the resolver. */
int tarn_os_resolve_sockaddr(const char* host, uint16_t port, TarnSockAddr* out);
/* How many times the name resolver was consulted in this process (a seam for tests). */
uint64_t tarn_os_name_lookups(void);

/* 1 when two addresses denote the same peer (family, port and address). */
int tarn_os_same_addr(const TarnSockAddr* a, const TarnSockAddr* b);

#ifdef __cplusplus
}
#endif

#endif
