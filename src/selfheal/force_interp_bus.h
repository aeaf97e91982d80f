// The memory bus of a forced interpreter step and of the bridge: the runtime's guest access
// bus (data through the runtime's flat access functions, timing from the console bus).
#pragma once

#include "runtime/guest_access_bus.h"

namespace vantle {

using ForceInterpBus = GuestAccessBus;

}  // namespace vantle
