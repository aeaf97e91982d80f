// A hash map from integer keys (guest addresses and code keys) to small values, for the
// finder's per-function and per-target look-ups. Open addressing with linear probing in one
// array of slots: a look-up is one multiply and usually one cache line, where a node-based map
// costs a division and two or three dependent misses. Only what the finder uses of the
// standard map's interface is here; iteration order is unspecified.
#pragma once

#include <bit>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"

namespace vantle {

template <typename K, typename V>
class KeyMap {
    static_assert(std::is_integral_v<K>);

    struct Slot {
        std::pair<K, V> kv{};
        bool used = false;
    };

public:
    template <bool Const>
    class Iterator {
        using SlotPtr = std::conditional_t<Const, const Slot*, Slot*>;

    public:
        using value_type = std::pair<K, V>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        Iterator(SlotPtr at, SlotPtr end) : at_(at), end_(end) { skip(); }
        reference operator*() const { return at_->kv; }
        pointer operator->() const { return &at_->kv; }
        Iterator& operator++() {
            ++at_;
            skip();
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        void skip() {
            while (at_ != end_ && !at_->used) ++at_;
        }
        SlotPtr at_;
        SlotPtr end_;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    iterator begin() { return {slots_.data(), slots_.data() + slots_.size()}; }
    iterator end() { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
    const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
    const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() {
        slots_.clear();
        count_ = 0;
    }

    iterator find(K key) {
        const size_t at = locate(key);
        return at == kAbsent ? end() : iterator{&slots_[at], slots_.data() + slots_.size()};
    }
    const_iterator find(K key) const {
        const size_t at = locate(key);
        return at == kAbsent ? end() : const_iterator{&slots_[at], slots_.data() + slots_.size()};
    }
    bool contains(K key) const { return locate(key) != kAbsent; }
    const V& at(K key) const {
        const size_t at = locate(key);
        if (at == kAbsent) throw std::out_of_range("KeyMap::at");
        return slots_[at].kv.second;
    }

    V& operator[](K key) { return insert_slot(key).first->kv.second; }
    // Inserts when the key is absent; true when it did.
    bool try_emplace(K key, V value) {
        const auto [slot, inserted] = insert_slot(key);
        if (inserted) slot->kv.second = std::move(value);
        return inserted;
    }
    bool emplace(K key, V value) { return try_emplace(key, std::move(value)); }

    size_t erase(K key) {
        size_t hole = locate(key);
        if (hole == kAbsent) return 0;
        // Backward-shift deletion: later members of the probe run move into the hole, so that
        // look-ups never need tombstones.
        const size_t mask = slots_.size() - 1;
        for (size_t next = (hole + 1) & mask; slots_[next].used; next = (next + 1) & mask) {
            const size_t home = home_of(slots_[next].kv.first);
            // The member may move back only if its home does not lie in (hole, next].
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays) continue;
            slots_[hole] = std::move(slots_[next]);
            hole = next;
        }
        slots_[hole] = Slot{};
        --count_;
        return 1;
    }

private:
    static constexpr size_t kAbsent = ~size_t{0};

    size_t home_of(K key) const {
        const u64 hash = static_cast<u64>(key) * 0x9E37'79B9'7F4A'7C15ull;
        return static_cast<size_t>(hash >> shift_);
    }

    size_t locate(K key) const {
        if (slots_.empty()) return kAbsent;
        const size_t mask = slots_.size() - 1;
        for (size_t at = home_of(key);; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (!slot.used) return kAbsent;
            if (slot.kv.first == key) return at;
        }
    }

    std::pair<Slot*, bool> insert_slot(K key) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        for (size_t at = home_of(key);; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.used && slot.kv.first == key) return {&slot, false};
            if (!slot.used) {
                slot.used = true;
                slot.kv = {key, V{}};
                ++count_;
                return {&slot, true};
            }
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const size_t capacity = old.empty() ? 16 : old.size() * 2;
        slots_.assign(capacity, Slot{});
        shift_ = 64 - std::countr_zero(capacity);
        count_ = 0;
        for (Slot& slot : old) {
            if (slot.used) *insert_slot(slot.kv.first).first = std::move(slot);
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
    int shift_ = 64;
};

}  // namespace vantle
