#include "gba/console_wiring.h"

#include "gba/bus.h"
#include "gba/ppu.h"

namespace gba {

PictureMemory picture_memory_of(const GbaBus& bus) {
    return {bus.io.regs, bus.vram, bus.oam, bus.palette};
}

void wire_console(GbaBus& bus, GbaPpu& ppu, const GbaBios* bios) {
    bus.io.ppu = &ppu;
    bus.io.dma_bus = &bus;
    if (bios != nullptr) bus.bios = bios;
    ppu.picture_memory = picture_memory_of(bus);
}

}  // namespace gba
