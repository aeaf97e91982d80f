// A test program's cartridge image with the open BIOS, read once, and the sessions that start
// it on every console as the BIOS leaves it, with the interpreted-console filter.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "gba/bios.h"
#include "multiplayer/multiplayer_session.h"

struct SessionProgram {
    std::vector<u8> rom;
    gba::GbaBios bios;
    std::string identity;  // the image's SHA-1

    // `image` names a file of the test programs' folder; throws std::runtime_error when it or
    // the BIOS cannot be read.
    explicit SessionProgram(const std::string& image);
};

// Whether the open BIOS of the public test folder is there (the programs boot through it).
bool open_bios_present();

// Gives every console the cartridge and the BIOS and starts it interpreted; runs nothing.
void boot_interpreted(vantle::GbaMultiplayerSession& session, const SessionProgram& program);
