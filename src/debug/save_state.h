// Save states: the tagged "GBAS" container that holds one running console, and the state
// files on disk that hold exactly one container each.
//
// Every function that takes an error text replaces its contents with the message of a failure
// and leaves it alone on success; callers pass an empty text for each call (or null).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace vantle::debug {

class ModStateRegistry;

// What one save or load needs; every pointer is borrowed. `bus` and `ppu` are required.
struct SnapshotContext {
    gba::GbaBus* bus = nullptr;
    gba::GbaPpu* ppu = nullptr;
    const char* rom_sha1 = nullptr;      // 40 hex characters; null or empty: no ROM check
    const char* alt_rom_sha1 = nullptr;  // a second identity a load accepts; never written
    std::uint64_t* step_count = nullptr;
    std::uint64_t* cycle_count = nullptr;
    std::uint64_t* frame_count = nullptr;
    ModStateRegistry* mod_registry = nullptr;
};

inline constexpr std::uint32_t kGbasVersion = 6;

// The live machine as a container; `out` is replaced only on success, its storage reused.
bool save_state_bytes(std::vector<std::uint8_t>* out, const SnapshotContext& context, std::string* error);
// All or nothing: a refused state leaves the machine, the runtime and the counters as they were.
// The live machine is copied aside while the state is applied; `rollback`, when given, holds that
// copy in its own storage, so that a caller loading often (rewind) reuses it.
bool load_state_bytes(const std::uint8_t* data, std::size_t size, const SnapshotContext& context,
                      std::string* error, std::vector<std::uint8_t>* rollback = nullptr);

// The largest file load_state reads: a container with every device section and a full mod
// catalog fits well below it, so anything larger is not a state this build wrote.
inline constexpr std::uint64_t kLargestStateFile = std::uint64_t{129} << 20;

// A state file is written under path + ".tmp", forced to the device and moved over `path`;
// the target never holds a partly written state.
bool save_state(const char* path, const SnapshotContext& context, std::string* error);
bool load_state(const char* path, const SnapshotContext& context, std::string* error);

}  // namespace vantle::debug
