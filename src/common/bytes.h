// Little-endian loads and stores of 1, 2 or 4 bytes of guest memory. Fixed-size copies
// compile to single moves; a memcpy of a run-time size would be a library call on every
// access. Guest memory is little-endian like the host, so bytes are copied as they are.
#pragma once

#include <bit>
#include <cstring>

#include "common/types.h"

static_assert(std::endian::native == std::endian::little, "guest memory is copied without byte swapping");

template <u32 W>
inline u32 load_le(const u8* p) {
    if constexpr (W == 1) {
        return *p;
    } else if constexpr (W == 2) {
        u16 v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        static_assert(W == 4);
        u32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
}

template <u32 W>
inline void store_le(u8* p, u32 value) {
    if constexpr (W == 1) {
        *p = static_cast<u8>(value);
    } else if constexpr (W == 2) {
        const u16 v = static_cast<u16>(value);
        std::memcpy(p, &v, 2);
    } else {
        static_assert(W == 4);
        std::memcpy(p, &value, 4);
    }
}

// The same for a width known only at run time (1, 2 or 4).
inline u32 load_le(const u8* p, u32 size) {
    return size == 4 ? load_le<4>(p) : size == 2 ? load_le<2>(p) : load_le<1>(p);
}

inline void store_le(u8* p, u32 value, u32 size) {
    if (size == 4) {
        store_le<4>(p, value);
    } else if (size == 2) {
        store_le<2>(p, value);
    } else {
        store_le<1>(p, value);
    }
}
