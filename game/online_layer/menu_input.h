// The menu's keys and mouse for one frame: SDL's keyboard and pointer, or the input a debug
// request injected.
#pragma once

#include "online_layer/menu.h"

namespace qel::online {

KeyPresses read_keys();
MouseState read_mouse();
// Any host key of the active console, a mouse button or a keyboard key is down.
bool anything_held();

}  // namespace qel::online
