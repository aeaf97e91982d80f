// The start-up's blobs: "GBSV", one player's own console save and clock, and "GBSA", seat 0's
// assembly of every player's upload. Readers throw std::invalid_argument (std::runtime_error
// for trailing assembly data) with the texts the peers' messages show.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "multiplayer/gba_instance.h"

namespace vantle {

inline constexpr u64 kLatestRtcSeed = 4102444799;  // 2099-12-31 23:59:59 UTC
inline constexpr u32 kStartupSaveBound = 0x20000;
inline constexpr u32 kStartupUploadBound = 0x20800;
inline constexpr u32 kStartupAssemblyBound = 0x82800;

// The save kind configured on a console: 0 none, 1 flash, 2 SRAM, 3 EEPROM.
u8 gba_configured_save_kind(const GbaInstance& console);

std::vector<u8> gba_build_startup_upload(std::string_view identity, const GbaInstance& console, u64 seed);
// Checks the upload against the console and installs its save image and clock there.
void gba_apply_startup_upload(std::span<const u8> upload, std::string_view identity, GbaInstance& console);

std::vector<u8> gba_build_startup_assembly(std::string_view identity, const std::vector<std::vector<u8>>& uploads);
// The entries of an assembly for seat_count seats, in seat order (views into `assembly`).
std::vector<std::span<const u8>> gba_read_startup_assembly(std::span<const u8> assembly, std::string_view identity,
                                                           u32 seat_count);

}  // namespace vantle
