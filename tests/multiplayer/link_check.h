// What each console of the link program should hold when it is done, word by word.
#pragma once

#include "common/types.h"

inline constexpr u32 kLinkResultWords = 45;

// Prints one row per result word of console `id` (0 the parent, 1 the child) that differs
// from the expected value, read from its EWRAM; returns the rows printed.
u64 link_check_print(u32 id, const u8* ewram);
