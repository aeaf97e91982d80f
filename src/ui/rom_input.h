// Reads a cartridge file the player chose and refuses, with short texts meant for the player,
// what cannot be a usable cartridge image: an unreadable or empty file, one too large to look
// at, an image larger than the cartridge space, and compressed archives, which this build cannot
// open. Used by asset resolution for specs that ask for it; any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace vantle {

inline constexpr u64 kRomInputLargestFile = 0x800'0000;   // 128 MiB, allowed
inline constexpr u64 kRomInputLargestImage = 0x200'0000;  // 32 MiB, the cartridge address space

// True with the whole file in bytes; false with bytes empty and one of the player messages in
// error. An archive is accepted only when its SHA-1 equals expected_sha1 (it is then the
// expected image itself, whatever its name or first bytes). Both outputs are cleared on entry.
bool read_rom_input(const std::string& path, const char* expected_sha1, std::vector<u8>& bytes,
                    std::string* error);

// Whether archives can be opened: never in this build.
bool rom_archives_available();

}  // namespace vantle
