/*
 * Stores elements in raw inline storage until one more than N is pushed, then keeps all of them in
 * a vector. The elements are never split between the two places, so data(), indexing and iteration
 * work on one contiguous array chosen by spilled_. Inline elements are constructed and destroyed
 * by hand, with inline_size_ counting the live ones. Spilling or moving the container relocates
 * inline elements, so pointers to them do not survive it.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvelin::protocol {

// A sequence that keeps its first N elements inline and moves to the heap only when it
// grows beyond them. Elements may be move-only.
template <class T, std::size_t N>
class SmallVector {
    static_assert(N > 0);

  public:
    using value_type = T;

    SmallVector() = default;
    SmallVector(const SmallVector& other) requires std::is_copy_constructible_v<T> {
        for (const auto& element : other)
            push_back(element);
    }
    SmallVector(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        take(std::move(other));
    }
    SmallVector& operator=(const SmallVector& other) requires std::is_copy_constructible_v<T> {
        if (this != &other) {
            clear();
            for (const auto& element : other)
                push_back(element);
        }
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            clear();
            take(std::move(other));
        }
        return *this;
    }
    ~SmallVector() { clear(); }

    void push_back(T value) {
        if (spilled_) {
            heap_.push_back(std::move(value));
            return;
        }
        if (inline_size_ < N) {
            std::construct_at(inline_data() + inline_size_, std::move(value));
            ++inline_size_;
            return;
        }
        // Leave the inline storage for good: move its elements to the heap first.
        std::vector<T> heap;
        // N is at least 1, so 2N has room for the N inline elements and the new one: for N = 1,
        // both fit without a second allocation.
        heap.reserve(N * 2);
        for (std::size_t i = 0; i < inline_size_; ++i)
            heap.push_back(std::move(inline_data()[i]));
        heap.push_back(std::move(value));
        // The moved-from inline objects are still alive and need their destructors run; this also
        // sets inline_size_ to 0, so clear() won't destroy them again.
        destroy_inline();
        heap_ = std::move(heap);
        spilled_ = true;
    }

    // Resetting spilled_ makes the next push_back start in the inline storage again, even after a
    // spill.
    void clear() {
        destroy_inline();
        heap_.clear();
        spilled_ = false;
    }

    std::size_t size() const { return spilled_ ? heap_.size() : inline_size_; }
    bool empty() const { return size() == 0; }
    bool is_inline() const { return !spilled_; }

    T* data() { return spilled_ ? heap_.data() : inline_data(); }
    const T* data() const { return spilled_ ? heap_.data() : inline_data(); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }

  private:
    T* inline_data() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* inline_data() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

    void destroy_inline() {
        for (std::size_t i = 0; i < inline_size_; ++i)
            std::destroy_at(inline_data() + i);
        inline_size_ = 0;
    }

    // Requires this object to be empty and not spilled, since it constructs over the inline
    // storage without destroying anything there. A spilled source hands over its heap buffer, an
    // inline one has its elements moved one by one; either way it ends up empty.
    void take(SmallVector&& other) {
        if (other.spilled_) {
            heap_ = std::move(other.heap_);
            spilled_ = true;
        } else {
            for (std::size_t i = 0; i < other.inline_size_; ++i) {
                std::construct_at(inline_data() + i, std::move(other.inline_data()[i]));
            }
            inline_size_ = other.inline_size_;
        }
        other.clear();
    }

    // Raw bytes rather than a T array, so T needs no default constructor and unused places hold no
    // objects.
    alignas(T) std::byte storage_[N * sizeof(T)];
    std::size_t inline_size_ = 0;
    bool spilled_ = false;
    std::vector<T> heap_;
};

}  // namespace quorvelin::protocol
