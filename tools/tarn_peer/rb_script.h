// The scripted rollback peer: one side of a pair that runs the session's handshake and sends its
// inputs like an honest peer, but whose rollback messages come from a script file, one a line; it
// prints every rollback message that comes back.
#pragma once

#include "peer_options.h"

namespace tarn_peer {

int run_script(const Options& options);

}  // namespace tarn_peer
