// The netplay host's own cost per tick: the link program on two consoles natively through the
// host as the rollback driver calls it (snap_save, publish, run_tick, digest_master), against a
// second session of the same consoles that only runs its frames, alternating tick by tick on one
// core. Prints the host's cost beyond run_frame, its parts, and the peak RSS with the snapshot
// ring full.
//
//   netplay_host_bench ROM --bios F [--frames N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "gba/digest.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/netplay_host.h"
#include "runtime/runtime.h"
#include "session_boot.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_kib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Totals {
    double host_tick = 0, bare_tick = 0, save = 0, digest = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const SessionOptions o = parse_session_options("netplay_host_bench", "ROM --bios F [--frames N]", argc, argv, 600);
    std::vector<u8> rom;
    gba::GbaBios bios;
    load_image_and_bios("netplay_host_bench", o.rom, o.bios, rom, bios);
    try {
        const std::string identity = gba::sha1(rom.data(), rom.size()).hex();
        vantle::GbaMultiplayerSession hosted(two_linked_consoles(identity));
        vantle::GbaMultiplayerSession bare(two_linked_consoles(identity));
        for (auto* s : {&hosted, &bare})
            for (const auto& m : s->instances()) boot_console(*m, rom, bios, false);
        vantle::set_active_bus(nullptr);
        vantle::set_active_ppu(nullptr);
        runtime_refresh_region_floor();
        vantle::GbaNetplayHost host(hosted);
        const TarnRbDriverCallbacks t = host.callbacks();
        const long rss_before = peak_rss_kib();
        const u16 rows[] = {0, 0};
        TarnRbFrame frames[2] = {};
        Totals sum;
        u32 master = 0;
        for (u32 tick = 0; tick < o.frames; ++tick) {
            for (int order = 0; order < 2; ++order) {
                if ((order == 0) == (tick % 2 == 0)) {
                    const auto start = Clock::now();
                    if (!t.snap_save(t.user, tick)) throw std::runtime_error("snap_save refused: " + host.error);
                    sum.save += ms_since(start);
                    for (auto& f : frames) f = TarnRbFrame{tick, 0, 0, 0, 1, 0, 0, 0, {}};
                    t.publish(t.user, tick, frames, 2, 0);
                    if (!t.run_tick(t.user, tick)) throw std::runtime_error("run_tick refused: " + host.error);
                    const auto digest_start = Clock::now();
                    master = t.digest_master(t.user);
                    sum.digest += ms_since(digest_start);
                    sum.host_tick += ms_since(start);
                } else {
                    const auto start = Clock::now();
                    bare.run_frame(rows);
                    sum.bare_tick += ms_since(start);
                }
            }
        }
        const double n = static_cast<double>(o.frames);
        const bool same = master == bare.state_hash();
        std::printf("ticks=%llu host_tick_ms=%.3f run_frame_ms=%.3f host_cost_ms=%.3f snap_save_ms=%.3f "
                    "digest_master_ms=%.3f serialisations=%llu ring=%u peak_rss_kib=%ld rss_before_ring_kib=%ld "
                    "states_equal=%s\n",
                    static_cast<unsigned long long>(o.frames), sum.host_tick / n, sum.bare_tick / n,
                    (sum.host_tick - sum.bare_tick) / n, sum.save / n, sum.digest / n,
                    static_cast<unsigned long long>(host.state_serialisations()),
                    static_cast<unsigned>(host.snapshot_ticks().size()), peak_rss_kib(), rss_before,
                    same ? "yes" : "no");
        return same ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "netplay_host_bench: %s\n", e.what());
        return 1;
    }
}
