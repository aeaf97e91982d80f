// Helpers for the state-record tests: a record as bytes, a reader over them, and a seeded
// mutator that damages a record the way a bad file would (cuts, flipped bytes, stray values).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "common/snapshot_stream.h"

namespace snapshot_test {

using Bytes = std::vector<std::uint8_t>;

template <typename Unit>
Bytes record_of(const Unit& unit) {
    vantle::debug::SnapshotWriter w;
    unit.serialize(w);
    return std::move(w.data);
}

// Reads `bytes` into `unit` and reports whether the record was taken whole: the flag still set
// and nothing left over.
template <typename Unit>
bool load(Unit& unit, const Bytes& bytes) {
    vantle::debug::SnapshotReader r(bytes.data(), bytes.size());
    unit.deserialize(r);
    return r.ok && r.remaining() == 0;
}

inline Bytes cut(const Bytes& bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// One damaged copy: cut short, grown by a few bytes, or with a few bytes overwritten
// (anywhere, or inside the first `hot` bytes of `hot_at`, where the scalars sit).
inline Bytes damaged(const Bytes& bytes, std::mt19937_64& random, std::size_t hot_at, std::size_t hot) {
    Bytes out = bytes;
    switch (random() % 4) {
        case 0: out.resize(random() % bytes.size()); break;
        case 1: out.resize(bytes.size() + 1 + random() % 8, static_cast<std::uint8_t>(random())); break;
        case 2:
            for (int k = 0; k < 4; ++k) out[random() % out.size()] = static_cast<std::uint8_t>(random());
            break;
        default:
            for (int k = 0; k < 4; ++k) {
                const std::size_t at = hot_at + random() % hot;
                if (at < out.size()) out[at] = static_cast<std::uint8_t>(random());
            }
            break;
    }
    return out;
}

}  // namespace snapshot_test
