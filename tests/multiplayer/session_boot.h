// Two consoles of one session on one cable, booted on one image as the BIOS leaves them: what
// the session programs of this folder share.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "gba/bios.h"
#include "multiplayer/gba_instance.h"
#include "multiplayer/session_config.h"

// The programs' command line: ROM --bios F [--frames N] [--interp] [--lookahead] [--budget B]
// [--link-check]. Exits with status 2, the reason and `usage` on standard error when it is
// malformed or misses the ROM, the BIOS or a frame count.
struct SessionOptions {
    std::string rom, bios;
    bool interp = false;
    bool link_check = false;
    bool lookahead = false;
    u32 budget = 0;
    u64 frames = 60;
};
SessionOptions parse_session_options(const char* program, const char* usage, int argc, char** argv, u64 frames);

// Two machines of `identity`, both on the one cable, one seat each.
vantle::GbaSessionConfig two_linked_consoles(const std::string& identity);

// The cartridge started as the BIOS leaves it, with the BIOS there for its calls; with
// `interp` the console runs through the interpreted-console filter.
void boot_console(vantle::GbaInstance& m, const std::vector<u8>& rom, const gba::GbaBios& bios, bool interp);

// Loads the image and the BIOS (which must be the generated one when a generated BIOS is
// linked in); exits with status 2 and the reason on standard error when either fails.
void load_image_and_bios(const char* program, const std::string& rom_path, const std::string& bios_path,
                         std::vector<u8>& rom, gba::GbaBios& bios);
