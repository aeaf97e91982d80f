// A fixed-capacity first-in first-out list that drops its oldest entry when full. The storage is
// allocated once, so pushing and dropping never allocate and dropping the oldest costs O(1).
#pragma once

#include <cstddef>
#include <vector>

namespace vantle {

template <typename T>
class BoundedRing {
public:
    explicit BoundedRing(std::size_t capacity) : items_(capacity) {}

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    void push(const T& item) {
        if (count_ == items_.size()) {
            head_ = (head_ + 1) % items_.size();
            --count_;
        }
        items_[(head_ + count_) % items_.size()] = item;
        ++count_;
    }

    // Index 0 is the oldest entry.
    T& operator[](std::size_t index) { return items_[(head_ + index) % items_.size()]; }
    const T& operator[](std::size_t index) const { return items_[(head_ + index) % items_.size()]; }

    void clear() {
        head_ = 0;
        count_ = 0;
    }

    // Moves the entries, oldest first, into a new vector and empties the ring.
    std::vector<T> take() {
        std::vector<T> out;
        out.reserve(count_);
        for (std::size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
        clear();
        return out;
    }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace vantle
