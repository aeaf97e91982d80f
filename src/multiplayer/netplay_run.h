// The netplay run: what the session calls through the launch's `run` for a netplay peer.
#pragma once

#include "multiplayer/netplay_launch.h"

namespace vantle {

// Returns the process exit code; errors leave as exceptions.
int run_gba_netplay(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot);

}  // namespace vantle
