// Writing and loading the device-state stream of a console with 128 KiB flash: linked consoles
// and netplay hash and exchange these streams every few frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "gba/bus.h"
#include "gba/device_state.h"
#include "gba/ppu.h"

namespace {

// Times saving and loading of a device-state stream. Both benchmarks build this console with the
// same clock arguments, 128 KiB flash and patterned EWRAM; the save loop serialises one console
// repeatedly, while the load loop feeds one saved stream into a second console.
struct FlashConsole {
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    std::unique_ptr<gba::GbaPpu> ppu = std::make_unique<gba::GbaPpu>();

    FlashConsole() {
        bus->rtc.set_emulated_clock(0, 0);
        bus->save.configure_flash(131'072);
        // The cast keeps the low byte, so i = 20 stores 260 - 256 = 4, and the pattern repeats
        // every 256 bytes.
        for (u32 i = 0; i < sizeof bus->ewram; ++i) bus->ewram[i] = static_cast<u8>(i * 13);
    }
};

void BM_SaveDeviceState(benchmark::State& state) {
    FlashConsole c;
    for (auto _ : state) {
        std::vector<u8> stream = gba::save_device_state(*c.bus, *c.ppu);
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 766'579);
}
BENCHMARK(BM_SaveDeviceState)->Unit(benchmark::kMicrosecond);

void BM_LoadDeviceState(benchmark::State& state) {
    FlashConsole source;
    const std::vector<u8> stream = gba::save_device_state(*source.bus, *source.ppu);
    // One target takes every load, so from the second iteration on it is overwriting state it
    // already loaded.
    FlashConsole target;
    for (auto _ : state) {
        const bool ok = gba::load_device_state(*target.bus, *target.ppu, stream);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("stream refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_LoadDeviceState)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
