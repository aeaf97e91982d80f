// The 64-bit hash of the diagnostic replay: region fingerprints, checkpoint integrity and the
// executable's identity. It borrows three xxHash64 primes but is a single-accumulator hash of its
// own and gives other values. Any thread; a ReplayHash object belongs to one thread at a time.
#pragma once

#include <string>

#include "common/types.h"

namespace vantle::debug {

class ReplayHash {
public:
    // Feeds bytes; any split of the input into calls gives the same result.
    void update(const void* data, u64 size);
    // The hash of everything fed so far; the state is left as it is.
    u64 finish() const;

private:
    u64 acc_ = 0x9E3779B185EBCA87ull;
    u64 total_ = 0;
    u8 pending_[8] = {};
    u32 pending_count_ = 0;
};

u64 replay_hash(const void* data, u64 size);

}  // namespace vantle::debug

namespace vantle {

// The running executable's ReplayHash as 16 lower-case hexadecimal digits, or "unknown" when it
// cannot be read. Computed once per process.
const std::string& diagnostic_executable_hash();
// The first 12 hexadecimal digits of the source commit, fixed at build time; empty when the
// build had no git checkout.
const std::string& diagnostic_engine_revision();

}  // namespace vantle
