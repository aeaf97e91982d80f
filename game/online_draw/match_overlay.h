// The match process's overlay over the netplay picture.
#pragma once

#include "multiplayer/netplay_launch.h"

// Draws the set-up progress, the wait for a silent peer or the second-Escape prompt over the
// frame's picture; true when the frame's output holds the picture to show. `has_picture`:
// the output already holds one (it is drawn over); else the console picture is scaled.
bool qel_online_match_overlay(vantle::GbaNetplayPresentFrame& frame, bool has_picture);
