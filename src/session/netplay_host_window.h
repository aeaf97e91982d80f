// The netplay run's window: the program's own window behind the netplay run's interface.
#pragma once

#include <memory>

#include "multiplayer/netplay_window.h"

namespace vantle::session {

std::unique_ptr<GbaNetplayWindow> make_netplay_host_window();

}  // namespace vantle::session
