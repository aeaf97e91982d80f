// The netplay blob readers' fuzz target: its entry (netplay_blob_fuzz.cpp) and the valid blobs
// the seeded driver mutates. The first byte of an input selects the reader (low three bits
// modulo 5) and, with bit 3, a variant (the archive's trailer recomputed, the other console).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// One valid input per reader, selector byte first.
std::vector<std::vector<uint8_t>> netplay_blob_seeds();
