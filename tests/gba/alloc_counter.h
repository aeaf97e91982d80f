// The gba test binary's count of global allocations, kept by its one replacement of the
// allocation functions (audio_hot_path_test.cpp). Hot-path tests switch counting on around
// the code they check.
#pragma once

#include <atomic>

namespace gba::test {

extern std::atomic<bool> g_counting;
extern std::atomic<long> g_allocations;

}  // namespace gba::test
