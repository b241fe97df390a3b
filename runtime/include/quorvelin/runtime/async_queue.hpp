#pragma once

#include <cstdint>
#include <expected>

#include "quorvelin/runtime/bounded_channel.hpp"

namespace quorvelin::runtime {

// A bounded multi-producer, multi-consumer queue for tasks (and threads): offer and
// take without waiting, and an asynchronous receive that reports a closed queue once
// it is empty. Capacities up to 2^32 - 1 and beyond cost nothing until used.
template <class T>
class AsyncQueue {
  public:
    explicit AsyncQueue(std::uint64_t capacity) noexcept : channel_(capacity) {}

    std::uint64_t capacity() const noexcept { return channel_.capacity(); }
    std::uint64_t size() { return channel_.size(); }

    // Full or closed: the value comes back.
    std::expected<void, TrySendError<T>> try_offer(T value) {
        return channel_.try_push(std::move(value));
    }
    std::expected<T, TryReceiveError> try_take() { return channel_.try_pop(); }
    // Completes with the next item, or ReceiveError once the queue is closed and empty.
    auto receive() noexcept { return channel_.pop(); }
    // Refuses further offers; receivers drain the queue and then see it closed.
    void close() { channel_.close(); }

  private:
    detail::BoundedChannel<T> channel_;
};

}  // namespace quorvelin::runtime
