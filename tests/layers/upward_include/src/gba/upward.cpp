// A console unit that reaches up into the session host: the layer check must refuse it.
#include "session/session.h"
