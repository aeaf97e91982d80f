// Seeded mutations of real device-state streams, loaded into throw-away consoles: a load only
// ever answers true or false, and a stream that loads writes back to the same bytes. The
// iteration count is small for every run; VANTLE_STATE_FUZZ_ITERATIONS asks for more.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "device_state_fixture.h"
#include "gba/device_state_codec.h"

namespace {

constexpr std::size_t kLatches = 395'264;  // everything before is memory and always loads

u64 fuzz_iterations() {
    const char* text = std::getenv("VANTLE_STATE_FUZZ_ITERATIONS");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 150;
}

std::vector<u8> mutate(std::vector<u8> s, std::mt19937_64& rng) {
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    switch (pick(0, 5)) {
        case 0:  // a few bytes of the device fields get small values, where the range checks live
            for (std::size_t n = pick(1, 3); n > 0; --n) s[pick(kLatches, s.size() - 1)] = static_cast<u8>(pick(0, 20));
            break;
        case 1:  // any byte anywhere
            s[pick(0, s.size() - 1)] ^= static_cast<u8>(pick(1, 255));
            break;
        case 2:  // a cut
            s.resize(pick(0, s.size() - 1));
            break;
        case 3:  // a byte inserted into the device fields
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(kLatches, s.size())), static_cast<u8>(pick(0, 255)));
            break;
        case 4:  // a byte dropped from the device fields
            s.erase(s.begin() + static_cast<std::ptrdiff_t>(pick(kLatches, s.size() - 1)));
            break;
        default:  // a whole word of the latches, I/O or sound replaced
            poke_le(s, pick(kLatches, gba::kStreamAudioOffset + gba::kStreamAudioBytes - 4), rng(), 4);
            break;
    }
    return s;
}

TEST(DeviceStateFuzz, MutatedStreamsLoadOrFailCleanlyAndLoadedOnesWriteBack) {
    struct Seed {
        SaveKind kind;
        std::vector<u8> stream;
    };
    std::vector<Seed> seeds;
    for (SaveKind kind : {SaveKind::Eeprom8K, SaveKind::Flash64, SaveKind::Sram32}) {
        StreamConsole c(kind);
        mix_slots(c.bus.audio, 5);
        c.bus.audio.fifo[0].count = 3;
        c.ppu.line = 100;
        c.bus.rtc.data_length = 3;
        if (kind == SaveKind::Eeprom8K) c.bus.save.eeprom_bits = {1, 1, 0, 1};
        seeds.push_back({kind, c.save()});
    }
    std::mt19937_64 rng(0x5EEDF00Dull);
    u64 loaded = 0;
    const u64 iterations = fuzz_iterations();
    for (u64 i = 0; i < iterations; ++i) {
        const Seed& seed = seeds[i % seeds.size()];
        const std::vector<u8> stream = mutate(seed.stream, rng);
        StreamConsole target(seed.kind);
        if (!target.load(stream)) continue;
        ++loaded;
        ASSERT_EQ(target.save(), stream) << "iteration " << i;
    }
    RecordProperty("loaded", static_cast<int>(loaded));
    EXPECT_GT(loaded, 0u);
    EXPECT_LT(loaded, iterations);
}

}  // namespace
