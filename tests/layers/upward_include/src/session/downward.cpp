// The session may include the console model.
#include "gba/bus.h"
