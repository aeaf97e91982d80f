// The session digest that peers compare instead of whole session states: four xxHash64 lanes
// over 32-byte stripes, a zero-padded last stripe, a merge of its own and the xxHash64
// avalanche, folded to 32 bits. It is not xxHash64, and every peer must compute exactly these
// steps. Pure functions and a plain streaming state; any thread.
#pragma once

#include <cstddef>
#include <span>

#include "common/types.h"
#include "multiplayer/session_state_layout.h"

namespace vantle {

// One running digest: bytes fed in any number of pieces give the digest of their
// concatenation. finish() leaves the state as it was, so more bytes may follow.
class SessionDigest {
public:
    SessionDigest();
    void update(std::span<const u8> bytes);
    u32 finish() const;

private:
    u64 lanes_[4];
    u8 stripe_[32] = {};
    std::size_t buffered_ = 0;
    u64 length_ = 0;
};

u32 session_digest(std::span<const u8> bytes);

// The three part digests of a session-state blob cut by the layout its writer filled in;
// throws std::invalid_argument "invalid session digest ranges" when the layout does not fit.
// Works in place: the third part's two ranges go through one running digest.
GbaSessionDigestParts session_digest_parts(std::span<const u8> blob, const GbaSessionStateLayout& layout);

}  // namespace vantle
