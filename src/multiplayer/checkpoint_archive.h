// The paired checkpoint archive "GBCA": an agreed tick and session state with their identity,
// checked by a SHA-1 of the state and one of the whole file. Written by a staged, flushed and
// renamed file so that a failed store leaves the previous file as it was; read back from regular
// files only, without blocking on anything else. Any thread; the staging counter is atomic.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "multiplayer/netplay_host.h"

namespace vantle {

inline constexpr u32 kCheckpointStateBound = 0x800000;
inline constexpr u64 kCheckpointArchiveMax = kCheckpointStateBound + 1100;
inline constexpr u32 kCheckpointStagingNames = 16;

// Throws std::invalid_argument "state vector exceeds bound" for a state or identity too long.
std::vector<u8> gba_encode_checkpoint_archive(std::string_view identity, const GbaConfirmedCheckpoint& checkpoint);

// False with the failure's text in *error (when given); the checkpoint is then untouched.
bool gba_decode_checkpoint_archive(std::span<const u8> bytes, std::string_view identity,
                                   GbaConfirmedCheckpoint& checkpoint, std::string* error = nullptr);
bool gba_load_checkpoint_archive(const std::string& path, std::string_view identity,
                                 GbaConfirmedCheckpoint& checkpoint, std::string* error = nullptr);

// Stages `archive` beside `path` under an unused name, forces it to the device and renames it
// over the target, then forces the directory.
bool gba_store_checkpoint_archive(std::span<const u8> archive, const std::string& path, std::string* error = nullptr);

}  // namespace vantle
