// Writer and reader of untagged binary records: little-endian integers, one-byte booleans,
// fixed regions, bounded byte vectors and text identities. Both ends must run the same build,
// since nothing in a record says what it holds. Every fault throws std::invalid_argument; the
// archive keeps no error state, and its owner abandons it after a fault.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"

namespace gba {

template <bool Reading>
class SimulationArchive;

inline constexpr u32 kTextIdentityBound = 1024;

[[noreturn]] inline void archive_fault(const char* message) { throw std::invalid_argument(message); }

// Shown a record's bytes while it is written, so they can be used (digested) while the large
// regions are still in cache: called whenever at least `chunk` bytes came since the last call.
class ArchiveWatcher {
public:
    explicit ArchiveWatcher(std::size_t bytes) : chunk(bytes) {}
    virtual void written(const std::vector<u8>& bytes) = 0;

    const std::size_t chunk;

protected:
    ~ArchiveWatcher() = default;
};

template <>
class SimulationArchive<false> {
public:
    SimulationArchive() = default;
    explicit SimulationArchive(std::size_t reserve) { bytes_.reserve(reserve); }
    // Writes into the memory of `storage`: its bytes go, its capacity stays.
    explicit SimulationArchive(std::vector<u8>&& storage) : bytes_(std::move(storage)) { bytes_.clear(); }

    template <typename T>
        requires std::integral<T>
    void value(T v) {
        if constexpr (std::is_same_v<T, bool>) {
            bytes_.push_back(v ? 1 : 0);
        } else {
            using U = std::make_unsigned_t<T>;
            U u = static_cast<U>(v);
            for (std::size_t i = 0; i < sizeof(T); ++i) {
                bytes_.push_back(static_cast<u8>(u & 0xFF));
                if constexpr (sizeof(T) > 1) u = static_cast<U>(u >> 8);
            }
        }
    }

    // A device field kept in a u8 but streamed as a boolean: anything but 0 and 1 is refused
    // in both directions.
    void flag(u8 v) {
        if (v > 1) archive_fault("invalid state boolean");
        bytes_.push_back(v);
    }

    void region(const void* data, std::size_t count) {
        const u8* p = static_cast<const u8*>(data);
        if (watcher_ == nullptr) {
            bytes_.insert(bytes_.end(), p, p + count);
            return;
        }
        while (count != 0) {
            const std::size_t piece = count < watcher_->chunk ? count : watcher_->chunk;
            bytes_.insert(bytes_.end(), p, p + piece);
            p += piece;
            count -= piece;
            if (bytes_.size() - watched_ >= watcher_->chunk) {
                // The next piece comes into the cache while the watcher reads this one.
                for (std::size_t at = 0; at < count && at < watcher_->chunk; at += 64) __builtin_prefetch(p + at);
                watched_ = bytes_.size();
                watcher_->written(bytes_);
            }
        }
    }

    // The watcher is not told of the bytes written last; its owner reads them at the end.
    void watch(ArchiveWatcher* watcher) {
        watcher_ = watcher;
        watched_ = bytes_.size();
    }

    void vector(const std::vector<u8>& data, u32 bound) { vector_bytes(data.data(), data.size(), bound); }

    void text_identity(std::string_view text) {
        vector_bytes(reinterpret_cast<const u8*>(text.data()), text.size(), kTextIdentityBound);
    }

    const std::vector<u8>& bytes() const { return bytes_; }
    std::vector<u8> take() { return std::move(bytes_); }

private:
    void vector_bytes(const u8* data, std::size_t count, u32 bound) {
        if (count > bound) archive_fault("state vector exceeds bound");
        value(static_cast<u32>(count));
        region(data, count);
    }

    std::vector<u8> bytes_;
    ArchiveWatcher* watcher_ = nullptr;
    std::size_t watched_ = 0;
};

template <>
class SimulationArchive<true> {
public:
    SimulationArchive(const u8* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
        requires std::integral<T>
    void value(T& out) {
        if (remaining() < sizeof(T)) archive_fault("truncated simulation state");
        if constexpr (std::is_same_v<T, bool>) {
            const u8 b = data_[cursor_++];
            if (b > 1) archive_fault("invalid state boolean");
            out = b != 0;
        } else {
            using U = std::make_unsigned_t<T>;
            U u = 0;
            for (std::size_t i = sizeof(T); i-- > 0;) {
                if constexpr (sizeof(T) > 1) u = static_cast<U>(u << 8);
                u = static_cast<U>(u | data_[cursor_ + i]);
            }
            cursor_ += sizeof(T);
            out = static_cast<T>(u);
        }
    }

    void flag(u8& out) {
        bool b = false;
        value(b);
        out = b ? 1 : 0;
    }

    void region(void* out, std::size_t count) {
        if (remaining() < count) archive_fault("truncated state region");
        if (count != 0) std::memcpy(out, data_ + cursor_, count);
        cursor_ += count;
    }

    void vector(std::vector<u8>& out, u32 bound) {
        const u32 count = vector_count(bound);
        out.resize(count);
        region(out.data(), count);
    }

    void text_identity(std::string_view expected) {
        std::vector<u8> stored;
        vector(stored, kTextIdentityBound);
        if (stored.size() != expected.size() ||
            (!stored.empty() && std::memcmp(stored.data(), expected.data(), stored.size()) != 0)) {
            archive_fault("program identity mismatch");
        }
    }

    std::size_t consumed() const { return cursor_; }

private:
    std::size_t remaining() const { return size_ - cursor_; }

    u32 vector_count(u32 bound) {
        u32 count = 0;
        value(count);
        if (count > bound) archive_fault("state vector exceeds bound");
        if (remaining() < count) archive_fault("truncated state vector");
        return count;
    }

    const u8* data_;
    std::size_t size_;
    std::size_t cursor_ = 0;
};

}  // namespace gba
