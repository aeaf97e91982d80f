// Wires one console's units together: the I/O block's picture unit and DMA bus, the bus's
// BIOS, and the picture unit's views of the console memories. Called once by whoever builds a
// console (the session, the headless runner, fixtures), before it runs.
#pragma once

#include "gba/picture_memory.h"

namespace gba {

class GbaBios;
class GbaBus;
class GbaPpu;

// The bus's I/O register file, VRAM, OAM and palette RAM as the picture unit reads them.
PictureMemory picture_memory_of(const GbaBus& bus);

// `bios` may be null: the bus keeps the BIOS it has.
void wire_console(GbaBus& bus, GbaPpu& ppu, const GbaBios* bios = nullptr);

}  // namespace gba
