// The byte stream of save states: a writer that appends little-endian values and raw blocks
// to a growable array, and a reader that walks a byte range and never throws. Neither frames,
// tags or versions anything; each payload's code fixes its order and widths.
//
// The reader keeps a sticky good flag. A scalar read past the end takes the bytes that are
// left, reads the missing high bytes as 0 and clears the flag; a block read that does not fit
// zero-fills its destination, clears the flag and does not move. Consumers read a whole
// structure and check `ok` (and `remaining() == 0` where it matters) afterwards.
//
// The console model writes its own records with this pair, and the save-state container above
// the runtime frames them, so the pair sits in the lowest layer: header only, namespace
// vantle::debug, shared by both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantle::debug {

class SnapshotWriter {
public:
    std::vector<std::uint8_t> data;

    void u8(std::uint8_t value) { data.push_back(value); }
    void u16(std::uint16_t value) {
        u8(static_cast<std::uint8_t>(value));
        u8(static_cast<std::uint8_t>(value >> 8));
    }
    void u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value));
        u16(static_cast<std::uint16_t>(value >> 16));
    }
    void u64(std::uint64_t value) {
        u32(static_cast<std::uint32_t>(value));
        u32(static_cast<std::uint32_t>(value >> 32));
    }
    void bytes(const void* source, std::size_t count) {
        if (count == 0) return;
        const auto* first = static_cast<const std::uint8_t*>(source);
        data.insert(data.end(), first, first + count);
    }
};

class SnapshotReader {
public:
    const std::uint8_t* cur = nullptr;
    const std::uint8_t* end = nullptr;
    bool ok = true;

    SnapshotReader() = default;
    SnapshotReader(const void* start, std::size_t length)
        : cur(static_cast<const std::uint8_t*>(start)), end(cur == nullptr ? nullptr : cur + length) {}
    SnapshotReader(const void* start, const void* stop)
        : cur(static_cast<const std::uint8_t*>(start)), end(static_cast<const std::uint8_t*>(stop)) {
        if (cur == nullptr || end == nullptr || end < cur) cur = end = nullptr;
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end - cur); }

    std::uint8_t u8() {
        if (cur < end) return *cur++;
        ok = false;
        return 0;
    }
    std::uint16_t u16() {
        const std::uint16_t low = u8();
        return static_cast<std::uint16_t>(low | (std::uint16_t{u8()} << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (std::uint32_t{u16()} << 16);
    }
    std::uint64_t u64() {
        const std::uint64_t low = u32();
        return low | (std::uint64_t{u32()} << 32);
    }
    void bytes(void* destination, std::size_t count) {
        if (count == 0) return;
        if (remaining() < count) {
            std::memset(destination, 0, count);
            ok = false;
            return;
        }
        std::memcpy(destination, cur, count);
        cur += count;
    }
};

}  // namespace vantle::debug
