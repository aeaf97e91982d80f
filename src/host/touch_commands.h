// The touch family of the line-based debug protocol: status and history reports, raw samples,
// gestures and touch scripts, answered as one-line JSON. Runs on the debug server's thread; every
// hub access takes the hub's mutex.
#pragma once

#include <string>

namespace vantle {

// True when request is a touch command; reply is then set (possibly to an error reply). False,
// with reply untouched, for anything else, so the caller's own commands can handle it.
bool touch_tcp_command(const std::string& request, std::string& reply);

}  // namespace vantle
