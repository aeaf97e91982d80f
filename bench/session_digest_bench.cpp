// The session digest over a two-console session state's size and over 16 MiB, whole and as the
// three part digests: netplay digests the session state after every confirmed frame.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "multiplayer/session_digest.h"

namespace {

std::vector<u8> seeded_bytes(std::size_t count) {
    std::mt19937_64 random(0xD16E57);
    std::vector<u8> out(count);
    for (std::size_t i = 0; i + 8 <= count; i += 8) {
        const u64 w = random();
        for (int b = 0; b < 8; ++b) out[i + b] = static_cast<u8>(w >> (8 * b));
    }
    return out;
}

void BM_SessionDigest(benchmark::State& state) {
    const std::vector<u8> data = seeded_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vantle::session_digest(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Two consoles' device states with 64 KiB save memory each, and a cartridge-sized input.
BENCHMARK(BM_SessionDigest)->Arg(1'402'000)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_SessionDigestParts(benchmark::State& state) {
    const std::vector<u8> blob = seeded_bytes(1'402'000);
    const vantle::GbaSessionStateLayout layout{120, 701'100, 1'401'950};
    for (auto _ : state) benchmark::DoNotOptimize(vantle::session_digest_parts(blob, layout));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blob.size()));
}
BENCHMARK(BM_SessionDigestParts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
