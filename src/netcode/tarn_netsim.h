/* The receive-side link simulator: delays, jitters (and so reorders) and drops the datagrams this
 * side receives, repeatably from its seed, to imitate a bad link. Switched on by the environment
 * ("TARN_SIM_LATENCY_MS", "TARN_SIM_JITTER_MS", "TARN_SIM_LOSS_PCT", "TARN_SIM_SEED"); used by the
 * transport's receive on the session's thread. Times are milliseconds of tarn_os_monotonic_ms. */
#ifndef TARN_NETSIM_H
#define TARN_NETSIM_H

#include <stddef.h>
#include <stdint.h>

#include "netcode/tarn_os.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnNetSim TarnNetSim;

#define TARN_NETSIM_QUEUE 256
#define TARN_NETSIM_MAX_DATAGRAM 1200
#define TARN_NETSIM_MAX_LATENCY_MS 2000u
#define TARN_NETSIM_MAX_LOSS_PCT 90u
#define TARN_NETSIM_DEFAULT_SEED 0x5EED1234u

typedef struct TarnNetSimSettings {
    uint32_t latency_ms; /* 0..2000 */
    uint32_t jitter_ms;  /* at most the latency */
    uint32_t loss_pct;   /* 0..90 */
    uint32_t seed;       /* nonzero */
} TarnNetSimSettings;

typedef struct TarnNetSimStats {
    TarnNetSimSettings settings;
    uint64_t held;
    uint64_t dropped;
    uint64_t overflow;
    uint32_t queued;
    uint32_t peak;
} TarnNetSimStats;

/* Reads and clamps the environment, logging each clamp; 1 when the simulator is to engage. */
int tarn_netsim_settings_from_env(TarnNetSimSettings* out);
/* From the environment; null when the simulator stays off. */
TarnNetSim* tarn_netsim_create(void);
/* From settings already checked (clamped as the environment's would be); null when out of memory. */
TarnNetSim* tarn_netsim_create_with(const TarnNetSimSettings* settings, uint64_t now_ms);
void tarn_netsim_destroy(TarnNetSim* sim);

/* Offers one received datagram: 1 when the simulator took it (queued or dropped as loss), 0 when
 * the caller is to deliver it now (not a 1..1200-byte datagram, or the queue is full). */
int tarn_netsim_hold(TarnNetSim* sim, const void* data, size_t length, const TarnSockAddr* from, uint64_t now_ms);
/* The due datagram with the earliest due time: its length, or 0 when none is due (or it did not
 * fit the capacity, which drops it). */
int tarn_netsim_due(TarnNetSim* sim, void* buffer, size_t capacity, TarnSockAddr* from, uint64_t now_ms);
void tarn_netsim_heartbeat(TarnNetSim* sim, uint64_t now_ms);
void tarn_netsim_get_stats(const TarnNetSim* sim, TarnNetSimStats* out);

#ifdef __cplusplus
}
#endif

#endif
