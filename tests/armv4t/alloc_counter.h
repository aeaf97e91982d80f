// The armv4t test binary's count of global allocations; its one replacement of the allocation
// functions is in decode_hot_path_test.cpp. Hot-path tests switch counting on around the code
// they check.
#pragma once

#include "support/counting_new.h"

namespace armv4t::test {
using test_support::g_allocations;
using test_support::g_counting;
}  // namespace armv4t::test
