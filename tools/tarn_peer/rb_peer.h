// tarn_peer's rollback modes: an honest side driven by the rollback driver, and a scripted side
// that speaks the handshake and then sends the RB_* messages of a file.
#pragma once

#include "peer_options.h"

namespace tarn_peer {

int run_rollback(const Options& options);

}  // namespace tarn_peer
