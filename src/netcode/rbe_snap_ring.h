/* A fixed number of machine states kept by tick for the rollback host: each slot holds one heap
 * block (from malloc) that the ring owns and frees. Used by one thread. Also the engine's own
 * monotonic millisecond clock, on the time base of tarn_os_monotonic_ms. */
#ifndef RBE_SNAP_RING_H
#define RBE_SNAP_RING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RbeSnapRing RbeSnapRing;

typedef struct RbeSnapCallbacks {
    void* user;
    /* Nonzero on success, with a malloc'd block the ring takes over. */
    int (*serialize)(void* user, uint32_t tick, void** data, size_t* size);
    /* Its result is what rbe_snap_ring_load returns. */
    int (*deserialize)(void* user, uint32_t tick, const void* data, size_t size);
} RbeSnapCallbacks;

#define RBE_SNAP_RING_DEFAULT_DEPTH 40u
#define RBE_SNAP_RING_MAX_DEPTH 512u

RbeSnapRing* rbe_snap_ring_create(uint32_t depth); /* 0 means 40; above 512 is cut to 512 */
void rbe_snap_ring_destroy(RbeSnapRing* ring);
void rbe_snap_ring_clear(RbeSnapRing* ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring);
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick);
/* 1 when stored (the ring owns the block); 0 leaves a block of size 0 or a null ring's to the caller. */
int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, void* block, size_t size);
const void* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, size_t* size);
int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* callbacks);
int rbe_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* callbacks);
int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick);
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring); /* 0 when empty */
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring); /* 0 when empty */

int64_t rbe_mono_ms(void);

#ifdef __cplusplus
}
#endif

#endif
