#include "gba/bus_regions.h"

namespace gba {

const char* region_name(Region region) {
    switch (region) {
        case Region::BIOS: return "BIOS";
        case Region::EWRAM: return "EWRAM";
        case Region::IWRAM: return "IWRAM";
        case Region::IO: return "IO";
        case Region::PAL: return "PAL";
        case Region::VRAM: return "VRAM";
        case Region::OAM: return "OAM";
        case Region::ROM: return "ROM";
        case Region::SAVE: return "SAVE";
        case Region::OPENBUS: return "OPENBUS";
        case Region::UNKNOWN: return "UNKNOWN";
    }
    return "??";
}

}  // namespace gba
