/*
 * Turns a command line into options, loads the cartridge and BIOS images, and sets up consoles for
 * the session programs. Bad arguments or unreadable images end the process with status 2, so
 * callers get only usable results. boot_console works through the process-wide active bus, PPU and
 * g_cpu, so consoles have to be booted one at a time.
 */
#include "session_boot.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/file_read.h"
#include "gba/cart_header.h"
#include "gba/console_wiring.h"
#include "multiplayer/interpreted_console.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

extern "C" {
// Present when a generated BIOS is linked in: the SHA-1 of the image it was generated from.
[[gnu::weak]] const char* vantle_generated_bios_sha1(void);
}

SessionOptions parse_session_options(const char* program, const char* usage, int argc, char** argv, u64 frames) {
    const auto fail = [&](const std::string& message) {
        std::fprintf(stderr, "%s: %s\nusage: %s\n", program, message.c_str(), usage);
        std::exit(2);
    };
    SessionOptions o;
    o.frames = frames;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` onto the value, so the loop's own increment then passes it: after `--budget 5`
        // the next argument read is the one behind the 5. It relies on `fail` not returning.
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--interp") o.interp = true;
        else if (arg == "--link-check") o.link_check = true;
        else if (arg == "--lookahead") o.lookahead = true;
        else if (arg == "--budget") o.budget = static_cast<u32>(std::strtoul(value(), nullptr, 10));
        else if (arg == "--bios") o.bios = value();
        else if (arg == "--frames") o.frames = std::strtoull(value(), nullptr, 10);
        else if (!arg.empty() && arg[0] != '-' && o.rom.empty()) o.rom = arg;
        else fail("unknown option " + arg);
    }
    // strtoull gives 0 for text without a number, so `--frames x` is refused here too.
    if (o.rom.empty() || o.bios.empty() || o.frames == 0) fail("missing ROM, BIOS or frames");
    return o;
}

vantle::GbaSessionConfig two_linked_consoles(const std::string& identity) {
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

void boot_console(vantle::GbaInstance& m, const std::vector<u8>& rom, const gba::GbaBios& bios, bool interp) {
    m.bus->set_rom(rom.data(), rom.size());
    gba::wire_console(*m.bus, *m.ppu, &bios);
    vantle::set_active_bus(m.bus.get());
    vantle::set_active_ppu(m.ppu.get());
    // g_cpu is shared by all consoles. It is cleared, set to the state after the BIOS with the
    // entry at 0x08000000, and only then captured into this console's context; an earlier capture
    // would miss the boot state.
    g_cpu = {};
    gba::bios_hle_boot_skip(0x08000000);
    vantle::runtime_capture_arm_context(m.context);
    if (interp) m.context.dispatch_filter = &vantle::interpreted_console_dispatch;
}

void load_image_and_bios(const char* program, const std::string& rom_path, const std::string& bios_path,
                         std::vector<u8>& rom, gba::GbaBios& bios) {
    const auto fail = [program](const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", program, message.c_str());
        std::exit(2);
    };
    if (fileio::read_whole_file(rom_path, rom) != fileio::ReadResult::Ok) fail("cannot read ROM " + rom_path);
    if (!gba::parse_rom(rom.data(), rom.size()).valid) fail("invalid ROM header: " + rom_path);
    std::string error;
    if (!bios.load_from_file(bios_path, "", &error)) fail("cannot load the BIOS image: " + error);
    // The weak symbol's address is null when no generated BIOS is linked in, so it has to be
    // tested before the call.
    if (vantle_generated_bios_sha1 != nullptr && bios.sha1_hex != vantle_generated_bios_sha1())
        fail("the BIOS image is not the generated BIOS");
}
