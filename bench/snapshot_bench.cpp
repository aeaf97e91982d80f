// Cost of one save state's console records: writing the five records (bus, I/O, sound, save
// memory with a 128 KiB flash, picture unit) into a fresh writer, and reading them back into a
// console, as a state slot, the suspend autosave, a rewind point or a replay checkpoint does on
// the emulation thread.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/snapshot_stream.h"
#include "gba/bus.h"
#include "gba/ppu.h"

namespace {

struct Console {
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    std::unique_ptr<gba::GbaPpu> ppu = std::make_unique<gba::GbaPpu>();

    Console() {
        bus->save.configure_flash(2 * gba::GbaSave::kFlashBankBytes);
        bus->rtc.set_emulated_clock(0, 0);
    }

    void save(vantle::debug::SnapshotWriter& w) const {
        bus->serialize(w);
        bus->io.serialize(w);
        bus->audio.serialize(w);
        bus->save.serialize(w);
        ppu->serialize(w);
    }

    bool load(vantle::debug::SnapshotReader& r) {
        bus->deserialize(r);
        bus->io.deserialize(r);
        bus->refresh_waitstates();
        bus->audio.deserialize(r);
        bus->save.deserialize(r);
        ppu->deserialize(r);
        return r.ok && r.remaining() == 0;
    }
};

void BM_SaveRecords(benchmark::State& state) {
    Console console;
    for (auto _ : state) {
        vantle::debug::SnapshotWriter w;
        console.save(w);
        benchmark::DoNotOptimize(w.data.data());
    }
}
BENCHMARK(BM_SaveRecords)->Unit(benchmark::kMicrosecond);

void BM_LoadRecords(benchmark::State& state) {
    Console source;
    vantle::debug::SnapshotWriter w;
    source.save(w);
    Console target;
    for (auto _ : state) {
        vantle::debug::SnapshotReader r(w.data.data(), w.data.size());
        if (!target.load(r)) state.SkipWithError("records refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.data.size()));
}
BENCHMARK(BM_LoadRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
