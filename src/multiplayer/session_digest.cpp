// Every step below is part of the peers' agreement: the lane seeds, the round, the zero padding
// of the last partial stripe (an empty input has no stripe at all), the merge that starts from
// the length, and the avalanche.
#include "multiplayer/session_digest.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace vantle {

namespace {

constexpr u64 kP1 = 0x9E3779B185EBCA87ull;
constexpr u64 kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr u64 kP3 = 0x165667B19E3779F9ull;
constexpr u64 kP4 = 0x85EBCA77C2B2AE63ull;
constexpr std::size_t kStripeBytes = 32;

// The arithmetic wraps modulo 2^64, which the unsigned type guarantees on every host.
inline u64 round(u64 acc, u64 k) { return std::rotl(acc + k * kP2, 31) * kP1; }

inline u64 word_at(const u8* p) {
    u64 w;
    std::memcpy(&w, p, sizeof w);
    // Words are read as little-endian, so a big-endian host swaps them to reach the same digest.
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

inline void stripe(u64 lanes[4], const u8* p) {
    lanes[0] = round(lanes[0], word_at(p));
    lanes[1] = round(lanes[1], word_at(p + 8));
    lanes[2] = round(lanes[2], word_at(p + 16));
    lanes[3] = round(lanes[3], word_at(p + 24));
}

}  // namespace

SessionDigest::SessionDigest() : lanes_{kP1 + kP2, kP2, 0, 0 - kP1} {}

// Between calls fewer than 32 bytes are buffered, and the lanes cover just the whole stripes
// before them. Feeding 10 bytes and then 50 uses 22 to complete the first stripe and buffers the
// last 28.
void SessionDigest::update(std::span<const u8> bytes) {
    const u8* p = bytes.data();
    std::size_t left = bytes.size();
    length_ += left;
    if (buffered_ != 0) {
        const std::size_t take = left < kStripeBytes - buffered_ ? left : kStripeBytes - buffered_;
        std::memcpy(stripe_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        left -= take;
        // The stripe is still incomplete, so all input has been taken and the lanes must not
        // change yet.
        if (buffered_ < kStripeBytes) return;
        stripe(lanes_, stripe_);
        buffered_ = 0;
    }
    // Four independent lanes per stripe keep the multipliers busy.
    u64 a[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
    for (; left >= kStripeBytes; p += kStripeBytes, left -= kStripeBytes) stripe(a, p);
    std::memcpy(lanes_, a, sizeof a);
    if (left != 0) {
        std::memcpy(stripe_, p, left);
        buffered_ = left;
    }
}

u32 SessionDigest::finish() const {
    // Padding and merging work on a copy of the lanes, which is what lets more bytes follow.
    u64 a[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
    if (buffered_ != 0) {
        u8 last[kStripeBytes] = {};
        std::memcpy(last, stripe_, buffered_);
        stripe(a, last);
    }
    // The length tells padding from data: one zero byte and two zero bytes fill the same padded
    // stripe but start the merge from different values.
    u64 h = length_ * kP3;
    for (const u64 lane : a) h = std::rotl(h ^ (lane * kP2), 27) * kP1 + kP4;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return static_cast<u32>(h);
}

u32 session_digest(std::span<const u8> bytes) {
    SessionDigest digest;
    digest.update(bytes);
    return digest.finish();
}

// The first and last pieces of the blob share one digest. With offsets 100, 300 and 500 in a
// 560-byte blob, the parts cover bytes 100 to 299, 300 to 499, and 0 to 99 followed by 500 to 559.
GbaSessionDigestParts session_digest_parts(std::span<const u8> blob, const GbaSessionStateLayout& layout) {
    const std::size_t a = layout.first_machine_offset;
    const std::size_t b = layout.other_machines_offset;
    const std::size_t c = layout.medium_offset;
    // The first two ranges must not be empty, but the other machines' range and the medium's may
    // be. These checks also keep the subtractions below from wrapping.
    if (a == 0 || a >= b || c > blob.size() || c < b) throw std::invalid_argument("invalid session digest ranges");
    SessionDigest rest;
    rest.update(blob.first(a));
    rest.update(blob.subspan(c));
    return {session_digest(blob.subspan(a, b - a)), session_digest(blob.subspan(b, c - b)), rest.finish()};
}

}  // namespace vantle
