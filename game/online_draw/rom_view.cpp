/*
 * Keeps one shared ROM view, pointed at the active bus's image or emptied when there is no bus.
 */
#include "online_draw/rom_view.h"

#include "gba/bus.h"
#include "runtime/runtime_internal.h"

namespace qel::online {

RomView& rom() {
    static RomView value;
    return value;
}

void refresh_rom() {
    const gba::GbaBus* bus = vantle::active_bus();
    rom() = bus != nullptr ? RomView{bus->rom_data, bus->rom_size} : RomView{};
}

}  // namespace qel::online
