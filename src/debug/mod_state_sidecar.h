// Mod-state sidecar slots: one file per slot key in a directory the mod names, each holding an
// identity text that must match on reading and a CRC-checked payload. A write flushes the new
// file to the device before it replaces the current one, which becomes the backup; a read falls
// back to the backup when the current file is missing or damaged.
//
// Every error text may be null; a message replaces its contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantle::debug {

inline constexpr std::size_t kMaxSlotKeyLength = 48;
inline constexpr std::size_t kMaxSidecarIdentity = 256;
inline constexpr std::size_t kMaxSidecarPayload = std::size_t{16} << 20;

// Lower-cases the key into *out when it is 1-48 of [A-Za-z0-9-_] starting with a letter or digit.
bool canonical_mod_slot_key(const std::string& key, std::string* out, std::string* error);
// *out is replaced by the slot's payload only on success.
bool read_mod_state_slot(const std::string& directory, const std::string& key, const std::string& identity,
                         std::vector<std::uint8_t>* out, std::string* error);
bool write_mod_state_slot(const std::string& directory, const std::string& key, const std::string& identity,
                          const std::vector<std::uint8_t>& payload, std::string* error);

}  // namespace vantle::debug
