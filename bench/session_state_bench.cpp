// The session state of two consoles on bench_cpu.gba padded to 16 MiB, as a rollback uses it:
// save_state and its digest (into a new blob, into a kept buffer, digested while written),
// load_state (all consoles drawn, one undrawn), and the image set on a fresh console with the
// kept answers of the image's searches (sound driver, clock) against searching it.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_read.h"
#include "gba/bios.h"
#include "gba/console_wiring.h"
#include "gba/digest.h"
#include "gba/mp2k.h"
#include "multiplayer/multiplayer_session.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime.h"

namespace {

struct Image {
    std::vector<u8> rom;
    gba::GbaBios bios;
    std::string identity;

    Image() {
        const std::string path = std::string(VANTLE_GBA_PROGRAM_DIR) + "/bench_cpu.gba";
        if (fileio::read_whole_file(path, rom) != fileio::ReadResult::Ok) throw std::runtime_error("no " + path);
        rom.resize(16u << 20, 0xFF);
        std::string error;
        if (!bios.load_from_file(std::string(VANTLE_TESTROMS_DIR) + "/open-bios/bios.bin", "", &error))
            throw std::runtime_error(error);
        identity = gba::sha1(rom.data(), rom.size()).hex();
    }
};

const Image& image() {
    static const Image i;
    return i;
}

// Two consoles with the cartridge and the BIOS, started as the BIOS leaves them.
vantle::GbaMultiplayerSession& session() {
    static vantle::GbaMultiplayerSession* s = [] {
        vantle::GbaSessionConfig c;
        vantle::GbaLinkGroup link;
        for (u32 id = 0; id < 2; ++id) {
            c.machines.push_back({id, "bench_cpu", image().identity, 0});
            link.machine_ids.push_back(id);
            c.seats.push_back(id);
        }
        c.links.push_back(link);
        auto* made = new vantle::GbaMultiplayerSession(std::move(c));
        for (const auto& m : made->instances()) {
            m->bus->set_rom(image().rom.data(), image().rom.size(), image().identity);
            gba::wire_console(*m->bus, *m->ppu, &image().bios);
            vantle::set_active_bus(m->bus.get());
            vantle::set_active_ppu(m->ppu.get());
            g_cpu = {};
            gba::bios_hle_boot_skip(0x08000000);
            vantle::runtime_capture_arm_context(m->context);
        }
        vantle::set_active_bus(nullptr);
        vantle::set_active_ppu(nullptr);
        return made;
    }();
    return *s;
}

void BM_SaveStateAndDigest(benchmark::State& state) {
    vantle::GbaMultiplayerSession& s = session();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<u8> blob = s.save_state();
        benchmark::DoNotOptimize(vantle::GbaMultiplayerSession::state_digest(blob));
        bytes = blob.size();
    }
    state.counters["blob_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveStateAndDigest)->Unit(benchmark::kMicrosecond);

// The same into one kept buffer, as the host serialises its current state every tick.
void BM_SaveStateIntoAndDigest(benchmark::State& state) {
    vantle::GbaMultiplayerSession& s = session();
    std::vector<u8> blob;
    for (auto _ : state) {
        s.save_state_into(blob);
        benchmark::DoNotOptimize(vantle::GbaMultiplayerSession::state_digest(blob));
    }
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_SaveStateIntoAndDigest)->Unit(benchmark::kMicrosecond);

// The same with the digest taken while the blob is written, as the host does.
void BM_SaveStateAndDigestInto(benchmark::State& state) {
    vantle::GbaMultiplayerSession& s = session();
    std::vector<u8> blob;
    for (auto _ : state) benchmark::DoNotOptimize(s.save_state_and_digest_into(blob));
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_SaveStateAndDigestInto)->Unit(benchmark::kMicrosecond);

void BM_LoadState(benchmark::State& state) {
    vantle::GbaMultiplayerSession& s = session();
    const std::vector<u8> blob = s.save_state();
    std::string error;
    for (auto _ : state)
        if (!s.load_state(blob, &error)) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_LoadState)->Unit(benchmark::kMicrosecond);

// The same with the second console undrawn (rasterization off), as netplay runs the remote
// player's console: every load leaves its frames blank.
void BM_LoadStateUndrawn(benchmark::State& state) {
    vantle::GbaMultiplayerSession& s = session();
    s.instances()[1]->ppu->set_rasterization_enabled(false);
    const std::vector<u8> blob = s.save_state();
    std::string error;
    for (auto _ : state)
        if (!s.load_state(blob, &error)) state.SkipWithError(error.c_str());
    s.instances()[1]->ppu->set_rasterization_enabled(true);
}
BENCHMARK(BM_LoadStateUndrawn)->Unit(benchmark::kMicrosecond);

// set_rom on a fresh console as a load does it, and as it would searching the image.
void BM_SetRomKeptScan(benchmark::State& state) {
    const gba::GbaCartridgeScan scan = std::make_unique<gba::GbaBus>()->scan_cartridge(image().rom.data(), image().rom.size(), {});
    for (auto _ : state) {
        state.PauseTiming();
        auto bus = std::make_unique<gba::GbaBus>();
        state.ResumeTiming();
        bus->set_rom(image().rom.data(), image().rom.size(), image().identity, scan);
        state.PauseTiming();
        bus.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SetRomKeptScan)->Unit(benchmark::kMicrosecond);

void BM_SetRomScanning(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bus = std::make_unique<gba::GbaBus>();
        state.ResumeTiming();
        bus->set_rom(image().rom.data(), image().rom.size(), image().identity);
        state.PauseTiming();
        bus.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SetRomScanning)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
