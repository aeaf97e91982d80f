// The game layer's patch of the cartridge image before the console is built, wrapped with the
// checks the session relies on: the 192-byte header comes out unchanged, the digest that names
// the running image is recomputed when the image changed, and an image announced as a compiled
// native program must match exactly one usable catalogue entry with a valid save namespace.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "session/run_options.h"

namespace vantle::mod_rom_data_internal {

inline constexpr std::size_t kCartridgeHeaderBytes = 192;

// `sha1` names the image as read and, on success, as prepared. `chosen` (when given) receives
// the catalogue entry a code-3 result selected, else null. Errors go to `error` when given.
bool prepare(const RunOptions& options, std::vector<u8>& image, std::string* sha1, std::string* error = nullptr,
             const ModNativeProgramProfile** chosen = nullptr);

}  // namespace vantle::mod_rom_data_internal
