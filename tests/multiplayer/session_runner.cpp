// Two consoles of one multiplayer session on one cable, both running one image started
// through a BIOS, natively (the image's and the BIOS's generated code linked in) or with the
// interpreted-console filter on both. Prints each console's end state and the session clock
// on standard output, so a native and an interpreted run can be compared line by line, and
// the speed on standard error.
//
//   <runner> ROM --bios F [--interp] [--frames N] [--link-check]
//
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

#include "common/file_read.h"
#include "gba/bios.h"
#include "gba/cart_header.h"
#include "gba/console_wiring.h"
#include "gba/digest.h"
#include "multiplayer/interpreted_console.h"
#include "multiplayer/multiplayer_session.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "link_check.h"

extern "C" {
// Present when a generated BIOS is linked in: the SHA-1 of the image it was generated from.
[[gnu::weak]] const char* vantle_generated_bios_sha1(void);
}

namespace {

struct Options {
    std::string rom, bios;
    bool interp = false;
    bool link_check = false;
    u64 frames = 60;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "session_runner: %s\n", message.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--interp") o.interp = true;
        else if (arg == "--link-check") o.link_check = true;
        else if (arg == "--bios") o.bios = value();
        else if (arg == "--frames") o.frames = std::strtoull(value(), nullptr, 10);
        else if (!arg.empty() && arg[0] != '-' && o.rom.empty()) o.rom = arg;
        else fail("unknown option " + arg);
    }
    if (o.rom.empty() || o.bios.empty() || o.frames == 0) fail("usage: ROM --bios F [--interp] [--frames N] [--link-check]");
    return o;
}

std::string digest(const u8* bytes, u64 size) { return gba::sha1(bytes, size).hex(); }

vantle::GbaSessionConfig two_consoles(const std::string& identity) {
    vantle::GbaSessionConfig c;
    vantle::GbaLinkGroup link;
    for (u32 id = 0; id < 2; ++id) {
        c.machines.push_back({id, "session_runner", identity, 0});
        link.machine_ids.push_back(id);
        c.seats.push_back(id);
    }
    c.links.push_back(link);
    return c;
}

// The cartridge started as the BIOS leaves it, with the BIOS there for its calls.
void boot(vantle::GbaInstance& m, const std::vector<u8>& rom, const gba::GbaBios& bios, bool interp) {
    m.bus->set_rom(rom.data(), rom.size());
    gba::wire_console(*m.bus, *m.ppu, &bios);
    vantle::set_active_bus(m.bus.get());
    vantle::set_active_ppu(m.ppu.get());
    g_cpu = {};
    gba::bios_hle_boot_skip(0x08000000);
    vantle::runtime_capture_arm_context(m.context);
    if (interp) m.context.dispatch_filter = &vantle::interpreted_console_dispatch;
}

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
    const Options o = parse(argc, argv);
    std::vector<u8> rom;
    if (fileio::read_whole_file(o.rom, rom) != fileio::ReadResult::Ok) fail("cannot read ROM " + o.rom);
    if (!gba::parse_rom(rom.data(), rom.size()).valid) fail("invalid ROM header: " + o.rom);
    gba::GbaBios bios;
    std::string error;
    if (!bios.load_from_file(o.bios, "", &error)) fail("cannot load the BIOS image: " + error);
    if (vantle_generated_bios_sha1 != nullptr && bios.sha1_hex != vantle_generated_bios_sha1())
        fail("the BIOS image is not the generated BIOS");
    try {
        vantle::GbaMultiplayerSession session(two_consoles(digest(rom.data(), rom.size())));
        for (const auto& m : session.instances()) boot(*m, rom, bios, o.interp);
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
        std::fprintf(stderr, "mode=%s frames=%llu seconds=%.3f fps=%.1f dispatches_per_frame=%.1f passes_per_frame=%.1f peak_rss_kib=%ld\n",
                     o.interp ? "interp" : "native", static_cast<unsigned long long>(o.frames), seconds,
                     seconds > 0 ? static_cast<double>(o.frames) / seconds : 0.0,
                     static_cast<double>(dispatches) / static_cast<double>(o.frames),
                     static_cast<double>(passes) / static_cast<double>(o.frames), usage.ru_maxrss);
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
