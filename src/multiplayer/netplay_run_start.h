// The netplay run's start before any window opens: the launch checked, the paired checkpoint's
// path, the BIOS and cartridge digests, the multiplayer session with one console per player,
// the opening rows, the local player's save, the match identity and, for a resume, the paired
// state loaded; then the presentation of the chosen view. Every refusal throws.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/netplay_launch.h"
#include "multiplayer/netplay_match.h"
#include "multiplayer/netplay_run_rows.h"
#include "multiplayer/netplay_view_presentation.h"

namespace vantle {

struct GbaNetplayRunStart {
    std::filesystem::path checkpoint_path;  // weakly canonical
    std::unique_ptr<GbaMultiplayerSession> session;
    std::vector<GbaNetplayOpeningRow> opening;
    GbaNetplayMatchOptions match;
    u32 view_width = 240;
    std::unique_ptr<GbaNetplayPresentation> presentation;
};

// The paired checkpoint file: the launch's, or base/netplay/session-N.paired.
std::filesystem::path gba_netplay_checkpoint_path(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot);

// "gba-cable/1:" ... ":native-lle" (and the look-ahead budget when set).
std::string gba_netplay_identity_text(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot);
// The first four bytes of the text's SHA-1, little-endian; 1 instead of 0.
u32 gba_netplay_identity_number(const std::string& identity);

// Loads the player's battery save into `console` (a regular file only, sized before reading).
void gba_load_netplay_player_save(GbaInstance& console, u32 save_type, const std::string& path);

// The start steps in order, up to and with the presentation. `opening_path` is the opening
// file to play (empty: none).
GbaNetplayRunStart gba_start_netplay_run(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot,
                                         const std::string& opening_path);

}  // namespace vantle
