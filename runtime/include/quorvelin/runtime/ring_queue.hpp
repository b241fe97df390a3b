#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace quorvelin::runtime::detail {

// A double-ended queue on one ring of slots that it keeps while it holds items, so a steady
// stream of pushes and pops allocates nothing. The ring doubles when full; once emptied, a
// ring past kKept slots goes back to the allocator, so a burst does not pin its memory.
template <class T>
class RingQueue {
  public:
    RingQueue() noexcept = default;
    RingQueue(RingQueue&& other) noexcept
        : slots_(std::move(other.slots_)),
          head_(std::exchange(other.head_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    RingQueue& operator=(RingQueue&&) = delete;
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    void push_back(T&& value) {
        grow_if_full();
        slots_[index(size_)].emplace(std::move(value));
        ++size_;
    }

    void push_front(T&& value) {
        grow_if_full();
        const std::size_t front = head_ == 0 ? slots_.size() - 1 : head_ - 1;
        slots_[front].emplace(std::move(value));
        head_ = front;
        ++size_;
    }

    // The queue is not empty.
    T& front() noexcept { return *slots_[head_]; }
    // The item `offset` places behind the front; offset < size().
    const T& at(std::size_t offset) const noexcept { return *slots_[index(offset)]; }

    // The queue is not empty.
    T take_front() {
        T value = std::move(front());
        pop_front();
        return value;
    }

    // Drops the front item; the queue is not empty.
    void pop_front() noexcept {
        slots_[head_].reset();
        head_ = index(1);
        if (--size_ == 0) {
            head_ = 0;
            if (slots_.size() > kKept)
                std::vector<std::optional<T>>().swap(slots_);
        }
    }

    // Items and rings trade places: no item moves.
    void swap(RingQueue& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

  private:
    static constexpr std::size_t kKept = 64;

    std::size_t index(std::size_t offset) const noexcept {
        return (head_ + offset) % slots_.size();
    }

    void grow_if_full() {
        if (size_ < slots_.size())
            return;
        std::vector<std::optional<T>> grown(slots_.empty() ? 4 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i)
            grown[i].emplace(std::move(*slots_[index(i)]));
        slots_.swap(grown);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quorvelin::runtime::detail
