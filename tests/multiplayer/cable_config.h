// The session configuration most multiplayer tests start from: consoles 10, 11, ... on one link
// cable, seated in that order.
#pragma once

#include <string>

#include "common/types.h"
#include "multiplayer/session_config.h"

namespace mp_test {

inline vantle::GbaSessionConfig cable_config(u32 consoles) {
    vantle::GbaSessionConfig c;
    vantle::GbaLinkGroup link;
    for (u32 id = 10; id < 10 + consoles; ++id) {
        c.machines.push_back({id, "qel", std::string(40, 'c'), 0});
        link.machine_ids.push_back(id);
        c.seats.push_back(id);
    }
    c.links.push_back(link);
    return c;
}

}  // namespace mp_test
