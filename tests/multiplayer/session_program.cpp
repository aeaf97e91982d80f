/*
 * Reads a test cartridge and the open BIOS into memory and starts every console of a session on
 * them. The consoles are set up in turn through the process-wide active bus, PPU and g_cpu. Each
 * context captures its state before the next round overwrites it.
 */
#include "session_program.h"

#include <filesystem>
#include <stdexcept>

#include "common/file_read.h"
#include "gba/console_wiring.h"
#include "gba/digest.h"
#include "multiplayer/interpreted_console.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace {

constexpr const char* kOpenBiosPath = VANTLE_TESTROMS_DIR "/open-bios/bios.bin";

}  // namespace

bool open_bios_present() { return std::filesystem::exists(kOpenBiosPath); }

SessionProgram::SessionProgram(const std::string& image) {
    const std::string path = std::string(VANTLE_GBA_PROGRAM_DIR) + "/" + image;
    if (fileio::read_whole_file(path, rom) != fileio::ReadResult::Ok) throw std::runtime_error("no " + path);
    std::string error;
    if (!bios.load_from_file(kOpenBiosPath, "", &error))
        throw std::runtime_error(error);
    identity = gba::sha1(rom.data(), rom.size()).hex();
}

void boot_interpreted(vantle::GbaMultiplayerSession& session, const SessionProgram& program) {
    for (const auto& m : session.instances()) {
        m->bus->set_rom(program.rom.data(), program.rom.size(), program.identity);
        gba::wire_console(*m->bus, *m->ppu, &program.bios);
        vantle::set_active_bus(m->bus.get());
        vantle::set_active_ppu(m->ppu.get());
        g_cpu = {};
        gba::bios_hle_boot_skip(0x08000000);
        vantle::runtime_capture_arm_context(m->context);
        m->context.dispatch_filter = &vantle::interpreted_console_dispatch;
    }
    // The loop leaves the last console's bus and PPU active; clearing them keeps the globals from
    // pointing into a session that may be destroyed first.
    vantle::set_active_bus(nullptr);
    vantle::set_active_ppu(nullptr);
}
