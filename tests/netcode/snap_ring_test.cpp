// The snapshot ring: ownership of the blocks, eviction of the lowest tick, the callbacks.
#include "netcode/rbe_snap_ring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Ties the C destroy call to the unique_ptr, so a ring goes away however its scope ends and the
// tests hold no cleanup code of their own.
struct RingDeleter {
    void operator()(RbeSnapRing* r) const { rbe_snap_ring_destroy(r); }
};
using Ring = std::unique_ptr<RbeSnapRing, RingDeleter>;

// The block has to come from malloc: a store that returns 1 hands it over to the ring, while after
// a refused store the caller still owns it and must free it.
void* block_of(uint32_t tick) {
    auto* b = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    *b = tick;
    return b;
}

// Stores each tick as a 4-byte block holding the tick.
Ring ring_with(uint32_t depth, std::initializer_list<uint32_t> ticks) {
    Ring ring(rbe_snap_ring_create(depth));
    for (uint32_t t : ticks) EXPECT_EQ(rbe_snap_ring_store(ring.get(), t, block_of(t), 4), 1);
    return ring;
}

// Answers 0xFFFFFFFF both for an absent tick and for a block that is not 4 bytes long, so no test
// may store that value and expect to tell it apart.
uint32_t stored_value(const RbeSnapRing* ring, uint32_t tick) {
    size_t size = 0;
    const void* b = rbe_snap_ring_peek(ring, tick, &size);
    return b != nullptr && size == 4 ? *static_cast<const uint32_t*>(b) : 0xFFFFFFFFu;
}

TEST(snap_ring, EdgeCases) {
    struct Case {
        const char* what;
        uint32_t depth;
        std::vector<uint32_t> ticks;  // stored in order
        uint32_t expect_depth;
        uint32_t expect_count;
        std::vector<uint32_t> present;
        std::vector<uint32_t> absent;
        uint32_t oldest;
        uint32_t newest;
    };
    // With depth 3, storing 13 into {10, 11, 12} drops 10. Storing 9 next drops 11, the lowest
    // tick already held, although 9 itself is lower: the incoming tick is not a candidate for
    // eviction. In the unsigned row a signed compare would see 0x80000000 as the lowest and drop
    // it instead of 1.
    const Case cases[] = {
        {"depth 0 means 40", 0, {}, 40, 0, {}, {0}, 0, 0},
        {"depth 1000 is cut to 512", 1000, {}, 512, 0, {}, {}, 0, 0},
        {"a stored tick again replaces its block", 4, {5, 5}, 4, 1, {5}, {}, 5, 5},
        {"full: 13 evicts the lowest tick 10", 3, {10, 11, 12, 13}, 3, 3, {11, 12, 13}, {10}, 11, 13},
        {"then 9 evicts 11 and is the oldest", 3, {10, 11, 12, 13, 9}, 3, 3, {9, 12, 13}, {10, 11}, 9, 13},
        {"ticks compare unsigned", 2, {0x80000000u, 1, 2}, 2, 2, {0x80000000u, 2}, {1}, 2, 0x80000000u},
        {"only tick 0: oldest 0, as when empty", 3, {0}, 3, 1, {0}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ring ring(rbe_snap_ring_create(c.depth));
        // Replacing and evicting stores also have to return 1, the same as a store into a free
        // slot.
        for (uint32_t t : c.ticks) EXPECT_EQ(rbe_snap_ring_store(ring.get(), t, block_of(t), 4), 1);
        EXPECT_EQ(rbe_snap_ring_depth(ring.get()), c.expect_depth);
        EXPECT_EQ(rbe_snap_ring_count(ring.get()), c.expect_count);
        for (uint32_t t : c.present) {
            EXPECT_EQ(rbe_snap_ring_has(ring.get(), t), 1) << t;
            EXPECT_EQ(stored_value(ring.get(), t), t);
        }
        for (uint32_t t : c.absent) EXPECT_EQ(rbe_snap_ring_has(ring.get(), t), 0) << t;
        EXPECT_EQ(rbe_snap_ring_oldest_tick(ring.get()), c.oldest);
        EXPECT_EQ(rbe_snap_ring_newest_tick(ring.get()), c.newest);
    }
}

TEST(snap_ring, ReplacingKeepsTheNewBlock) {
    Ring ring = ring_with(4, {7});
    // The value 99 differs from the tick, so reading it back proves that the second block replaced
    // the first. The ring owns it after the store, hence no free here.
    auto* newer = static_cast<uint32_t*>(std::malloc(4));
    *newer = 99;
    EXPECT_EQ(rbe_snap_ring_store(ring.get(), 7, newer, 4), 1);
    EXPECT_EQ(stored_value(ring.get(), 7), 99u);
    EXPECT_EQ(rbe_snap_ring_count(ring.get()), 1u);
}

TEST(snap_ring, Drops) {
    Ring ring = ring_with(8, {10, 11, 12, 13});
    // The given tick itself stays: 12 and 13 go, 10 and 11 remain.
    EXPECT_EQ(rbe_snap_ring_drop_after(ring.get(), 11), 2u);
    EXPECT_EQ(rbe_snap_ring_count(ring.get()), 2u);
    EXPECT_EQ(rbe_snap_ring_has(ring.get(), 12), 0);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring.get()), 11u);
    EXPECT_EQ(rbe_snap_ring_drop_tick(ring.get(), 10), 1);
    EXPECT_EQ(rbe_snap_ring_drop_tick(ring.get(), 10), 0);
    EXPECT_EQ(rbe_snap_ring_count(ring.get()), 1u);
    // Freed slots are found again.
    for (uint32_t t = 20; t < 27; ++t) EXPECT_EQ(rbe_snap_ring_store(ring.get(), t, block_of(t), 4), 1);
    EXPECT_EQ(rbe_snap_ring_count(ring.get()), 8u);
    // Tick 11 plus the seven ticks 20 to 26 fill the depth of 8 exactly, so nothing may be
    // evicted, not even 11 as the lowest.
    EXPECT_EQ(rbe_snap_ring_has(ring.get(), 11), 1);
    rbe_snap_ring_clear(ring.get());
    EXPECT_EQ(rbe_snap_ring_count(ring.get()), 0u);
    EXPECT_EQ(rbe_snap_ring_depth(ring.get()), 8u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring.get()), 0u);
}

TEST(snap_ring, RefusedBlocksStayWithTheCaller) {
    Ring ring(rbe_snap_ring_create(2));
    // A stack address makes a wrong free show up at once, since passing it to free is an error the
    // sanitizer or allocator reports.
    uint32_t on_stack = 5;
    EXPECT_EQ(rbe_snap_ring_store(ring.get(), 1, &on_stack, 0), 0) << "size 0: the block is not freed";
    EXPECT_EQ(rbe_snap_ring_store(ring.get(), 1, nullptr, 4), 0);
    void* b = block_of(1);
    EXPECT_EQ(rbe_snap_ring_store(nullptr, 1, b, 4), 0);
    std::free(b);
    EXPECT_EQ(rbe_snap_ring_count(ring.get()), 0u);
    // Starts at a value other than 0, so the check below proves that a failed peek writes the
    // size.
    size_t size = 9;
    EXPECT_EQ(rbe_snap_ring_peek(ring.get(), 1, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(rbe_snap_ring_count(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_depth(nullptr), 0u);
    rbe_snap_ring_destroy(nullptr);
}

struct Host {
    int serialize_result = 1;
    bool hand_empty = false;
    std::vector<uint32_t> loaded;

    // On failure the block is freed here and the pointer nulled, so the ring receives nothing to
    // own. With hand_empty it reports success and gives a real 1-byte block with size 0, which
    // passes to the ring for disposal.
    static int serialize(void* user, uint32_t tick, void** data, size_t* size) {
        auto* h = static_cast<Host*>(user);
        *data = h->hand_empty ? std::malloc(1) : block_of(tick);
        *size = h->hand_empty ? 0 : 4;
        if (!h->serialize_result) {
            std::free(*data);
            *data = nullptr;
        }
        return h->serialize_result;
    }
    static int deserialize(void* user, uint32_t tick, const void* data, size_t size) {
        auto* h = static_cast<Host*>(user);
        uint32_t value = 0;
        std::memcpy(&value, data, size < 4 ? size : 4);
        h->loaded.push_back(value);
        // Tick 3 gives 103, a value that cannot be mistaken for a plain 1 or 0 of the ring's own.
        return static_cast<int>(tick) + 100;
    }
};

TEST(snap_ring, SaveAndLoadThroughTheHost) {
    Host host;
    RbeSnapCallbacks cb{&host, &Host::serialize, &Host::deserialize};
    Ring ring(rbe_snap_ring_create(4));
    EXPECT_EQ(rbe_snap_ring_save(ring.get(), 3, &cb), 1);
    EXPECT_EQ(rbe_snap_ring_load(ring.get(), 3, &cb), 103) << "the host's result comes back unchanged";
    EXPECT_EQ(host.loaded, std::vector<uint32_t>{3});
    EXPECT_EQ(rbe_snap_ring_load(ring.get(), 4, &cb), 0);

    host.serialize_result = 0;
    EXPECT_EQ(rbe_snap_ring_save(ring.get(), 4, &cb), 0);
    host.serialize_result = 1;
    host.hand_empty = true;  // success with size 0: nothing stored, and the block does not leak
    EXPECT_EQ(rbe_snap_ring_save(ring.get(), 5, &cb), 0);
    // Only tick 3 is left, so neither the failed save of 4 nor the empty save of 5 took a slot.
    EXPECT_EQ(rbe_snap_ring_count(ring.get()), 1u);

    // Missing callbacks make save and load answer 0, even for tick 3, which is present.
    RbeSnapCallbacks none{&host, nullptr, nullptr};
    EXPECT_EQ(rbe_snap_ring_save(ring.get(), 6, &none), 0);
    EXPECT_EQ(rbe_snap_ring_load(ring.get(), 3, &none), 0);
    EXPECT_EQ(rbe_snap_ring_save(ring.get(), 6, nullptr), 0);
    EXPECT_EQ(rbe_snap_ring_save(nullptr, 6, &cb), 0);
}

}  // namespace
