// Seeded random guests on four adapters: no sanitizer report, and every state they reach
// (all clocks equal) saves a blob its own loader accepts. Then seeded mutations of such
// blobs: a load answers true or false, a refused load changes nothing, and an accepted blob
// saves back to the same bytes.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "wireless_random_guest.h"

namespace {

using Blob = std::vector<u8>;

constexpr u64 kWordsPerSeed = 100000;
constexpr u32 kSeeds[] = {1, 2, 3};

TEST(GbaWirelessInvariant, RandomGuestsOnlyReachStatesTheLoaderAccepts) {
    for (u32 seed : kSeeds) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        WirelessFixture f(4);
        RandomWirelessGuest guest(f, seed);
        gba::GbaWirelessDomain check(4);
        u64 associated = 0;
        u64 delivered = 0;
        u64 signalled = 0;
        for (u64 step = 1; guest.words() < kWordsPerSeed; ++step) {
            guest.step();
            std::string error;
            if (!check.load_state(f.domain.save_state(), &error)) {
                ADD_FAILURE() << "step " << step << ": " << error;
                break;
            }
            for (u64 i = 0; i < 4; ++i) {
                const gba::GbaWirelessDomain::Port& p = f.port(i);
                associated += p.child() ? 1 : 0;
                delivered += p.child() && p.recv_length > 0 ? 1 : 0;
                signalled += p.event_sent ? 1 : 0;
            }
        }
        // The guest reached the states worth checking.
        EXPECT_GT(associated, 0u);
        EXPECT_GT(delivered, 0u);
        EXPECT_GT(signalled, 0u);
    }
}

// Real blobs from a random guest's run, a few hundred steps apart.
std::vector<Blob> sample_blobs(u32 seed) {
    WirelessFixture f(4);
    RandomWirelessGuest guest(f, seed);
    std::vector<Blob> blobs;
    for (u32 step = 1; blobs.size() < 64; ++step) {
        guest.step();
        if (step % 397 == 0) blobs.push_back(f.domain.save_state());
    }
    return blobs;
}

Blob mutate(const std::vector<Blob>& blobs, std::mt19937& rng) {
    Blob b = blobs[rng() % blobs.size()];
    const auto offset = [&] { return rng() % b.size(); };
    switch (rng() % 6) {
    case 0:
        for (u32 k = 1 + rng() % 8; k-- > 0;) b[offset()] = static_cast<u8>(rng());
        break;
    case 1: {
        static constexpr u8 kEdges[] = {0, 1, 2, 3, 4, 5, 16, 17, 87, 88, 0x7F, 0xFF};
        b[offset()] = kEdges[rng() % sizeof kEdges];
        break;
    }
    case 2: b.resize(rng() % b.size()); break;
    case 3:
        for (u32 k = 1 + rng() % 4; k-- > 0;) b.push_back(static_cast<u8>(rng()));
        break;
    case 4: {
        // A stretch of another blob at the same place.
        const Blob& other = blobs[rng() % blobs.size()];
        const u64 at = offset();
        for (u64 k = at; k < b.size() && k < at + 1 + rng() % 64; ++k) b[k] = other[k];
        break;
    }
    default: b[offset()] ^= static_cast<u8>(1u << (rng() % 8)); break;
    }
    return b;
}

TEST(GbaWirelessStateFuzz, MutatedBlobsLoadExactlyOrChangeNothing) {
    const std::set<std::string> messages = {
        "truncated simulation state",     "simulation state identity mismatch", "invalid state boolean",
        "invalid wireless adapter state", "invalid RFU child slot",             "inconsistent RFU association",
        "inconsistent RFU child association", "trailing RFU state data",
    };
    for (u32 seed : kSeeds) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const std::vector<Blob> blobs = sample_blobs(seed + 100);
        const Blob fresh = gba::GbaWirelessDomain(4).save_state();
        std::mt19937 rng(seed);
        u64 accepted = 0;
        for (u32 n = 0; n < 3000; ++n) {
            const Blob blob = mutate(blobs, rng);
            gba::GbaWirelessDomain target(4);
            std::string error;
            if (target.load_state(blob, &error)) {
                ++accepted;
                ASSERT_EQ(target.save_state(), blob) << "mutation " << n;
            } else {
                ASSERT_TRUE(messages.count(error)) << "mutation " << n << ": " << error;
                ASSERT_EQ(target.save_state(), fresh) << "mutation " << n;
            }
        }
        EXPECT_GT(accepted, 0u);
        EXPECT_LT(accepted, 3000u);
    }
}

}  // namespace
