// Mutated real states fed to a live console: bit flips, cuts, changed lengths and moved
// sections. No input may crash or trip the sanitizers; a refusal leaves the machine as it was,
// and an accepted state saves and loads again to the same bytes. VANTLE_FUZZ_SECONDS sets how
// long it runs (30 s unless told).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "state_fixture.h"

namespace {

using state_test::Bytes;
using state_test::Container;

void put32(Bytes& b, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Offsets of each section's length field in a container.
std::vector<std::size_t> length_fields(const Bytes& state) {
    std::vector<std::size_t> out;
    std::size_t at = 52;
    while (at + 8 <= state.size()) {
        out.push_back(at + 4);
        const std::uint32_t length = state[at + 4] | state[at + 5] << 8 | state[at + 6] << 16 |
                                     std::uint32_t(state[at + 7]) << 24;
        at += 8 + length;
    }
    return out;
}

Bytes mutate(const Bytes& state, std::mt19937_64& random) {
    Bytes out = state;
    switch (random() % 5) {
        case 0:  // a few bit flips, often in the header and the small sections
            for (int flips = 1 + static_cast<int>(random() % 4); flips-- > 0;) {
                const std::size_t at = random() % 2 ? random() % std::min<std::size_t>(out.size(), 400) : random() % out.size();
                out[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            }
            break;
        case 1: out.resize(random() % out.size()); break;
        case 2: {
            const auto fields = length_fields(out);
            const std::size_t field = fields[random() % fields.size()];
            const std::uint32_t old = out[field] | out[field + 1] << 8 | out[field + 2] << 16 |
                                      std::uint32_t(out[field + 3]) << 24;
            const std::int64_t delta = static_cast<std::int64_t>(random() % 9) - 4;
            put32(out, field, static_cast<std::uint32_t>(static_cast<std::int64_t>(old) + delta));
            break;
        }
        case 3: {  // sections moved, dropped or doubled
            Container c = Container::parse(state);
            const std::size_t a = random() % c.sections.size();
            const std::size_t b = random() % c.sections.size();
            switch (random() % 3) {
                case 0: std::swap(c.sections[a], c.sections[b]); break;
                case 1: c.sections.erase(c.sections.begin() + static_cast<std::ptrdiff_t>(a)); break;
                default: c.sections.push_back(c.sections[a]); break;
            }
            out = c.bytes();
            break;
        }
        default: {  // one section's payload resized
            Container c = Container::parse(state);
            Bytes& payload = c.sections[random() % c.sections.size()].second;
            payload.resize(random() % 2 ? payload.size() + 1 + random() % 8 : random() % (payload.size() + 1));
            out = c.bytes();
            break;
        }
    }
    return out;
}

TEST(SaveStateFuzz, MutatedStatesAreRefusedCleanlyOrLoadWhole) {
    REQUIRE_OPEN_BIOS();
    const char* env = std::getenv("VANTLE_FUZZ_SECONDS");
    const double seconds = env != nullptr ? std::atof(env) : 30.0;
    state_test::Machine m;
    m.run(30);
    const Bytes seed_state = m.save();
    m.run(3);
    std::mt19937_64 random(20261219);
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int refused = 0, accepted = 0;
    std::string hash = m.hash();
    while (std::chrono::steady_clock::now() < stop) {
        const Bytes input = mutate(seed_state, random);
        std::string error;
        if (!vantle::debug::load_state_bytes(input.data(), input.size(), m.context(), &error)) {
            ++refused;
            ASSERT_FALSE(error.empty());
            ASSERT_EQ(m.hash(), hash) << error;
            continue;
        }
        ++accepted;
        const Bytes saved = m.save();
        ASSERT_TRUE(vantle::debug::load_state_bytes(saved.data(), saved.size(), m.context(), &error)) << error;
        hash = m.hash();
        ASSERT_EQ(hash, state_test::state_hash(saved));
    }
    std::printf("fuzz: %d refused, %d accepted\n", refused, accepted);
    EXPECT_GT(refused, 0);
}

}  // namespace
