// This build has the netplay launch and views but not yet the match itself.
#include <stdexcept>

#include "multiplayer/netplay_run.h"

namespace vantle {

int run_gba_netplay(const GbaNetplayLaunch& launch, const GbaNetplayBoot&) {
    validate_gba_netplay_launch(launch);
    throw std::runtime_error("netplay match is not in this build");
}

}  // namespace vantle
