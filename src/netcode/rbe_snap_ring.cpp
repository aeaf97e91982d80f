// The snapshot ring: linear scans over at most 512 slots, blocks handed over by pointer and
// released with free. When full, a new tick takes the slot of the lowest stored tick (unsigned).
#include "netcode/rbe_snap_ring.h"

#include "netcode/tarn_os.h"

#include <cstdlib>

namespace {

// An all-zero Slot is a free one, the state both calloc and release leave behind. in_use is kept
// apart from tick because 0 is a valid tick.
struct Slot {
    uint32_t in_use;
    uint32_t tick;
    void* data;
    uint64_t size;
};

// Leaves the ring's count alone, so callers adjust it themselves. A free slot may be passed too,
// since free accepts null.
void release(Slot& slot) {
    std::free(slot.data);
    slot = Slot{};
}

}  // namespace

// count equals the number of slots in use, and cursor is where the search for a free slot starts.
// depth is at least 1, which keeps the modulo steps defined.
struct RbeSnapRing {
    Slot* slots;
    uint32_t depth;
    uint32_t count;
    uint32_t cursor;
};

namespace {

// Answers null for a null ring, which has, peek, load and drop_tick rely on instead of testing the
// ring themselves.
Slot* find(const RbeSnapRing* ring, uint32_t tick) {
    if (ring == nullptr) return nullptr;
    for (uint32_t i = 0; i < ring->depth; ++i)
        if (ring->slots[i].in_use && ring->slots[i].tick == tick) return &ring->slots[i];
    return nullptr;
}

// The index of the in-use slot whose tick is lowest (highest with want_lowest false); depth when none.
uint32_t extreme_slot(const RbeSnapRing* ring, bool want_lowest) {
    // depth is one past the last index, so it serves as the "none in use" answer that callers
    // compare against.
    uint32_t best = ring->depth;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        if (!ring->slots[i].in_use) continue;
        if (best == ring->depth) {
            best = i;
            continue;
        }
        uint32_t t = ring->slots[i].tick;
        if (want_lowest ? t < ring->slots[best].tick : t > ring->slots[best].tick) best = i;
    }
    return best;
}

// Overwrites the slot without freeing what it held, so the index must be free or its block already
// released. The cursor wraps: at depth 40, filling index 39 sets it to 0.
void put(RbeSnapRing* ring, uint32_t index, uint32_t tick, void* block, size_t size) {
    ring->slots[index] = Slot{1, tick, block, size};
    ring->cursor = (index + 1) % ring->depth;
}

}  // namespace

extern "C" {

RbeSnapRing* rbe_snap_ring_create(uint32_t depth) {
    if (depth == 0) depth = RBE_SNAP_RING_DEFAULT_DEPTH;
    if (depth > RBE_SNAP_RING_MAX_DEPTH) depth = RBE_SNAP_RING_MAX_DEPTH;
    auto* ring = static_cast<RbeSnapRing*>(std::calloc(1, sizeof(RbeSnapRing)));
    if (ring == nullptr) return nullptr;
    ring->slots = static_cast<Slot*>(std::calloc(depth, sizeof(Slot)));
    if (ring->slots == nullptr) {
        std::free(ring);
        return nullptr;
    }
    ring->depth = depth;
    return ring;
}

void rbe_snap_ring_destroy(RbeSnapRing* ring) {
    if (ring == nullptr) return;
    // The blocks must go first, as the slot array holds the only pointers the ring has to them.
    rbe_snap_ring_clear(ring);
    std::free(ring->slots);
    std::free(ring);
}

void rbe_snap_ring_clear(RbeSnapRing* ring) {
    if (ring == nullptr) return;
    for (uint32_t i = 0; i < ring->depth; ++i) release(ring->slots[i]);
    ring->count = 0;
    ring->cursor = 0;
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring) { return ring == nullptr ? 0 : ring->depth; }

uint32_t rbe_snap_ring_count(const RbeSnapRing* ring) { return ring == nullptr ? 0 : ring->count; }

int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick) { return find(ring, tick) != nullptr ? 1 : 0; }

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, void* block, size_t size) {
    if (ring == nullptr || block == nullptr || size == 0) return 0;
    // A tick is stored at most once: a second store swaps the block in place, leaving count and
    // cursor as they were.
    if (Slot* same = find(ring, tick)) {
        std::free(same->data);
        same->data = block;
        same->size = size;
        return 1;
    }
    // Drops can leave holes anywhere, so the scan goes once round from the cursor. At depth 4 with
    // cursor 3, it tries slots 3, 0, 1, 2.
    if (ring->count < ring->depth) {
        for (uint32_t step = 0; step < ring->depth; ++step) {
            uint32_t index = (ring->cursor + step) % ring->depth;
            if (ring->slots[index].in_use) continue;
            put(ring, index, tick, block, size);
            ++ring->count;
            return 1;
        }
    }
    // The new tick is not compared with the stored ones. With 10, 11 and 12 in a full ring of
    // depth 3, storing 13 evicts 10, and so does storing 5. count stays at depth.
    uint32_t victim = extreme_slot(ring, true);
    if (victim == ring->depth) {
        std::free(block);
        return 0;
    }
    std::free(ring->slots[victim].data);
    put(ring, victim, tick, block, size);
    return 1;
}

// The block remains the ring's: the pointer is good only until that tick is replaced, evicted,
// dropped or cleared. A miss sets size to 0.
const void* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, size_t* size) {
    const Slot* slot = find(ring, tick);
    if (size != nullptr) *size = slot == nullptr ? 0 : static_cast<size_t>(slot->size);
    return slot == nullptr ? nullptr : slot->data;
}

int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* callbacks) {
    if (ring == nullptr || callbacks == nullptr || callbacks->serialize == nullptr) return 0;
    void* block = nullptr;
    size_t size = 0;
    if (!callbacks->serialize(callbacks->user, tick, &block, &size)) return 0;
    if (block == nullptr || size == 0) {
        // A serializer that reports success with nothing to keep hands nothing over.
        std::free(block);
        return 0;
    }
    // The ring, block and size have passed store's checks by now, so the block is either kept or
    // freed there.
    return rbe_snap_ring_store(ring, tick, block, size);
}

int rbe_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* callbacks) {
    if (callbacks == nullptr || callbacks->deserialize == nullptr) return 0;
    const Slot* slot = find(ring, tick);
    if (slot == nullptr || slot->data == nullptr || slot->size == 0) return 0;
    // The snapshot stays in the ring, so the same tick can be loaded again. A 0 from the callback
    // looks the same as a missing tick.
    return callbacks->deserialize(callbacks->user, tick, slot->data, static_cast<size_t>(slot->size));
}

int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick) {
    Slot* slot = find(ring, tick);
    if (slot == nullptr) return 0;
    release(*slot);
    if (ring->count > 0) --ring->count;
    return 1;
}

// The given tick itself survives: with 10 to 13 stored, dropping after 11 frees 12 and 13 and
// returns 2. The cursor stays put, as store searches for the holes.
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick) {
    if (ring == nullptr) return 0;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        if (!ring->slots[i].in_use || ring->slots[i].tick <= tick) continue;
        release(ring->slots[i]);
        if (ring->count > 0) --ring->count;
        ++dropped;
    }
    return dropped;
}

// A stored tick 0 gives the same answer as an empty ring; the count tells them apart.
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring) {
    if (ring == nullptr) return 0;
    uint32_t index = extreme_slot(ring, true);
    return index == ring->depth ? 0 : ring->slots[index].tick;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring) {
    if (ring == nullptr) return 0;
    uint32_t index = extreme_slot(ring, false);
    return index == ring->depth ? 0 : ring->slots[index].tick;
}

int64_t rbe_mono_ms(void) { return static_cast<int64_t>(tarn_os_monotonic_ms()); }

}  // extern "C"
