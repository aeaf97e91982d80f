// The device state of one console as a flat, tag-less stream: memories, bus latches, I/O
// registers and their hidden latches, sound, cartridge save memory, clock, GPIO port, picture
// timing and the two visible frames. Equal device states give byte-identical streams; linked
// consoles and netplay hash, save and exchange them. Same build on both ends only.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/types.h"
#include "gba/simulation_archive.h"

namespace gba {

class GbaBus;
class GbaPpu;

// Appends the console's stream. Throws std::invalid_argument when the console cannot be
// streamed (an active gyro, solar sensor, ROM page mapper or shadow mixer, view margins, a
// clock off the emulated clock) or holds a state that would not load back.
void append_device_state(SimulationArchive<false>& archive, const GbaBus& bus, const GbaPpu& ppu);
std::vector<u8> save_device_state(const GbaBus& bus, const GbaPpu& ppu);
// The length of the console's stream, known before it is written.
std::size_t device_state_size(const GbaBus& bus);

// True only when `stream` was exactly one valid stream. Fields are stored as they are read and
// nothing is restored on failure: after false the console must be discarded or loaded again.
bool load_device_state(GbaBus& bus, GbaPpu& ppu, std::span<const u8> stream);

}  // namespace gba
