// Hash confirmation: the watermark moves only past ticks both sides noted equal, and the stale-gap
// heal jumps only a true gap followed by nothing but matches.
#include "netcode/tarn_hash_confirm.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The record is 7 KiB: one per test on the heap.
std::unique_ptr<TarnHashConfirm> fresh() {
    auto hc = std::make_unique<TarnHashConfirm>();
    tarn_hc_reset(hc.get());
    return hc;
}

uint32_t digest_of(uint32_t tick) { return tick * 2654435761u + 1; }

void note_both(TarnHashConfirm* hc, uint32_t tick, uint32_t peer_digest) {
    tarn_hc_note_local(hc, tick, digest_of(tick));
    tarn_hc_note_peer(hc, tick, peer_digest);
}

void note_match(TarnHashConfirm* hc, uint32_t tick) { note_both(hc, tick, digest_of(tick)); }

TEST(hash_confirm, OutOfOrderNotesConfirmTheRunOnceTheGapFills) {
    auto hc = fresh();
    for (uint32_t t : {3u, 1u, 2u}) note_match(hc.get(), t);
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 0u);
    EXPECT_EQ(tarn_hc_confirm_through(hc.get(), 0), 0); // nothing confirmed yet, not even tick 0
    tarn_hc_note_peer(hc.get(), 0, digest_of(0));
    EXPECT_EQ(tarn_hc_confirm_through(hc.get(), 0), 0); // the local digest of 0 is still missing
    tarn_hc_note_local(hc.get(), 0, digest_of(0));
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 3u);
    EXPECT_EQ(tarn_hc_confirm_through(hc.get(), 3), 1);
    EXPECT_EQ(tarn_hc_confirm_through(hc.get(), 4), 0);
}

TEST(hash_confirm, ADifferingDigestStopsConfirmationUntilPrimed) {
    auto hc = fresh();
    for (uint32_t t = 0; t <= 2; ++t) note_match(hc.get(), t);
    note_both(hc.get(), 3, 0xBAD);
    for (uint32_t t = 4; t <= 6; ++t) note_match(hc.get(), t);
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 2u);
    uint32_t tick = 0, local = 0, peer = 0;
    ASSERT_EQ(tarn_hc_peek_mismatch(hc.get(), &tick, &local, &peer), 1);
    EXPECT_EQ(tick, 3u);
    EXPECT_EQ(local, digest_of(3));
    EXPECT_EQ(peer, 0xBADu);
    EXPECT_EQ(tarn_hc_heal_stale_gap(hc.get()), 0); // a mismatch is no gap
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 2u);

    tarn_hc_prime_after(hc.get(), 6);
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 6u);
    EXPECT_EQ(tarn_hc_peek_mismatch(hc.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(tarn_hc_local_digest(hc.get(), 5, nullptr), 0); // priming forgets the old digests
    note_match(hc.get(), 7);
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 7u);
}

TEST(hash_confirm, APeerDigest128TicksNewerReplacesAWaitingPosition) {
    auto hc = fresh();
    tarn_hc_prime_after(hc.get(), 4);
    tarn_hc_note_peer(hc.get(), 5, digest_of(5));
    tarn_hc_note_peer(hc.get(), 5 + 128, 0x1234);
    tarn_hc_note_local(hc.get(), 5, digest_of(5));
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 4u);
    EXPECT_EQ(tarn_hc_peer_digest(hc.get(), 5, nullptr), 0);
    uint32_t d = 0;
    ASSERT_EQ(tarn_hc_peer_digest(hc.get(), 5 + 128, &d), 1);
    EXPECT_EQ(d, 0x1234u);
    ASSERT_EQ(tarn_hc_local_digest(hc.get(), 5, &d), 1);
    EXPECT_EQ(d, digest_of(5));
}

TEST(hash_confirm, PrimingConfirmsEverythingUpToTheTick) {
    struct Case {
        const char* what;
        uint32_t primed;
        uint32_t asked;
        int expect;
    };
    const Case kCases[] = {
        {"the tick itself", 100, 100, 1},
        {"earlier ticks", 100, 0, 1},
        {"the next tick", 100, 101, 0},
        {"tick 0", 0, 0, 1},
        {"the last tick", 0xFFFFFFFFu, 0xFFFFFFFFu, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto hc = fresh();
        tarn_hc_prime_after(hc.get(), c.primed);
        EXPECT_EQ(tarn_hc_confirm_through(hc.get(), c.asked), c.expect);
        EXPECT_EQ(tarn_hc_resolved_through(hc.get()), c.primed);
    }
    // Past the last tick there is no next one: nothing moves or wraps.
    auto hc = fresh();
    tarn_hc_prime_after(hc.get(), 0xFFFFFFFFu);
    note_match(hc.get(), 0);
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 0xFFFFFFFFu);
    EXPECT_EQ(tarn_hc_heal_stale_gap(hc.get()), 0);
    EXPECT_EQ(tarn_hc_peek_mismatch(hc.get(), nullptr, nullptr, nullptr), 0);
}

TEST(hash_confirm, StaleGapHeal) {
    struct Case {
        const char* what;
        bool local_at_gap;   // tick 10's local digest is in (no peer digest)
        bool reuse_gap;      // ...and then tick 138's local digest takes its position
        uint32_t bad_tick;   // a mismatch beyond the gap, 0 for none
        int healed;
        uint32_t through;
    };
    const Case kCases[] = {
        {"a gap, then matches: healed to the highest", false, false, 0, 1, 13},
        {"a gap, then one mismatch: not healed", false, false, 12, 0, 9},
        {"the gap's local digest is in: no gap", true, false, 0, 0, 9},
        {"until tick 138's local digest reuses the position", true, true, 0, 1, 13},
        {"reused, but a mismatch beyond", true, true, 11, 0, 9},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto hc = fresh();
        tarn_hc_prime_after(hc.get(), 9);
        note_match(hc.get(), 5); // behind the watermark: never looked at
        if (c.local_at_gap) tarn_hc_note_local(hc.get(), 10, digest_of(10));
        for (uint32_t t = 11; t <= 13; ++t) note_both(hc.get(), t, t == c.bad_tick ? 0xBAD : digest_of(t));
        if (c.reuse_gap) tarn_hc_note_local(hc.get(), 138, digest_of(138));
        EXPECT_EQ(tarn_hc_heal_stale_gap(hc.get()), c.healed);
        EXPECT_EQ(tarn_hc_resolved_through(hc.get()), c.through);
    }
    auto hc = fresh();
    note_match(hc.get(), 3); // nothing confirmed yet: no heal
    EXPECT_EQ(tarn_hc_heal_stale_gap(hc.get()), 0);
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 0u);
    tarn_hc_prime_after(hc.get(), 9); // a gap with nothing after it: no heal
    EXPECT_EQ(tarn_hc_heal_stale_gap(hc.get()), 0);
}

TEST(hash_confirm, SeveralPeersPerTick) {
    auto hc = fresh();
    tarn_hc_set_peer_mask(hc.get(), 0x106); // slots 1 and 2; the high bits are cut
    EXPECT_EQ(tarn_hc_peer_mask(hc.get()), 0x06u);
    tarn_hc_note_local(hc.get(), 0, digest_of(0));
    tarn_hc_note_peer_from(hc.get(), 1, 0, digest_of(0));
    tarn_hc_note_peer_from(hc.get(), 3, 0, digest_of(0)); // outside the mask
    EXPECT_EQ(tarn_hc_confirm_through(hc.get(), 0), 0);
    tarn_hc_note_peer_from(hc.get(), 2, 0, digest_of(0));
    EXPECT_EQ(tarn_hc_confirm_through(hc.get(), 0), 1);

    tarn_hc_note_local(hc.get(), 1, digest_of(1));
    tarn_hc_note_peer_from(hc.get(), 1, 1, digest_of(1));
    tarn_hc_note_peer_from(hc.get(), 2, 1, 0xBAD);
    EXPECT_EQ(tarn_hc_resolved_through(hc.get()), 0u);
    uint32_t tick = 0, peer = 0;
    ASSERT_EQ(tarn_hc_peek_mismatch(hc.get(), &tick, nullptr, &peer), 1);
    EXPECT_EQ(tick, 1u);
    EXPECT_EQ(peer, 0xBADu); // the first peer that differs from this side, not the lowest slot

    tarn_hc_reset(hc.get());
    EXPECT_EQ(tarn_hc_peer_mask(hc.get()), 0x06u);
    tarn_hc_set_peer_mask(hc.get(), 0);
    tarn_hc_note_local(hc.get(), 0, 7);
    tarn_hc_note_peer_from(hc.get(), 5, 0, 7); // no mask: a single peer
    EXPECT_EQ(tarn_hc_confirm_through(hc.get(), 0), 1);
}

TEST(hash_confirm, NullRecord) {
    tarn_hc_reset(nullptr);
    tarn_hc_prime_after(nullptr, 1);
    tarn_hc_note_local(nullptr, 0, 0);
    tarn_hc_note_peer(nullptr, 0, 0);
    tarn_hc_note_peer_from(nullptr, 0, 0, 0);
    tarn_hc_set_peer_mask(nullptr, 1);
    EXPECT_EQ(tarn_hc_peer_mask(nullptr), 0u);
    EXPECT_EQ(tarn_hc_resolved_through(nullptr), 0u);
    EXPECT_EQ(tarn_hc_confirm_through(nullptr, 0), 0);
    EXPECT_EQ(tarn_hc_local_digest(nullptr, 0, nullptr), 0);
    EXPECT_EQ(tarn_hc_peer_digest(nullptr, 0, nullptr), 0);
    EXPECT_EQ(tarn_hc_peek_mismatch(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(tarn_hc_heal_stale_gap(nullptr), 0);
}

}  // namespace
