// Two consoles of one multiplayer session on one cable, both running one image started
// through a BIOS, natively (the image's and the BIOS's generated code linked in) or with the
// interpreted-console filter on both. Prints each console's end state and the session clock
// on standard output, so a native and an interpreted run can be compared line by line, and
// the speed on standard error.
//
//   <runner> ROM --bios F [--interp] [--frames N] [--lookahead] [--budget B] [--link-check]
//
// --lookahead switches the scheduler's look-ahead slices on, with look-ahead budget B (0 unless
// given).
// --link-check compares the link program's result words with what each console should hold
// and prints one row per word that differs.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gba/digest.h"
#include "multiplayer/multiplayer_session.h"
#include "runtime/runtime.h"
#include "link_check.h"
#include "session_boot.h"

namespace {

std::string digest(const u8* bytes, u64 size) { return gba::sha1(bytes, size).hex(); }

void print_console(const vantle::GbaInstance& m) {
    const gba::GbaBus& bus = *m.bus;
    const auto* words = reinterpret_cast<const u32*>(&m.context.cpu);
    std::printf("console%u cpu=", m.machine_id);
    for (size_t i = 0; i < sizeof m.context.cpu / 4; ++i) std::printf("%s%08X", i == 0 ? "" : " ", words[i]);
    std::printf("\nconsole%u cycles=%llu\n", m.machine_id, static_cast<unsigned long long>(m.timing.cycles));
    std::printf("console%u ewram=%s iwram=%s io=%s\n", m.machine_id, digest(bus.ewram, sizeof bus.ewram).c_str(),
                digest(bus.iwram, sizeof bus.iwram).c_str(), digest(bus.io.regs, sizeof bus.io.regs).c_str());
    std::printf("console%u results=", m.machine_id);
    for (u32 i = 0; i <= kLinkResultWords; ++i) {
        u32 w = 0;
        std::memcpy(&w, bus.ewram + 4 * i, 4);
        std::printf("%s%08X", i == 0 ? "" : " ", w);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const SessionOptions o = parse_session_options(
        "session_runner", "ROM --bios F [--interp] [--frames N] [--lookahead] [--budget B] [--link-check]", argc, argv, 60);
    std::vector<u8> rom;
    gba::GbaBios bios;
    load_image_and_bios("session_runner", o.rom, o.bios, rom, bios);
    try {
        vantle::GbaMultiplayerSession session(two_linked_consoles(digest(rom.data(), rom.size())));
        for (const auto& m : session.instances()) boot_console(*m, rom, bios, o.interp);
        session.lookahead = o.lookahead ? 1 : 0;
        session.lookahead_budget = o.budget;
        vantle::set_active_bus(nullptr);
        vantle::set_active_ppu(nullptr);
        runtime_refresh_region_floor();
        const u16 rows[] = {0, 0};
        u64 dispatches = 0, passes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (u64 f = 0; f < o.frames; ++f) {
            session.run_frame(rows);
            dispatches += session.counts().dispatches;
            passes += session.counts().passes;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "mode=%s frames=%llu seconds=%.3f fps=%.1f dispatches_per_frame=%.1f passes_per_frame=%.1f cycles_per_pass=%.2f peak_rss_kib=%ld\n",
                     o.interp ? "interp" : "native", static_cast<unsigned long long>(o.frames), seconds,
                     seconds > 0 ? static_cast<double>(o.frames) / seconds : 0.0,
                     static_cast<double>(dispatches) / static_cast<double>(o.frames),
                     static_cast<double>(passes) / static_cast<double>(o.frames),
                     passes > 0 ? static_cast<double>(session.clock()) / static_cast<double>(passes) : 0.0, usage.ru_maxrss);
        for (const auto& m : session.instances()) print_console(*m);
        std::printf("clock=%llu\n", static_cast<unsigned long long>(session.clock()));
        if (o.link_check) {
            u64 rows_differing = 0;
            for (const auto& m : session.instances()) rows_differing += link_check_print(m->machine_id, m->bus->ewram);
            std::printf("link check: %llu differing rows\n", static_cast<unsigned long long>(rows_differing));
            return rows_differing == 0 ? 0 : 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_runner: %s\n", e.what());
        return 1;
    }
    return 0;
}
