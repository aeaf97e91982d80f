// The online options of the command line: read from the second argument on into a record, with
// every other argument kept in order. An option with a value takes the next argument; one that
// stands last is kept as an ordinary argument. Numbers are decimal from the start of the text
// (none: 0). "--online-resume env" takes the session from VANTLE_ONLINE_TOKEN, which is unset
// once read, so that it never stands on a command line.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace zorazoriz {

struct OnlineOptions {
    bool host = false;
    long join = -1;  // none
    std::string server;
    std::string name = "Player";
    u32 resume = 0;
    u32 peer = 0;
    u32 match = 0;
    u32 seat = 0;
    u32 room = 0;
};

// The options found, and in kept every argument that is not one of them (argument 0 included).
OnlineOptions read_online_options(const std::vector<std::string>& arguments, const std::string& default_server,
                                  std::vector<std::string>& kept);

}  // namespace zorazoriz
